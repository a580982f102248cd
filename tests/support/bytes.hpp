// Bytes and codes as tests write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

using Bytes = std::vector<uint8_t>;

// Hex text such as "00 A4 04 0C" to bytes: pairs of hexadecimal digits, white space (blank,
// tab, line feed, vertical tab, form feed, carriage return) anywhere; none when the text holds
// anything else or an odd number of digits.
std::optional<Bytes> ParseHex(std::string_view text);
// The same for texts a test writes itself: throws std::invalid_argument on a bad text, so that
// a typing error in a test cannot pass unnoticed.
Bytes Hex(std::string_view text);
// Bytes as upper-case hex pairs separated by blanks: "00 A4 04 0C".
std::string ToHex(const Bytes& bytes);

// A text as a C literal would show it: line feeds as \n, other control and non-ASCII bytes
// (the Windows-1251 texts) as \xNN, quotes and backslashes escaped.
std::string Escaped(std::string_view text);

// A PC/SC code as the library's 32-bit results carry it (pcsc-lite keeps codes in a 64-bit
// long, where 0x8010001F is positive).
inline int32_t Code(long code) {
    return static_cast<int32_t>(static_cast<uint32_t>(code));
}

}  // namespace support
