// Typing into the window that has the focus, end to end on an X server of each test's own
// (Xvfb): the recorder of the tests (nuvar-x-helper record) takes the focus and keeps what it
// receives, the driver (nuvar-type-driver) types a template's expansion of a read's record
// through the product's keyboard. Under several layouts, with Caps Lock on, with a pause
// between keys; the keyboard map and the lock state are as they were afterwards. The uinput
// keyboard is read back from its event device where the machine has a writable /dev/uinput.
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "cardio/cardio.h"
#include "output/keyboard_linux.hpp"
#include "output/read_result.hpp"
#include "output/type_template.hpp"
#include "tests/support/cases.hpp"
#include "tests/support/child.hpp"
#include "tests/support/scratch.hpp"
#include "tests/typing/x_session.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using typing::Environment;
using typing::Installed;
using typing::kDeadline;
using typing::Program;
using typing::XSession;

constexpr int kPumpMs = 20;
constexpr int kTypingFailed = 4;
constexpr int kRefused = 3;
constexpr char kUinputName[] = "nuvar-read-num keyboard";

// The read's record as --json writes it, for the card of the demo.
std::string DemoRecord() {
    ReadResult record;
    record.reader = "Virtual PCD 00 00";
    record.atr = std::vector<uint8_t>{0x3B, 0x02, 0x14, 0x50};
    record.protocol = CIO_PROTOCOL_T0;
    record.serialNumber = "0471220935";
    record.text =
        "\xCD\xC2-\xCF\xF0\xE8\xE2\xE5\xF2, \xB8\xA8 \xB9"
        "7";  // Windows-1251
    record.chipSerial = "04A13C5E77108B";
    record.outcome = ReadOutcome::kRead;
    return ReadResultJson(record);
}
// What the card's text is as UTF-8.
constexpr char kDemoText[] = "НВ-Привет, ёЁ №7";

// An X server of the test's own, with the keyboard of a US layout, and the recorder's window
// focused in it.
class TypingTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(x_.Ready()); }

    std::string Helper(const std::vector<std::string>& arguments) { return x_.Helper(arguments); }
    void SetLayout(const std::vector<std::string>& layout) {
        const std::string setxkbmap = Installed("setxkbmap");
        ASSERT_FALSE(setxkbmap.empty()) << "setxkbmap is not installed (package x11-xkb-utils)";
        std::vector<std::string> argv = {setxkbmap};
        argv.insert(argv.end(), layout.begin(), layout.end());
        x_.Run(argv);
    }
    void StartRecorder() { ASSERT_TRUE(x_.StartRecorder()); }
    std::string Received() { return x_.Received(); }

    // The driver, typing the template's expansion of the record.
    Program Driver(const std::string& typeTemplate, const std::vector<std::string>& options = {},
                   Environment environment = {}) {
        scratch_.Write("template", typeTemplate);
        scratch_.Write("record.json", DemoRecord());
        std::vector<std::string> argv = {NUVAR_TYPE_DRIVER};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(scratch_.File("template"));
        argv.push_back(scratch_.File("record.json"));
        Environment all = x_.WithDisplay();
        all.insert(all.end(), environment.begin(), environment.end());
        return Program(scratch_, argv, all);
    }

    support::ScratchDirectory scratch_;
    XSession x_{scratch_};
};

struct Layout {
    const char* name;
    std::vector<std::string> setxkbmap;
    const char* group;  // locked layout group, "0" the first
    bool capsLock;
};

struct TypingCase {
    std::string name;
    Layout layout;
    std::string typeTemplate;
    std::string received;  // what the window receives: tab as '\t', enter as '\r'
    std::vector<std::string> options;
};

void PrintTo(const TypingCase& param, std::ostream* out) {
    *out << param.name;
}

class TypedTest : public TypingTest, public ::testing::WithParamInterface<TypingCase> {};

TEST_P(TypedTest, ArrivesAsTheRecordHasItAndLeavesTheKeyboardAsItWas) {
    const Layout& layout = GetParam().layout;
    SetLayout(layout.setxkbmap);
    Helper({"group", layout.group});
    Helper({"caps", layout.capsLock ? "on" : "off"});
    const std::string keymap = Helper({"keymap"});
    const std::string state = Helper({"state"});
    StartRecorder();

    Program driver = Driver(GetParam().typeTemplate, GetParam().options);
    EXPECT_EQ(driver.Finish(), 0) << driver.Error();
    EXPECT_EQ(Received(), GetParam().received);
    EXPECT_EQ(Helper({"keymap"}), keymap) << "the keyboard map was not put back";
    EXPECT_EQ(Helper({"state"}), state) << "the layout group or Caps Lock was not put back";
}

// Every text under every layout: the keys of the map with Shift or without, the spare key
// codes for what the map lacks (Latin under "ru", Cyrillic under "us"), Caps Lock on, and the
// Cyrillic group of "us,ru" active while Latin is typed.
std::vector<TypingCase> TypingCases() {
    const std::vector<Layout> layouts = {
        {"Us", {"us"}, "0", false},
        {"UsCapsLock", {"us"}, "0", true},
        {"Ru", {"ru"}, "0", false},
        {"UsRuCyrillicActiveCapsLock", {"us,ru"}, "1", true},
    };
    const std::vector<TypingCase> texts = {
        {"Default", {}, kDefaultTypeTemplate, "0471220935\r", {}},
        {"LatinUpperAndLowerCase", {}, "{chip_serial} abc XYZ", "04A13C5E77108B abc XYZ", {}},
        {"CyrillicText", {}, "{text}", kDemoText, {}},
        {"TabBetweenFields",
         {},
         "{serial_number}{tab}{chip_serial}{enter}",
         "0471220935\t04A13C5E77108B\r",
         {}},
        {"PunctuationAndBraces",
         {},
         "{{{reader}}}: a-b_c.d/e+f=g;h#",
         "{Virtual PCD 00 00}: a-b_c.d/e+f=g;h#",
         {}},
        // More characters that the map lacks than it has spare key codes: each is given again.
        {"MoreCharactersThanSpareKeys",
         {},
         "абвгдеёжзийклмнопрстуфхцчшщъыьэюя АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ ЂЃЄЅІЇЈЉЊЋЌЎЏ€™",
         "абвгдеёжзийклмнопрстуфхцчшщъыьэюя АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ ЂЃЄЅІЇЈЉЊЋЌЎЏ€™",
         {}},
        // A pause between keys: all of them arrive, in order (its length is not measured).
        {"PauseBetweenKeys",
         {},
         "{serial_number}{tab}{text}{enter}",
         std::string("0471220935\t") + kDemoText + "\r",
         {"--delay", "15"}},
    };
    std::vector<TypingCase> cases;
    for (const Layout& layout : layouts) {
        for (TypingCase text : texts) {
            text.name = std::string(layout.name) + "_" + text.name;
            text.layout = layout;
            cases.push_back(std::move(text));
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Layouts, TypedTest, ::testing::ValuesIn(TypingCases()),
                         support::CaseName{});

// The session's X server going away ends the typing with a reason, not the process: a watch
// goes on reading.
TEST_F(TypingTest, ALostDisplayFailsTheTypingNotTheProcess) {
    StartRecorder();
    Program driver = Driver(kDefaultTypeTemplate, {"--step"});
    ASSERT_TRUE(driver.WaitForOutput("ready\n")) << driver.Error();
    driver.Input("\n");
    ASSERT_TRUE(driver.WaitForOutput("ready\nready\n")) << driver.Error();
    EXPECT_EQ(Received(), "0471220935\r");
    x_.StopServer();
    driver.Input("\n");
    EXPECT_EQ(driver.Finish(), kTypingFailed);
    EXPECT_EQ(driver.Error(), "the connection to the X display " + x_.Display() + " is lost\n");
}

// The program links no X library: without libXtst (here a file that is none, found first by
// the loader) --type is refused at the start, naming the package.
TEST_F(TypingTest, WithoutLibXtstTheKeyboardIsRefused) {
    fs::create_directory(scratch_.File("lib"));
    scratch_.Write("lib/libXtst.so.6", "");
    Program driver = Driver(kDefaultTypeTemplate, {}, {{"LD_LIBRARY_PATH", scratch_.File("lib")}});
    EXPECT_EQ(driver.Finish(), kRefused);
    const std::string error = driver.Error();
    EXPECT_EQ(error.rfind("--type cannot load libXtst.so.6 (", 0), 0U) << error;
    EXPECT_NE(error.find("): install it (Debian's package libxtst6)\n"), std::string::npos)
        << error;
}

// The event device of the uinput keyboard, once it exists.
std::string UinputEventDevice() {
    for (const auto& entry : fs::directory_iterator("/sys/class/input")) {
        const std::string name = entry.path().filename();
        if (name.rfind("event", 0) == 0 &&
            support::ReadFile(entry.path() / "device" / "name").value_or("") ==
                std::string(kUinputName) + "\n") {
            return "/dev/input/" + name;
        }
    }
    return {};
}

// The key events that arrive at the device while the driver types, read as they come (the
// device keeps only a few dozen), until it is ready again and no more come.
std::vector<KeyEvent> ReadKeyEvents(int device, Program& driver) {
    std::vector<KeyEvent> events;
    const auto until = Clock::now() + kDeadline;
    for (;;) {
        driver.Pump();
        const bool typed = driver.Output() == "ready\nready\n";
        pollfd ready{device, POLLIN, 0};
        if (poll(&ready, 1, typed ? 200 : kPumpMs) > 0) {
            input_event event{};
            while (read(device, &event, sizeof event) == sizeof event) {
                if (event.type == EV_KEY) {
                    events.push_back({event.code, event.value});
                }
            }
        } else if (typed || Clock::now() > until) {
            return events;
        }
    }
}

// Without a display, the keys of a US layout on a virtual keyboard device. The device is
// grabbed by the test, so that nothing on the machine receives the keys.
TEST(UinputKeyboard, TypesTheKeysOfAUsLayout) {
    if (access("/dev/uinput", W_OK) != 0) {
        GTEST_SKIP() << "skipped: /dev/uinput is not writable here (containers lack it), so "
                        "the uinput keyboard cannot be tried";
    }
    support::ScratchDirectory scratch;
    const std::string typeTemplate = "{serial_number}{tab}{chip_serial}{enter}";
    scratch.Write("template", typeTemplate);
    scratch.Write("record.json", DemoRecord());
    Program driver(
        scratch,
        {NUVAR_TYPE_DRIVER, "--step", scratch.File("template"), scratch.File("record.json")},
        {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    ASSERT_TRUE(driver.WaitForOutput("ready\n")) << driver.Error();
    const std::string path = UinputEventDevice();
    ASSERT_FALSE(path.empty()) << "no event device named " << kUinputName;
    const int device = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(device, 0) << path;
    ASSERT_EQ(ioctl(device, EVIOCGRAB, 1), 0) << path;
    driver.Input("\n");
    const std::vector<KeyEvent> events = ReadKeyEvents(device, driver);
    close(device);
    driver.CloseInput();
    EXPECT_EQ(driver.Finish(), 0) << driver.Error();

    const std::vector<std::string> fields = {"serial_number", "chip_serial"};
    const TemplateParse parse = ParseTypeTemplate(typeTemplate, fields);
    ASSERT_TRUE(parse.parsed);
    std::vector<KeyEvent> expected;
    for (const TypedKey& key :
         ExpandTypeTemplate(*parse.parsed, nlohmann::ordered_json::parse(DemoRecord()))) {
        const std::vector<KeyEvent> more = UsLayoutEvents(key);
        expected.insert(expected.end(), more.begin(), more.end());
    }
    EXPECT_EQ(events, expected);
}

// What the uinput keyboard lacks is refused when the template is checked, naming it.
TEST(UinputKeyboard, RefusesATemplateWithACharacterItLacks) {
    if (access("/dev/uinput", W_OK) != 0) {
        GTEST_SKIP() << "skipped: /dev/uinput is not writable here (containers lack it), so "
                        "the uinput keyboard cannot be tried";
    }
    support::ScratchDirectory scratch;
    scratch.Write("template", "\xE2\x84\x96{serial_number}");  // №
    scratch.Write("record.json", DemoRecord());
    Program driver(scratch,
                   {NUVAR_TYPE_DRIVER, scratch.File("template"), scratch.File("record.json")},
                   {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    EXPECT_EQ(driver.Finish(), kRefused);
    EXPECT_EQ(driver.Error().rfind("--type: uinput (/dev/uinput) cannot type U+2116: it types "
                                   "only digits, Latin letters, space and",
                                   0),
              0U)
        << driver.Error();
}

}  // namespace
