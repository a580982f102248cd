/*
 * Checks the mapping from a card's status word to its text in two ways. A list of sample words
 * goes through StatusWordText, covering the general rules, exact rows, the fallback to a class row
 * and the unknown text. A second test walks StatusWordTable itself and checks its size, order and
 * contents, so a row added or moved there has to be matched here.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "command/command.hpp"

namespace {

struct StatusCase {
    uint16_t statusWord;
    const char* text;
};

// The class of a word is its high byte: 0x6287 has no row, so it takes the text of 0x6200. 0x63D0
// lies just past the counter range 0x63C0 to 0x63CF and falls back to 0x6300.
const StatusCase kStatusCases[] = {
    // the general rules, ahead of the table
    {0x9000, "Command Ok"},
    {0x6100, "SW2 bytes of data ready for upload"},
    {0x6110, "SW2 bytes of data ready for upload"},
    {0x61FF, "SW2 bytes of data ready for upload"},
    {0x6C00, "Repeat the command with P3 = SW2"},
    {0x6C07, "Repeat the command with P3 = SW2"},
    {0x63C0, "Last counter is 0"},
    {0x63C5, "Last counter is 5"},
    {0x63CF, "Last counter is 15"},
    // rows of their own
    {0x6200, "Warning: state of EEPROM is unchanged"},
    {0x6300, "Warning: State of EEPROM is changed"},
    {0x6381, "File filled up by the last write"},
    {0x6A82, "File or application not found"},
    {0x699E, "Invalid access rule"},
    {0x9108, "File system is full"},
    {0x912F, "Cryptographic padding error"},
    {0x9500, "Function is not supported (probably on this platform)"},
    // every class row as the fallback of an SW2 without a row
    {0x6287, "Warning: state of EEPROM is unchanged"},
    {0x6382, "Warning: State of EEPROM is changed"},
    {0x63D0, "Warning: State of EEPROM is changed"},
    {0x6401, "State of EEPROM is unchanged"},
    {0x6582, "State of EEPROM is changed"},
    {0x6601, "Security-related issues"},
    {0x6703, "Wrong length"},
    {0x6885, "Function in CLA not supported"},
    {0x69FF, "Command not allowed"},
    {0x6A8F, "Wrong parameters in P1-P2"},
    {0x6B01, "Wrong parameters in P1-P2"},
    {0x6D01, "Instruction code not supported"},
    {0x6E01, "Class not supported"},
    {0x9107, "Low level error"},
    {0x9201, "Non-maskable interrupt"},
    {0x9301, "Assert"},
    {0x9401, "Semafor violation"},
    {0x95FF, "Function is not supported (probably on this platform)"},
    // no row and no class row
    {0x9001, "Unknown status"},
    {0x6F00, "Unknown status"},
    {0x0000, "Unknown status"},
    {0x6000, "Unknown status"},
    {0xFFFF, "Unknown status"},
};

TEST(StatusWordTextTest, RulesInOrderThenRowThenClassThenUnknown) {
    for (const StatusCase& statusCase : kStatusCases) {
        EXPECT_EQ(StatusWordText(statusCase.statusWord), statusCase.text)
            << std::hex << "status word " << statusCase.statusWord;
    }
}

TEST(StatusWordTextTest, TableHas111AscendingUniqueRowsWithEveryClassRow) {
    // Fatal on a mismatch, because index 110 below must exist.
    ASSERT_EQ(std::size(StatusWordTable), 111u);
    EXPECT_EQ(StatusWordTable[0].statusWord, 0x6200u);
    EXPECT_EQ(StatusWordTable[110].statusWord, 0x9500u);
    // Strictly less, so a duplicate status word fails as well as a misplaced one.
    for (size_t i = 1; i < std::size(StatusWordTable); ++i) {
        EXPECT_LT(StatusWordTable[i - 1].statusWord, StatusWordTable[i].statusWord) << "row " << i;
    }
    size_t classRows = 0;
    for (const StatusWordRow& row : StatusWordTable) {
        EXPECT_LE(row.statusWord, 0xFFFFu);
        // Fatal, since building a std::string from a null pointer is undefined.
        ASSERT_NE(row.text, nullptr);
        EXPECT_NE(std::string(row.text), "");
        // A class row has a zero low byte, so 0x6A00 counts and 0x6A82 does not.
        classRows += (row.statusWord & 0xFF) == 0;
    }
    // The fallback samples above touch the same 17 high bytes; a new class row needs a sample
    // there too.
    EXPECT_EQ(classRows, 17u);
}

}  // namespace
