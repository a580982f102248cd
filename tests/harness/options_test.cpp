// The "--" options over the fake PC/SC: what each prints where, its exit code, and that the
// card script does not run; --wait's calls (its waits for an absent reader or service:
// watch_test.cpp).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness/harness.hpp"
#include "tests/harness/fixture.hpp"
#include "tests/support/cases.hpp"
#include "tests/support/scratch.hpp"

namespace {

using OptionsTest = RunHarnessTest;

struct Printed {
    int exitCode;
    std::string out;
    std::string err;
};

// Runs the harness with both output streams captured. The captures start before the run and are
// fetched after it has returned, so what the run prints falls between the two, and the two streams
// can be compared separately.
Printed RunCapturing(const std::vector<const char*>& vector) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int exitCode = RunWith(vector);
    Printed printed{exitCode, "", ""};
    printed.out = ::testing::internal::GetCapturedStdout();
    printed.err = ::testing::internal::GetCapturedStderr();
    return printed;
}

// Contexts established and not released again.
size_t ContextsLeftOpen() {
    size_t established = 0;
    for (const fake::Call& call : fake::CallsOf("SCardEstablishContext")) {
        // An establish call that failed, such as an injected one, gave no context and must not be
        // counted as open. If there were more releases than contexts, the unsigned difference
        // would wrap to a huge number, which also fails the comparison with 0.
        established += call.result == SCARD_S_SUCCESS ? 1 : 0;
    }
    return established - CountOf("SCardReleaseContext");
}

enum class Setup {
    kTwoReaders,
    kNoReaders,
    kNoService,
    kListFails,
    kListGrows,
    kListKeepsGrowing,
    kListUnterminated,
};

// Lists that grow between each length query and its copy, from one reader on.
void GrowingLists(size_t lists) {
    // Fetching the list takes two calls, one for the length and one for the names. With three
    // lists the answers become 1, 2, 2, 3, 3: the first two attempts meet a list longer than the
    // length they were told, and the third gets list 3 twice and fits. With four lists the third
    // attempt is told the length of list 3 and meets list 4.
    std::vector<std::string> answers;
    std::string list;
    for (size_t i = 0; i < lists; ++i) {
        // PC/SC returns the names as one block in which a zero byte ends each name and one more
        // zero byte ends the list. The zero is added as a character, because a string literal
        // would end at it.
        list += "Reader " + std::to_string(i + 1) + '\0';
        answers.push_back(list + '\0');
        answers.push_back(list + '\0');
    }
    answers.erase(answers.begin());  // the first copy meets the second list
    fake::SetReaderList(answers);
}

void Prepare(Setup setup) {
    switch (setup) {
        case Setup::kTwoReaders:
            fake::AddReader("Reader One", fake::Card{});
            fake::AddReader("Reader Two");
            break;
        case Setup::kNoReaders:
            break;
        case Setup::kNoService:
            fake::Inject("SCardEstablishContext", SCARD_E_NO_SERVICE);
            break;
        case Setup::kListFails:
            fake::AddReader("Reader One");
            fake::Inject("SCardListReaders", SCARD_E_NO_SERVICE, 2);
            break;
        case Setup::kListGrows:
            GrowingLists(3);
            break;
        case Setup::kListKeepsGrowing:
            GrowingLists(4);
            break;
        case Setup::kListUnterminated:
            fake::SetReaderList({std::string("Reader One\0Reader Two", 21)});
            break;
    }
}

const std::string kVersionLine = std::string("nuvar-read-num ") + NUVAR_VERSION + "\n";
const std::string kReasonNoReaders =
    "nuvar-read-num: cannot list the readers: SCARD_E_NO_READERS_AVAILABLE (0x8010002E) No "
    "smart card reader found\n";
const std::string kReasonNoService =
    "nuvar-read-num: cannot list the readers: SCARD_E_NO_SERVICE (0x8010001D) Smart card "
    "service not running\n";

struct ToolCase {
    const char* name;
    std::vector<const char*> args;
    Setup setup;
    int exitCode;
    std::string out;  // "usage": the usage text, checked by its first line
    std::string err;
};

void PrintTo(const ToolCase& c, std::ostream* out) {
    *out << c.name;
}

// The fixture already derives from the test base class, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in that base a second time.
class ToolOptionTest : public OptionsTest, public ::testing::WithParamInterface<ToolCase> {};

TEST_P(ToolOptionTest, AnswersAndEndsBeforeTheScript) {
    const ToolCase& c = GetParam();
    Prepare(c.setup);
    const Printed printed = RunCapturing(c.args);
    EXPECT_EQ(printed.exitCode, c.exitCode);
    if (c.out == "usage") {
        // Searching backwards from position 0 can match nowhere but at the start, so this checks
        // how the output begins. The full text is compared in the command line's own tests.
        EXPECT_EQ(printed.out.rfind("usage: nuvar-read-num [-aREADER]", 0), 0u) << printed.out;
        EXPECT_NE(printed.out.find("--list-readers"), std::string::npos);
    } else {
        EXPECT_EQ(printed.out, c.out);
    }
    EXPECT_EQ(printed.err, c.err);
    EXPECT_EQ(scriptRuns, 0);
    // The answers and the reasons for failure go straight to the two output streams; nothing may
    // pass through the harness's messages. The check after it holds that the failing listings also
    // release the context they established.
    EXPECT_EQ(HarnessLines(), "");
    EXPECT_EQ(ContextsLeftOpen(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Options, ToolOptionTest,
    ::testing::Values(
        ToolCase{"Help", {"prog", "--help"}, Setup::kNoService, 0, "usage", ""},
        ToolCase{"Version", {"prog", "--version"}, Setup::kNoService, 0, kVersionLine, ""},
        ToolCase{"ListReaders",
                 {"prog", "--list-readers"},
                 Setup::kTwoReaders,
                 0,
                 "Reader One\nReader Two\n",
                 ""},
        ToolCase{"ListReadersNone",
                 {"prog", "--list-readers"},
                 Setup::kNoReaders,
                 1,
                 "",
                 kReasonNoReaders},
        ToolCase{"ListReadersNoService",
                 {"prog", "--list-readers"},
                 Setup::kNoService,
                 1,
                 "",
                 kReasonNoService},
        ToolCase{"ListReadersFailsOnTheNames",
                 {"prog", "--list-readers"},
                 Setup::kListFails,
                 1,
                 "",
                 kReasonNoService},
        // Readers that came between the two listing calls, twice: the third attempt gets all.
        ToolCase{"ListReadersGrowing",
                 {"prog", "--list-readers"},
                 Setup::kListGrows,
                 0,
                 "Reader 1\nReader 2\nReader 3\n",
                 ""},
        ToolCase{
            "ListReadersGrowingEveryTime",
            {"prog", "--list-readers"},
            Setup::kListKeepsGrowing,
            1,
            "",
            "nuvar-read-num: cannot list the readers: SCARD_E_INSUFFICIENT_BUFFER (0x80100008) "
            "Buffer too small for the data\n"},
        // A list without its terminators is read within its bytes.
        ToolCase{"ListReadersUnterminated",
                 {"prog", "--list-readers"},
                 Setup::kListUnterminated,
                 0,
                 "Reader One\nReader Two\n",
                 ""},
        // The first of them on the command line decides, wherever it stands among the keys.
        ToolCase{"FirstOptionWins",
                 {"prog", "-aReader One", "--version", "--help"},
                 Setup::kTwoReaders,
                 0,
                 kVersionLine,
                 ""},
        ToolCase{"SlashDashCountsAsWell",
                 {"prog", "/-version"},
                 Setup::kNoService,
                 0,
                 kVersionLine,
                 ""}),
    support::CaseName{});

// Each argument as the table takes it, side by side: an option does its job, an unknown "--"
// option is refused before anything else (no PC/SC call at all, not even with --help beside
// it), and an argument that no key matches is named once on standard error while the card is
// read as usual.
struct FitCase {
    const char* name;
    std::vector<const char*> args;  // the program's name first
    int exitCode;
    bool usage;  // standard output holds the usage text; otherwise nothing
    std::string err;
    bool scriptRuns;
};

void PrintTo(const FitCase& c, std::ostream* out) {
    *out << c.name;
}

std::string Unknown(const char* option) {
    return std::string("nuvar-read-num: unknown option ") + option + " (see --help)\n";
}

std::string NoEffect(const char* argument) {
    return std::string("nuvar-read-num: ") + argument + " has no effect\n";
}

// A one-shot run's --count: it counts the reads of a watch only.
const std::string kCountAlone = "nuvar-read-num: --count has no effect without --watch\n";

const std::string kOneShotFields =
    "schema_version, station, id, reader, atr, protocol, serial_number, text, chip_serial, "
    "outcome, message, pcsc_error, exit_code, retryable, retries";
std::string UnknownField(const std::string& field, int character, const std::string& fields) {
    return "nuvar-read-num: --type: unknown field {" + field + "} at character " +
           std::to_string(character) + " (the fields: " + fields + "; keys: {tab}, {enter})\n";
}

// These tests run with no display of any kind: a Wayland session's name in place of one.
constexpr char kWaylandSession[] = "wayland-nuvar-test";

std::string KeyboardRefusal() {
    return "nuvar-read-num: --type cannot type on Wayland (WAYLAND_DISPLAY is set, DISPLAY is "
           "not): Wayland lets no program type into another's window; pipe the number to wtype "
           "instead: nuvar-read-num --json | jq -r .serial_number | wtype -\n";
}

// Where the keyboard of --type is looked for: set for a test, put back after it.
class KeyboardEnvironmentForTest {
  public:
    KeyboardEnvironmentForTest(const char* display, const char* wayland) {
        Set("DISPLAY", display);
        Set("WAYLAND_DISPLAY", wayland);
    }
    ~KeyboardEnvironmentForTest() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }
    KeyboardEnvironmentForTest(const KeyboardEnvironmentForTest&) = delete;
    KeyboardEnvironmentForTest& operator=(const KeyboardEnvironmentForTest&) = delete;

  private:
    void Set(const std::string& name, const char* value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        if (value != nullptr) {
            setenv(name.c_str(), value, 1);
        } else {
            unsetenv(name.c_str());
        }
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class ArgumentFitTest : public OptionsTest, public ::testing::WithParamInterface<FitCase> {
  protected:
    KeyboardEnvironmentForTest keyboard_{nullptr, kWaylandSession};
};

TEST_P(ArgumentFitTest, IsDoneRefusedOrNamed) {
    const FitCase& c = GetParam();
    fake::AddReader("R", fake::Card{});
    const Printed printed = RunCapturing(c.args);
    EXPECT_EQ(printed.exitCode, c.exitCode);
    if (c.usage) {
        EXPECT_EQ(printed.out.rfind("usage: nuvar-read-num [-aREADER]", 0), 0u) << printed.out;
    } else {
        EXPECT_EQ(printed.out, "");
    }
    EXPECT_EQ(printed.err, c.err);
    EXPECT_EQ(scriptRuns, c.scriptRuns ? 1 : 0);
    if (!c.scriptRuns) {
        EXPECT_EQ(fake::CallNames(), std::vector<std::string>{});
        EXPECT_EQ(HarnessLines(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Options, ArgumentFitTest,
    ::testing::Values(
        // Options of the table.
        FitCase{"KeysOnly", {"prog", "/aR", "/logfile"}, 0, false, "", true},
        FitCase{"DashH", {"prog", "-h"}, 0, true, "", false},
        FitCase{"SlashH", {"prog", "/h"}, 0, true, "", false},
        FitCase{"DashQuestion", {"prog", "-?"}, 0, true, "", false},
        FitCase{"SlashQuestion", {"prog", "/?"}, 0, true, "", false},
        FitCase{"HelpBeforeKeys", {"prog", "/aR", "/?", "/lgo"}, 0, true, "", false},
        // A key given twice is matched each time; the first value counts.
        FitCase{"KeyTwice", {"prog", "/aR", "/aS"}, 0, false, "", true},
        // The program's name is in the key list too, but it is no argument of the user's: a
        // path under /home neither asks for the usage nor is named.
        FitCase{"ProgramNameIsNoArgument", {"/home/user/prog", "/aR"}, 0, false, "", true},
        // Unknown "--" options: refused wherever they stand.
        FitCase{"Bogus", {"prog", "--bogus"}, 1, false, Unknown("--bogus"), false},
        FitCase{"LongerName", {"prog", "--helpme"}, 1, false, Unknown("--helpme"), false},
        FitCase{"ShorterName", {"prog", "--vers"}, 1, false, Unknown("--vers"), false},
        FitCase{"WaitLonger", {"prog", "/aR", "--waiting"}, 1, false, Unknown("--waiting"), false},
        FitCase{"Upper", {"prog", "--HELP"}, 1, false, Unknown("--HELP"), false},
        FitCase{"DashDashKey", {"prog", "/aR", "--log"}, 1, false, Unknown("--log"), false},
        FitCase{"DashDashAlone", {"prog", "--"}, 1, false, Unknown("--"), false},
        // The key list keeps "/-x" as it keeps "--x": "/-version" is --version.
        FitCase{"SlashDash", {"prog", "/-bogus"}, 1, false, Unknown("/-bogus"), false},
        FitCase{"BeforeHelp", {"prog", "--bogus", "--help"}, 1, false, Unknown("--bogus"), false},
        FitCase{"AfterHelp", {"prog", "--help", "--bogus"}, 1, false, Unknown("--bogus"), false},
        FitCase{
            "FirstOfTwo", {"prog", "/lgo", "--one", "--two"}, 1, false, Unknown("--one"), false},
        // Arguments that no key matches: named, and the card is read.
        FitCase{"MistypedKey", {"prog", "/aR", "/lgo"}, 0, false, NoEffect("/lgo"), true},
        FitCase{"CaseMatters", {"prog", "/aR", "/A"}, 0, false, NoEffect("/A"), true},
        FitCase{"OneDashHelp", {"prog", "/aR", "-help"}, 0, false, NoEffect("-help"), true},
        FitCase{"HelpKeyIsWhole", {"prog", "/aR", "-hx"}, 0, false, NoEffect("-hx"), true},
        FitCase{"QuestionKeyIsWhole", {"prog", "/aR", "/??"}, 0, false, NoEffect("/??"), true},
        FitCase{"Plain", {"prog", "/aR", "help"}, 0, false, NoEffect("help"), true},
        FitCase{"DashAlone", {"prog", "/aR", "-"}, 0, false, NoEffect("-"), true},
        FitCase{"NamedOnce", {"prog", "/lgo", "/aR", "/lgo"}, 0, false, NoEffect("/lgo"), true},
        FitCase{"InOrder",
                {"prog", "x", "/aR", "/lgo"},
                0,
                false,
                NoEffect("x") + NoEffect("/lgo"),
                true},
        FitCase{"EmptyIsSkipped", {"prog", "", "/aR"}, 0, false, "", true},
        // "--" options with a value: the value is the option's, after "=" or as the next
        // argument, never an argument of its own; a key after the option is no value.
        FitCase{"ValueApart", {"prog", "/aR", "--count", "5"}, 0, false, kCountAlone, true},
        FitCase{"ValueGlued", {"prog", "/aR", "--count=5"}, 0, false, kCountAlone, true},
        FitCase{"TimeoutApart", {"prog", "--wait", "--timeout", "3", "/aR"}, 0, false, "", true},
        FitCase{"ValueAfterAnEmptyEntry",
                {"prog", "/aR", "--count", "", "5"},
                0,
                false,
                kCountAlone,
                true},
        FitCase{"SecondPlainIsNamed",
                {"prog", "/aR", "--count", "5", "5"},
                0,
                false,
                NoEffect("5") + kCountAlone,
                true},
        FitCase{"GluedValueTakesNoNext",
                {"prog", "/aR", "--count=5", "6"},
                0,
                false,
                NoEffect("6") + kCountAlone,
                true},
        FitCase{"KeyAfterIsNoValue",
                {"prog", "/aR", "--count", "/lgo"},
                1,
                false,
                NoEffect("/lgo") +
                    "nuvar-read-num: --count takes a number of reads from 1 to 1000000000 "
                    "(--count N or --count=N), not \"\"\n",
                false},
        FitCase{"UnknownAfterIsNoValue",
                {"prog", "/aR", "--count", "--bogus"},
                1,
                false,
                Unknown("--bogus"),
                false},
        FitCase{
            "NoValueGlued", {"prog", "/aR", "--watch=5"}, 1, false, Unknown("--watch=5"), false},
        FitCase{
            "ValueWithoutSign", {"prog", "/aR", "--count5"}, 1, false, Unknown("--count5"), false},
        FitCase{"PlainAfterOptionWithoutValue",
                {"prog", "/aR", "--wait", "5"},
                0,
                false,
                NoEffect("5"),
                true},
        // --type's template is checked against the record's fields before anything is done;
        // --type alone takes no value, so that what follows is an argument of its own.
        FitCase{"TypeUnknownField",
                {"prog", "/aR", "--type={serial_number}{serial}"},
                1,
                false,
                UnknownField("serial", 16, kOneShotFields),
                false},
        // A one-shot read's record has no place in a watch.
        FitCase{"TypeSequenceWithoutWatch",
                {"prog", "/aR", "--type={sequence}"},
                1,
                false,
                UnknownField("sequence", 1, kOneShotFields),
                false},
        FitCase{"TypeUnclosed",
                {"prog", "/aR", "--type={text"},
                1,
                false,
                "nuvar-read-num: --type: the { at character 1 opens a field that is not closed "
                "(write {{ for a brace)\n",
                false},
        FitCase{"TypeEmpty",
                {"prog", "/aR", "--type="},
                1,
                false,
                "nuvar-read-num: --type: the template is empty (--type alone types "
                "{serial_number}{enter})\n",
                false},
        FitCase{"TypeAloneTakesNoValue",
                {"prog", "/aR", "--type", "{bogus}"},
                1,
                false,
                NoEffect("{bogus}") + KeyboardRefusal(),
                false},
        // A bad number is said before the template is looked at.
        FitCase{"TypeDelayRefusedFirst",
                {"prog", "/aR", "--type={bogus}", "--type-delay", "-5"},
                1,
                false,
                NoEffect("-5") +
                    "nuvar-read-num: --type-delay takes a number of milliseconds from 0 to 10000 "
                    "(--type-delay MS or --type-delay=MS), not \"\"\n",
                false}),
    support::CaseName{});

struct KeyboardCase {
    const char* name;
    const char* display;
    const char* wayland;
    std::vector<const char*> args;
    std::string err;
};

void PrintTo(const KeyboardCase& c, std::ostream* out) {
    *out << c.name;
}

class TypingRefusalTest : public OptionsTest, public ::testing::WithParamInterface<KeyboardCase> {};

// A keyboard that cannot be had is refused once the template was checked, before any PC/SC call:
// no card is read that could not be typed.
TEST_P(TypingRefusalTest, EndsTheRunBeforeAnyCard) {
    const KeyboardCase& c = GetParam();
    const KeyboardEnvironmentForTest environment(c.display, c.wayland);
    fake::AddReader("R", fake::Card{});
    const Printed printed = RunCapturing(c.args);
    EXPECT_EQ(printed.exitCode, 1);
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, c.err);
    EXPECT_EQ(scriptRuns, 0);
    EXPECT_EQ(fake::CallNames(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Options, TypingRefusalTest,
    ::testing::Values(
        KeyboardCase{
            "Wayland", nullptr, kWaylandSession, {"prog", "/aR", "--type"}, KeyboardRefusal()},
        // A watch's record has its place, which a template may name.
        KeyboardCase{"WaylandWatch",
                     "",
                     kWaylandSession,
                     {"prog", "/aR", "--watch", "--type={sequence}{tab}{time}"},
                     KeyboardRefusal()},
        KeyboardCase{"DisplayGone",
                     ":4242",
                     nullptr,
                     {"prog", "/aR", "--type"},
                     "nuvar-read-num: --type cannot open the X display :4242 (DISPLAY): is its X "
                     "server running, and may this user use it (XAUTHORITY)?\n"}),
    support::CaseName{});

// The keyboard is had before what the reads are handed to is opened: a run that cannot type
// begins no spool and writes no CSV header.
TEST_F(OptionsTest, TypingRefusedBeginsNoSpoolAndWritesNoHeader) {
    const KeyboardEnvironmentForTest environment(nullptr, kWaylandSession);
    const support::ScratchDirectory directory;
    const std::string spool = directory.File("reads.csv");
    fake::AddReader("R", fake::Card{});
    const Printed printed =
        RunCapturing({"prog", "/aR", "--watch", "--csv", "--append", spool.c_str(), "--type"});
    EXPECT_EQ(printed.exitCode, 1);
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, KeyboardRefusal());
    EXPECT_FALSE(support::ReadFile(spool).has_value());
    EXPECT_EQ(fake::CallNames(), std::vector<std::string>{});
}

using WaitTest = OptionsTest;

TEST_F(WaitTest, CardPresentReadsAtOnce) {
    fake::AddReader("R", fake::Card{});
    std::string readerAtScript;
    // The name is copied while the script runs, which shows that the reader is already chosen at
    // that point. The lambda refers to a local variable; the fixture drops the body when the test
    // ends.
    scriptBody = [&] { readerAtScript = ReaderContext.current->name; };
    EXPECT_EQ(RunWith({"prog", "--wait", "/aR"}), 0);
    EXPECT_EQ(scriptRuns, 1);
    EXPECT_EQ(readerAtScript, "R");
    const std::vector<fake::Call> waits = fake::CallsOf("SCardGetStatusChange");
    // Stops the test if the count is wrong, because the lines below read the first element.
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].reader, "R");
    EXPECT_EQ(waits[0].timeout, INFINITE);
    // SCARD_STATE_UNAWARE tells PC/SC that the caller knows no state yet, so the call returns at
    // once with the present one. With a card already in the reader this single call is enough, in
    // spite of the endless timeout.
    EXPECT_EQ(waits[0].currentState, static_cast<DWORD>(SCARD_STATE_UNAWARE));
    EXPECT_EQ(CountOf("SCardCancel"), 0u);
    // The wait's own context is gone again; the script's session holds none here.
    EXPECT_EQ(ContextsLeftOpen(), 0u);
}

// Options where they have an effect and where they have none, and options given twice, side
// by side: one without effect is named with why and the card is read all the same; one given
// twice with two values is refused before anything is done, and then nothing else is named.
struct EffectCase {
    const char* name;
    std::vector<const char*> args;  // after the program's name and "/aR"
    int exitCode;
    std::string err;
};

void PrintTo(const EffectCase& c, std::ostream* out) {
    *out << c.name;
}

class OptionEffectTest : public OptionsTest, public ::testing::WithParamInterface<EffectCase> {};

TEST_P(OptionEffectTest, IsNamedWhereItHasNoneAndRefusedWhenGivenTwoValues) {
    const EffectCase& c = GetParam();
    fake::AddReader("R", fake::Card{});
    std::vector<const char*> vector = {"prog", "/aR"};
    vector.insert(vector.end(), c.args.begin(), c.args.end());
    const Printed printed = RunCapturing(vector);
    EXPECT_EQ(printed.err, c.err);
    EXPECT_EQ(printed.exitCode, c.exitCode);
    const bool refused = c.exitCode == kExitFailure;
    EXPECT_EQ(scriptRuns, refused ? 0 : 1);
    if (refused) {
        EXPECT_EQ(fake::CallNames(), std::vector<std::string>{});
    }
}

std::string NoEffectOf(const char* option, const char* why) {
    return std::string("nuvar-read-num: ") + option + " has no effect " + why + "\n";
}

std::string GivenTwice(const char* option, const char* first, const char* second) {
    return std::string("nuvar-read-num: ") + option +
           " is given more than once with different values (\"" + first + "\" and \"" + second +
           "\")\n";
}

// A watch of one card, ended by its count.
#define ONE_CARD_WATCH "--watch", "--count=1", "--timeout=60"

INSTANTIATE_TEST_SUITE_P(
    Options, OptionEffectTest,
    ::testing::Values(
        EffectCase{"CountInAWatch", {ONE_CARD_WATCH}, 0, ""},
        EffectCase{"CountWithoutWatch", {"--count", "2"}, 0, kCountAlone},
        EffectCase{"CountInAWait", {"--wait", "--count=2"}, 0, kCountAlone},
        EffectCase{"TimeoutInAWait", {"--wait", "--timeout", "5"}, 0, ""},
        EffectCase{"TimeoutAlone",
                   {"--timeout", "5"},
                   0,
                   NoEffectOf("--timeout", "without --watch or --wait")},
        EffectCase{
            "WaitInAWatch", {ONE_CARD_WATCH, "--wait"}, 0, NoEffectOf("--wait", "with --watch")},
        EffectCase{"ParallelWithA",
                   {ONE_CARD_WATCH, "--parallel", "2"},
                   0,
                   NoEffectOf("--parallel", "with -a")},
        EffectCase{
            "ParallelAlone", {"--parallel=2"}, 0, NoEffectOf("--parallel", "without --watch")},
        EffectCase{"ReadTimeoutWithA",
                   {ONE_CARD_WATCH, "--read-timeout", "5"},
                   0,
                   NoEffectOf("--read-timeout", "with -a")},
        EffectCase{"ReadTimeoutAlone",
                   {"--read-timeout", "5"},
                   0,
                   NoEffectOf("--read-timeout", "without --watch")},
        EffectCase{"ExecTimeoutAlone",
                   {"--exec-timeout", "5"},
                   0,
                   NoEffectOf("--exec-timeout", "without --exec")},
        EffectCase{"TypeDelayAlone",
                   {"--type-delay", "5"},
                   0,
                   NoEffectOf("--type-delay", "without --type")},
        EffectCase{"StationWithJson", {"--station", "desk", "--json"}, 0, ""},
        EffectCase{"StationAlone",
                   {"--station", "desk"},
                   0,
                   NoEffectOf("--station", "without --json, --csv, --append, --exec or --type")},
        EffectCase{"UniqueInAWatch", {ONE_CARD_WATCH, "--unique"}, 0, ""},
        EffectCase{"UniqueAlone", {"--unique"}, 0, NoEffectOf("--unique", "without --watch")},
        EffectCase{"EventsInAWatch", {ONE_CARD_WATCH, "--json", "--events"}, 0, ""},
        EffectCase{"EventsAlone",
                   {"--json", "--events"},
                   0,
                   NoEffectOf("--events", "without --watch or --wait")},
        // Each named, in the table's order.
        EffectCase{"SeveralInTheTablesOrder",
                   {"--type-delay=5", "--count=3", "--timeout=2"},
                   0,
                   kCountAlone + NoEffectOf("--timeout", "without --watch or --wait") +
                       NoEffectOf("--type-delay", "without --type")},
        EffectCase{"EventsWithoutJson",
                   {ONE_CARD_WATCH, "--events"},
                   kExitFailure,
                   "nuvar-read-num: --events needs --json: the events are JSON lines among the "
                   "records\n"},
        // Given twice: the same is taken once, two values are refused.
        EffectCase{"TwiceTheSame", {ONE_CARD_WATCH, "--count", "1"}, 0, ""},
        EffectCase{"TwiceWithoutValue", {"--json", "--json"}, 0, ""},
        EffectCase{"TwiceDifferent",
                   {"--watch", "--count=5", "--count", "6"},
                   kExitFailure,
                   GivenTwice("--count", "5", "6")},
        EffectCase{"TwiceDifferentPaths",
                   {"--exec", "/bin/true", "--exec=/bin/false"},
                   kExitFailure,
                   GivenTwice("--exec", "/bin/true", "/bin/false")},
        EffectCase{"TwiceDifferentNamesNothingElse",
                   {"--station=a", "--station", "b", "--timeout", "3"},
                   kExitFailure,
                   GivenTwice("--station", "a", "b")}),
    support::CaseName{});

#undef ONE_CARD_WATCH

}  // namespace
