/*
 * Maps Windows-1251 bytes to Unicode and back through three ranges: ASCII as it is, a table for
 * the middle, a fixed offset for the letters. Decoding turns each byte into a code point and
 * appends that as UTF-8; encoding takes a single code point and searches the same table backwards.
 * The only shared data is constant, so calls do not depend on each other.
 */
#include "output/windows1251.hpp"

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace {

// The code points of bytes 0x80 to 0xBF; from 0xC0 on the code page is the Cyrillic alphabet in
// Unicode's order.
constexpr uint8_t kFirstUpperHalf = 0x80;
constexpr uint8_t kFirstCyrillicLetter = 0xC0;
constexpr char32_t kCyrillicCapitalA = 0x0410;
constexpr char32_t kReplacement = 0xFFFD;

// Indexed by the byte minus 0x80, so the order and the 64 entries must stay: byte 0xB9 reads entry
// 0x39, U+2116.
constexpr char32_t kUpperHalf[kFirstCyrillicLetter - kFirstUpperHalf] = {
    0x0402,       0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x20AC,       0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 0x88
    0x0452,       0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    kReplacement, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 0x98
    0x00A0,       0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // 0xA0
    0x0401,       0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // 0xA8
    0x00B0,       0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // 0xB0
    0x0451,       0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // 0xB8
};

// UTF-8's lead bytes and the ranges each length covers; every code point here is below 0x10000.
constexpr char32_t kLastOneByte = 0x7F;
constexpr char32_t kLastTwoBytes = 0x7FF;
constexpr unsigned kTwoByteLead = 0xC0;
constexpr unsigned kThreeByteLead = 0xE0;
constexpr unsigned kContinuation = 0x80;
constexpr unsigned kSixBits = 0x3F;
constexpr unsigned kBitsPerContinuation = 6;

char32_t CodePoint(uint8_t byte) {
    if (byte < kFirstUpperHalf) {
        return byte;
    }
    if (byte < kFirstCyrillicLetter) {
        return kUpperHalf[byte - kFirstUpperHalf];
    }
    // Byte 0xE6 gives 0x0410 + 0x26 = U+0436; the last byte, 0xFF, gives U+044F.
    return kCyrillicCapitalA + (byte - kFirstCyrillicLetter);
}

void AppendUtf8(std::string& out, char32_t point) {
    const auto bits = static_cast<unsigned>(point);
    if (point <= kLastOneByte) {
        out += static_cast<char>(bits);
    } else if (point <= kLastTwoBytes) {
        // U+0416 becomes D0 96: the upper five bits go in the lead byte, the lower six in the
        // next.
        out += static_cast<char>(kTwoByteLead | (bits >> kBitsPerContinuation));
        out += static_cast<char>(kContinuation | (bits & kSixBits));
    } else {
        // U+2116 becomes E2 84 96. A point above U+FFFF would overflow the lead byte.
        out += static_cast<char>(kThreeByteLead | (bits >> (2 * kBitsPerContinuation)));
        out += static_cast<char>(kContinuation | ((bits >> kBitsPerContinuation) & kSixBits));
        out += static_cast<char>(kContinuation | (bits & kSixBits));
    }
}

}  // namespace

std::string Windows1251ToUtf8(std::string_view text) {
    std::string out;
    // A lower bound only: a byte beyond ASCII grows to two or three.
    out.reserve(text.size());
    for (const char c : text) {
        AppendUtf8(out, CodePoint(static_cast<uint8_t>(c)));
    }
    return out;
}

char Windows1251FromCodePoint(char32_t point, char absent) {
    if (point < kFirstUpperHalf) {
        return static_cast<char>(point);
    }
    // Covers U+0410 to U+044F; U+0401 and U+0451 lie outside and are found in the table.
    if (point >= kCyrillicCapitalA && point < kCyrillicCapitalA + (0x100 - kFirstCyrillicLetter)) {
        return static_cast<char>(kFirstCyrillicLetter + (point - kCyrillicCapitalA));
    }
    for (size_t i = 0; i < std::size(kUpperHalf); ++i) {
        // U+FFFD fills the slot of 0x98, so without the second test it would come back as that
        // byte instead of `absent`.
        if (kUpperHalf[i] == point && point != kReplacement) {
            return static_cast<char>(kFirstUpperHalf + i);
        }
    }
    return absent;
}
