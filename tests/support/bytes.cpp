/*
 * Converts between bytes and the text forms that tests read and write. ParseHex does all the
 * decoding and reports bad text through an empty optional; Hex wraps it and throws instead. ToHex
 * goes the other way, and its output parses back to the same bytes.
 */
#include "tests/support/bytes.hpp"

#include <cstdio>
#include <stdexcept>

namespace support {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

int DigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::optional<Bytes> ParseHex(std::string_view text) {
    Bytes bytes;
    // First digit of an unfinished pair, or -1 between pairs. Blanks leave it alone, so "0 0A 4"
    // gives 00 A4.
    int high = -1;
    for (const char c : text) {
        if (IsBlank(c)) {
            continue;
        }
        const int digit = DigitValue(c);
        if (digit < 0) {
            return std::nullopt;
        }
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    // An odd digit is left over, as in "00 A". Empty text passes and gives zero bytes.
    if (high >= 0) {
        return std::nullopt;
    }
    return bytes;
}

Bytes Hex(std::string_view text) {
    std::optional<Bytes> bytes = ParseHex(text);
    if (!bytes) {
        throw std::invalid_argument("Hex: not pairs of hex digits: \"" + std::string(text) + "\"");
    }
    return *bytes;
}

std::string ToHex(const Bytes& bytes) {
    std::string text;
    // Blank, two digits and the terminating null fill this exactly.
    char piece[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(piece, sizeof piece, i == 0 ? "%02X" : " %02X", bytes[i]);
        text += piece;
    }
    return text;
}

std::string Escaped(std::string_view text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string escaped;
    for (const char c : text) {
        // Plain char may be signed; unsigned keeps the shift below within kDigits, so 0xE0 becomes
        // \xe0.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            escaped += "\\n";
        } else if (c == '"' || c == '\\') {
            escaped += '\\';
            escaped += c;
        } else if (byte < 0x20 || byte >= 0x7F) {
            escaped += "\\x";
            escaped += kDigits[byte >> 4];
            escaped += kDigits[byte & 0x0F];
        } else {
            escaped += c;
        }
    }
    return escaped;
}

}  // namespace support
