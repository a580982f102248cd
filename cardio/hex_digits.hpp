// Bytes as upper-case hexadecimal digits: the one way the program writes them, in the
// library's dumps, the exchange trace and the result lines.
#pragma once

#include <cstdint>

namespace cardio {

inline constexpr char kHexDigits[] = "0123456789ABCDEF";

constexpr char HighHexDigit(uint8_t byte) {
    return kHexDigits[byte >> 4];
}
constexpr char LowHexDigit(uint8_t byte) {
    return kHexDigits[byte & 0x0F];
}

}  // namespace cardio
