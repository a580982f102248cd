// The Windows keyboard's input events: characters as UTF-16 units that no layout or Caps Lock
// changes, tab and enter as their keys, each pressed and released.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "output/keyboard_windows.hpp"
#include "tests/support/cases.hpp"

namespace {

// One event as the test writes it: a UTF-16 unit (KEYEVENTF_UNICODE) or a virtual key with
// its scan code, pressed or released.
struct Event {
    WORD key;
    WORD scan;
    bool unicode;
    bool release;
    bool operator==(const Event&) const = default;
};

std::vector<Event> Events(const std::vector<INPUT>& inputs) {
    std::vector<Event> events;
    for (const INPUT& input : inputs) {
        EXPECT_EQ(input.type, static_cast<DWORD>(INPUT_KEYBOARD));
        EXPECT_EQ(input.ki.time, 0U);
        EXPECT_EQ(input.ki.dwExtraInfo, 0U);
        const DWORD flags = input.ki.dwFlags;
        EXPECT_EQ(flags & ~static_cast<DWORD>(KEYEVENTF_UNICODE | KEYEVENTF_KEYUP), 0U);
        events.push_back({input.ki.wVk, input.ki.wScan, (flags & KEYEVENTF_UNICODE) != 0,
                          (flags & KEYEVENTF_KEYUP) != 0});
    }
    return events;
}

std::vector<Event> Unicode(std::vector<WORD> units) {
    std::vector<Event> events;
    for (const WORD unit : units) {
        events.push_back({0, unit, true, false});
        events.push_back({0, unit, true, true});
    }
    return events;
}

std::vector<Event> Key(WORD key, WORD scan) {
    return {{key, scan, false, false}, {key, scan, false, true}};
}

struct KeyCase {
    const char* name;
    TypedKey key;
    std::vector<Event> events;
};

void PrintTo(const KeyCase& param, std::ostream* out) {
    *out << param.name;
}

class KeyInputsTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyInputsTest, PressesAndReleasesEachUnitOrKey) {
    EXPECT_EQ(Events(KeyInputs(GetParam().key)), GetParam().events);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeyInputsTest,
    ::testing::Values(
        KeyCase{"Digit", TypedKey::Character(U'7'), Unicode({0x0037})},
        KeyCase{"CapitalLetter", TypedKey::Character(U'Q'), Unicode({0x0051})},
        KeyCase{"Cyrillic", TypedKey::Character(U'\u0436'), Unicode({0x0436})},
        KeyCase{"LastOfTheBasicPlane", TypedKey::Character(U'\uFFFD'), Unicode({0xFFFD})},
        KeyCase{"FirstBeyondIt", TypedKey::Character(U'\U00010000'), Unicode({0xD800, 0xDC00})},
        KeyCase{"SurrogatePair", TypedKey::Character(U'\U0001F600'), Unicode({0xD83D, 0xDE00})},
        KeyCase{"LastCodePoint", TypedKey::Character(U'\U0010FFFF'), Unicode({0xDBFF, 0xDFFF})},
        KeyCase{"Tab", TypedKey::Tab(), Key(VK_TAB, 0x0F)},
        KeyCase{"Enter", TypedKey::Enter(), Key(VK_RETURN, 0x1C)}),
    support::CaseName{});

}  // namespace
