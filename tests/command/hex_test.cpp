/*
 * Checks the conversion of hexadecimal text to bytes with one table of accepted and refused texts.
 * An entry with bytes must convert to exactly those; one without must raise the int -1.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "command/command.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// The NUL ends the text: what follows it is never looked at.
const char kEmbeddedNul[] = "3F\0zz";

struct HexCase {
    const char* text;
    std::optional<Bytes> bytes;  // none: refused with -1
};

// White space is skipped even between the two digits of a byte, so "0 6" gives 06. An odd number
// of digits is refused, as is any other character, including a 0x prefix. Empty or blank text is
// valid and gives no bytes, unlike a null pointer.
const HexCase kHexCases[] = {
    {"", Bytes{}},
    {"   ", Bytes{}},
    {"3F00", Bytes{0x3F, 0x00}},
    {"3f00", Bytes{0x3F, 0x00}},
    {"aBcD eF", Bytes{0xAB, 0xCD, 0xEF}},
    {"80 FE 0600", Bytes{0x80, 0xFE, 0x06, 0x00}},
    {"00 B2 0800", Bytes{0x00, 0xB2, 0x08, 0x00}},
    {"0 6", Bytes{0x06}},
    {"\t3F\n00 ", Bytes{0x3F, 0x00}},
    {"\v\f\r1\r\n2\t", Bytes{0x12}},
    {"5379735F70726F66696C65", Bytes{'S', 'y', 's', '_', 'p', 'r', 'o', 'f', 'i', 'l', 'e'}},
    {"FF 80 7f", Bytes{0xFF, 0x80, 0x7F}},
    {kEmbeddedNul, Bytes{0x3F}},
    {"3F0", std::nullopt},
    {"3", std::nullopt},
    {"0 ", std::nullopt},
    {"0x3F", std::nullopt},
    {"3F,00", std::nullopt},
    {"3F-00", std::nullopt},
    {"+3F", std::nullopt},
    {"3G", std::nullopt},
    {"3F 00 g", std::nullopt},
    {"\x80"
     "0",
     std::nullopt},
    {"3F\xff", std::nullopt},
    {"3F\xa0"
     "00",
     std::nullopt},  // no-break space is white space in some locales, not here
    {nullptr, std::nullopt},
};

TEST(HexToBytesTest, AcceptsHexadecimalTextAndRefusesEverythingElse) {
    for (const HexCase& hexCase : kHexCases) {
        // A std::string must not be built from a null pointer, so that case gets a label of its
        // own.
        const std::string shown = hexCase.text == nullptr ? "(null)" : hexCase.text;
        if (hexCase.bytes) {
            ByteString result;
            ASSERT_NO_THROW(result = HexToBytes(hexCase.text)) << "text: " << shown;
            // Compared as vectors, so a wrong length fails as well as a wrong byte.
            EXPECT_EQ(Bytes(result.data(), result.data() + result.size()), *hexCase.bytes)
                << "text: " << shown;
        } else {
            try {
                HexToBytes(hexCase.text);
                ADD_FAILURE() << "accepted: " << shown;
            } catch (int value) {
                EXPECT_EQ(value, -1) << "text: " << shown;
            }
        }
    }
}

}  // namespace
