// Explanations of the card's status words, shown at the end of every exchange trace.
#include <string>

#include "cardio/iso7816.hpp"
#include "command/command.hpp"

// Ascending and unique; the rows with SW2 00 double as the texts of their SW1 class.
const StatusWordRow StatusWordTable[111] = {
    {0x6200, "Warning: state of EEPROM is unchanged"},
    {0x6281, "Part of returned data may be corrupted"},
    {0x6282, "End of file or record reached before reading Ne bytes"},
    {0x6283, "Selected file deactivated"},
    {0x6284, "FCI not formated according to ISO 7816-4"},
    {0x6285, "Selected file in termination state"},
    {0x6286, "No input data available from a sensor on the card"},
    {0x6300, "Warning: State of EEPROM is changed"},
    {0x6381, "File filled up by the last write"},
    {0x6400, "State of EEPROM is unchanged"},
    {0x6500, "State of EEPROM is changed"},
    {0x6581, "Memory failure"},
    {0x6600, "Security-related issues"},
    {0x6700, "Wrong length"},
    {0x6701, "Too much data requested"},
    {0x6702, "Too much data for SM"},
    {0x6710, "Le too big"},
    {0x6711, "Lc too big"},
    {0x6800, "Function in CLA not supported"},
    {0x6881, "Logical channel not supported"},
    {0x6882, "SM not supported"},
    {0x6883, "Last command of the chain expected"},
    {0x6884, "Command chaining not supported"},
    {0x6900, "Command not allowed"},
    {0x6910, "DF is not empty"},
    {0x6911, "MF can't be deleted"},
    {0x6981, "Command incompatible with file structure"},
    {0x6982, "Security status not satisfied"},
    {0x6983, "Authentication method blocked"},
    {0x6984, "Reference data not usable"},
    {0x6985, "Conditions of use not satisfied"},
    {0x6986, "Command not allowed (no current EF)"},
    {0x6987, "Expected SM data object missing"},
    {0x6988, "Incorrect SM data object"},
    {0x6989, "Wrong life phase"},
    {0x6990, "Wrong CC in SM packet"},
    {0x6991, "File is corrupted"},
    {0x6992, "Access rule has already defined"},
    {0x6993, "Key must be derived"},
    {0x6994, "Using the key for this purpose is forbidden"},
    {0x6995, "The cryptographic operation was interrupted"},
    {0x6996, "Wrong DS"},
    {0x6997, "SM is required"},
    {0x6998, "SM settings can not be changed by SM command"},
    {0x6999, "Key not found"},
    {0x699A, "CRT not found"},
    {0x699B, "Wrong crypto algorithm"},
    {0x699C, "Incorrect alignment of SM data"},
    {0x699D, "Key is not loaded"},
    {0x699E, "Invalid access rule"},
    {0x69A1, "Partition is already busy"},
    {0x69A2, "Partitions intersect"},
    {0x69A3, "Vector is busy or blocked"},
    {0x69A4, "Command list is full"},
    {0x69A5, "Handler address out of initialized part of the partition"},
    {0x69A6, "Card is not formated"},
    {0x69A7, "Card has not enough EEPROM"},
    {0x69A8, "Vector number out of range"},
    {0x69A9, "Command number out of range"},
    {0x6A00, "Wrong parameters in P1-P2"},
    {0x6A80, "Incorrect parameters in the command data field"},
    {0x6A81, "Function not supported"},
    {0x6A82, "File or application not found"},
    {0x6A83, "Record not found"},
    {0x6A84, "Not enough memory space in the file"},
    {0x6A85, "Nc inconsistent with TLV structure"},
    {0x6A86, "Incorrect parameters P1-P2"},
    {0x6A87, "Nc inconsistent with P1-P2"},
    {0x6A88, "Referenced data not found"},
    {0x6A89, "File already exists"},
    {0x6A8A, "DF name already exists"},
    {0x6A91, "Wrong settings of security environment"},
    {0x6A92, "Wrong parameters of cryptographic operations"},
    {0x6A93, "Wrong length of challenge or random value"},
    {0x6A94, "Wrong sanction number"},
    {0x6A95, "Wrong key purpose or key purpose incompatible with key algorithm"},
    {0x6B00, "Wrong parameters in P1-P2"},
    {0x6D00, "Instruction code not supported"},
    {0x6E00, "Class not supported"},
    {0x9100, "Low level error"},
    {0x9101, "Data receiving timeout"},
    {0x9102, "Invalid address in EEPROM"},
    {0x9103, "Transaction buffer is overfilled"},
    {0x9104, "Not enough memory"},
    {0x9105, "An attempt to release non-allocated memory"},
    {0x9106, "'Commit' without opening a transaction"},
    {0x9108, "File system is full"},
    {0x9109, "OTP is corrupted"},
    {0x910A, "EEPROM is corrupted"},
    {0x910B, "Environment error"},
    {0x9110, "Arithmetic overflow"},
    {0x9120, "Cryptographic algorithm not defined"},
    {0x9121, "Wrong cryptographic algorithm parameter"},
    {0x9122, "Operation is inapplicable for this type of cryptographic algorithm"},
    {0x9123, "Cryptographic mode is undefined"},
    {0x9124, "Incorrect input data size for cryptographic function"},
    {0x9125, "Insufficient output data size for cryptographic function"},
    {0x9126, "Cryptographic error"},
    {0x9127, "Cryptographic data tag is undefined"},
    {0x9128, "Invalid cryptographic context"},
    {0x9129, "Cryptographic context buffer overflow"},
    {0x912A, "Cryptographic data buffer overflow"},
    {0x912B, "Wrong cryptographic operation direction"},
    {0x912C, "Reflection attack during cryptographic session key generation"},
    {0x912D, "Invalid default cryptographic parameters ID"},
    {0x912E, "Cryptographic RNG error"},
    {0x912F, "Cryptographic padding error"},
    {0x9200, "Non-maskable interrupt"},
    {0x9300, "Assert"},
    {0x9400, "Semafor violation"},
    {0x9500, "Function is not supported (probably on this platform)"},
};

namespace {

// SW1 63 with Cx: a warning whose low half of SW2 is a retry counter.
constexpr uint16_t kCounterWarning = 0x63C0;
// Clears only the low half of SW2: 63C5 becomes 63C0 and matches, while 6381 becomes 6380 and goes
// on to the table.
constexpr uint16_t kCounterWarningMask = 0xFFF0;
// Keeps the part that the mask above clears: 63C5 gives 5.
constexpr uint16_t kCounterBits = 0x000F;
// A row with SW2 00 stands for its whole SW1 class.
constexpr uint16_t kSw1Bits = 0xFF00;

// Looks for an exact match only; falling back to the SW1 class is left to StatusWordText, which
// calls this a second time with SW2 cleared. The returned text is a string literal from the table,
// so it stays valid for the whole run and must not be freed.
const char* FindRow(uint32_t statusWord) {
    // A plain scan from the first row, so the lookup itself does not depend on the table being
    // sorted. It does depend on unique status words: of two equal rows, the later one would never
    // be shown.
    for (const StatusWordRow& row : StatusWordTable) {
        if (row.statusWord == statusWord) {
            return row.text;
        }
    }
    // Null means that no row matches. Callers must test for it before building a std::string,
    // which cannot be made from a null pointer.
    return nullptr;
}

}  // namespace

// Goes from the most specific meaning to the most general: fixed meanings first, then the retry
// counter, the exact row, the class row and a last default. Every status word therefore gets some
// text, and a trace can print the result without checking it.
std::string StatusWordText(uint16_t statusWord) {
    const uint8_t sw1 = cardio::Sw1(statusWord);
    // Compares the whole word, since success has no class of its own here: 9001 fails this test,
    // finds neither a 9001 nor a 9000 row, and ends as "Unknown status".
    if (statusWord == cardio::kSwSuccess) {
        return "Command Ok";
    }
    // SW2 carries a count in these words, so SW1 alone decides and the table needs no 61xx rows.
    // The text names SW2 without inserting its value: 6110 and 6120 read the same.
    if (sw1 == cardio::kSw1MoreData) {
        return "SW2 bytes of data ready for upload";
    }
    // Handled like 61xx: SW2 holds the length to repeat the command with, so any 6Cxx word gets
    // this one text.
    if (sw1 == cardio::kSw1WrongLength) {
        return "Repeat the command with P3 = SW2";
    }
    // The retry counter lives in the low half of SW2, so these words never reach the 6300 row.
    if ((statusWord & kCounterWarningMask) == kCounterWarning) {
        // The value runs from 0 to 15 and is printed in decimal: 63C0 gives "Last counter is 0"
        // and 63CA gives "Last counter is 10".
        return "Last counter is " + std::to_string(statusWord & kCounterBits);
    }
    // The exact row has to be tried before the class row, or 6982 would read "Command not allowed"
    // in place of "Security status not satisfied".
    if (const char* text = FindRow(statusWord)) {
        return text;
    }
    // Clearing SW2 turns an unlisted word into its class: 69FF becomes 6900 and reads "Command not
    // allowed". A word already ending in 00 is just looked up again with the same result.
    if (const char* text = FindRow(statusWord & kSw1Bits)) {
        return text;
    }
    // Reached when the class has no row either, as with 6F00.
    return "Unknown status";
}
