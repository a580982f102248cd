// The Linux keyboard's parts that need no device: which keyboard opens where, the keysyms of a
// character (held against X11's own list of keysyms), and the keys of the uinput keyboard's US
// layout.
#include <linux/input-event-codes.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "output/keyboard.hpp"
#include "output/keyboard_linux.hpp"
#include "tests/support/cases.hpp"
#include "tests/support/scratch.hpp"

// Beside the type, in the global namespace, where GoogleTest looks for it.
static void PrintTo(const KeyEvent& event, std::ostream* out) {
    *out << event.code << (event.value != 0 ? " down" : " up");
}

namespace {

constexpr char kKeysymList[] = "/usr/include/X11/keysymdef.h";

// Every keysym that keysymdef.h gives a Unicode character for: "#define XK_a 0x0061 /* U+0061
// LATIN SMALL LETTER A */".
struct ListedKeysym {
    std::string name;
    unsigned long keysym;
    char32_t character;
};

std::vector<ListedKeysym> ListedKeysyms() {
    std::ifstream list(kKeysymList);
    const std::regex line(R"(^#define XK_(\w+)\s+0x([0-9a-fA-F]+)\s+/\* U\+([0-9A-F]+) )");
    std::vector<ListedKeysym> keysyms;
    std::string text;
    while (std::getline(list, text)) {
        std::smatch match;
        if (std::regex_search(text, match, line)) {
            keysyms.push_back({match[1], std::stoul(match[2], nullptr, 16),
                               static_cast<char32_t>(std::stoul(match[3], nullptr, 16))});
        }
    }
    return keysyms;
}

// Latin-1 is its own keysym, which the list gives for each of its printable characters.
TEST(Keysyms, Latin1IsItselfAsX11ListsIt) {
    const std::vector<ListedKeysym> listed = ListedKeysyms();
    ASSERT_GT(listed.size(), 1000U) << kKeysymList << " (libx11-dev: tools/setup.sh test)";
    std::set<unsigned long> latin1;  // some have a second, older name
    for (const ListedKeysym& keysym : listed) {
        if (keysym.keysym <= 0xFF) {
            latin1.insert(keysym.keysym);
            EXPECT_EQ(CharacterKeysym(keysym.character), keysym.keysym) << keysym.name;
        }
    }
    EXPECT_EQ(latin1.size(), 95U + 96U);  // 0x20-0x7E and 0xA0-0xFF
}

// The legacy Cyrillic block, each keysym and character as the list pairs them, and nothing
// else: a layout's Cyrillic letters are found in the map whichever keysyms it holds.
TEST(Keysyms, LegacyCyrillicAsX11ListsIt) {
    std::set<unsigned long> cyrillic;
    for (const ListedKeysym& keysym : ListedKeysyms()) {
        if (keysym.keysym >= 0x06A1 && keysym.keysym <= 0x06FF) {
            cyrillic.insert(keysym.keysym);
            EXPECT_EQ(LegacyCyrillicKeysym(keysym.character), keysym.keysym) << keysym.name;
        }
    }
    EXPECT_EQ(cyrillic.size(), 95U);
    for (const char32_t other : {U'a', U'\u00E9', U'\u0500', U'\u20AC'}) {
        EXPECT_EQ(LegacyCyrillicKeysym(other), std::nullopt) << static_cast<unsigned>(other);
    }
}

TEST(Keysyms, AnyOtherCharacterIsItsUnicodeKeysym) {
    EXPECT_EQ(CharacterKeysym(U'\u0436'), 0x01000436U);  // ж
    EXPECT_EQ(CharacterKeysym(U'\u20AC'), 0x010020ACU);  // €
    EXPECT_EQ(CharacterKeysym(U'\U0001F600'), 0x0101F600U);
}

struct UsKeyCase {
    const char* name;
    TypedKey key;
    std::vector<KeyEvent> events;
};

void PrintTo(const UsKeyCase& param, std::ostream* out) {
    *out << param.name;
}

class UsLayoutTest : public ::testing::TestWithParam<UsKeyCase> {};

TEST_P(UsLayoutTest, PressesTheKeysOfAUsLayout) {
    EXPECT_EQ(UsLayoutEvents(GetParam().key), GetParam().events);
}

constexpr int32_t kDown = 1;
constexpr int32_t kUp = 0;

std::vector<KeyEvent> Plain(uint16_t code) {
    return {{code, kDown}, {code, kUp}};
}
std::vector<KeyEvent> Shifted(uint16_t code) {
    return {{KEY_LEFTSHIFT, kDown}, {code, kDown}, {code, kUp}, {KEY_LEFTSHIFT, kUp}};
}

INSTANTIATE_TEST_SUITE_P(
    Keys, UsLayoutTest,
    ::testing::Values(UsKeyCase{"SmallA", TypedKey::Character(U'a'), Plain(KEY_A)},
                      UsKeyCase{"SmallQ", TypedKey::Character(U'q'), Plain(KEY_Q)},
                      UsKeyCase{"SmallZ", TypedKey::Character(U'z'), Plain(KEY_Z)},
                      UsKeyCase{"CapitalM", TypedKey::Character(U'M'), Shifted(KEY_M)},
                      UsKeyCase{"DigitZero", TypedKey::Character(U'0'), Plain(KEY_0)},
                      UsKeyCase{"DigitOne", TypedKey::Character(U'1'), Plain(KEY_1)},
                      UsKeyCase{"DigitNine", TypedKey::Character(U'9'), Plain(KEY_9)},
                      UsKeyCase{"Space", TypedKey::Character(U' '), Plain(KEY_SPACE)},
                      UsKeyCase{"Minus", TypedKey::Character(U'-'), Plain(KEY_MINUS)},
                      UsKeyCase{"Underscore", TypedKey::Character(U'_'), Shifted(KEY_MINUS)},
                      UsKeyCase{"Dot", TypedKey::Character(U'.'), Plain(KEY_DOT)},
                      UsKeyCase{"Colon", TypedKey::Character(U':'), Shifted(KEY_SEMICOLON)},
                      UsKeyCase{"Slash", TypedKey::Character(U'/'), Plain(KEY_SLASH)},
                      UsKeyCase{"Plus", TypedKey::Character(U'+'), Shifted(KEY_EQUAL)},
                      UsKeyCase{"Tab", TypedKey::Tab(), Plain(KEY_TAB)},
                      UsKeyCase{"Enter", TypedKey::Enter(), Plain(KEY_ENTER)},
                      UsKeyCase{"CyrillicHasNoKey", TypedKey::Character(U'\u0436'), {}},
                      UsKeyCase{"AccentedHasNoKey", TypedKey::Character(U'\u00E9'), {}},
                      UsKeyCase{"BraceHasNoKey", TypedKey::Character(U'{'), {}}),
    support::CaseName{});

struct OpeningCase {
    const char* name;
    KeyboardEnvironment environment;
    std::vector<std::string> said;  // what the refusal says, in this order
};

void PrintTo(const OpeningCase& param, std::ostream* out) {
    *out << param.name;
}

class RefusalTest : public ::testing::TestWithParam<OpeningCase> {};

// Refused before anything is typed, saying why and what would work.
TEST_P(RefusalTest, SaysWhatWouldWork) {
    const KeyboardOpening opening = OpenKeyboard(KeyboardSettings{}, GetParam().environment);
    EXPECT_EQ(opening.keyboard, nullptr);
    size_t at = 0;
    for (const std::string& said : GetParam().said) {
        at = opening.refusal.find(said, at);
        ASSERT_NE(at, std::string::npos) << "no \"" << said << "\" in order in " << opening.refusal;
    }
}

KeyboardEnvironment Environment(const char* display, const char* wayland, const char* uinput) {
    KeyboardEnvironment environment;
    environment.display = display;
    environment.waylandDisplay = wayland;
    environment.uinputDevice = uinput;
    return environment;
}

INSTANTIATE_TEST_SUITE_P(
    Environments, RefusalTest,
    ::testing::Values(
        OpeningCase{"Wayland",
                    Environment("", "wayland-0", "/dev/null"),
                    {"--type cannot type on Wayland (WAYLAND_DISPLAY is set, DISPLAY is not)",
                     "nuvar-read-num --json | jq -r .serial_number | wtype -"}},
        OpeningCase{"NeitherDisplayNorUinput",
                    Environment("", "", "/nonexistent/uinput"),
                    {"--type has no keyboard to type with: there is no X display (DISPLAY is "
                     "not set) and /nonexistent/uinput cannot be opened for writing (No such "
                     "file or directory)",
                     "write access to /nonexistent/uinput", "KERNEL==\"uinput\""}},
        // Writable, but no uinput device: its setting up fails.
        OpeningCase{"UinputPathIsNoUinput",
                    Environment("", "", "/dev/null"),
                    {"/dev/null cannot be opened for writing (setting up the device failed:"}},
        // With a display, X11 or nothing: a display that does not answer is said as such.
        OpeningCase{"DisplayThatIsNotThere",
                    Environment(":65000", "", "/dev/null"),
                    {"--type cannot open the X display :65000 (DISPLAY)"}}),
    support::CaseName{});

}  // namespace
