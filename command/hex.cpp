// Hexadecimal text to bytes and bytes to hexadecimal text.
#include "cardio/failures.hpp"
#include "cardio/hex_digits.hpp"
#include "command/command.hpp"

namespace {

// Classified by hand: <cctype> follows the locale, and a script's text must mean the same
// bytes whatever the user's locale is.
bool IsWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The digit's value, or -1 when the character is not a hexadecimal digit.
int HexDigitValue(char c) {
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

const char* SkipWhiteSpace(const char* position) {
    while (IsWhiteSpace(*position)) {
        ++position;
    }
    return position;
}

}  // namespace

ByteString HexToBytes(const char* text) {
    // No text is refused like bad text, rather than read through a null pointer.
    if (text == nullptr) {
        throw failure::kFailed;
    }
    ByteString result;
    const char* position = text;
    while (*position != '\0') {
        position = SkipWhiteSpace(position);
        const int high = HexDigitValue(*position);
        if (high < 0) {
            if (*position == '\0') {
                break;
            }
            throw failure::kFailed;
        }
        position = SkipWhiteSpace(position + 1);
        const int low = HexDigitValue(*position);
        if (low < 0) {
            throw failure::kFailed;
        }
        result.push_back(static_cast<uint8_t>(high * 16 + low));
        ++position;
    }
    return result;
}

std::string HexDigits(const ByteString& bytes, std::string_view after) {
    std::string text;
    text.reserve(bytes.size() * (2 + after.size()));
    for (size_t i = 0; i < bytes.size(); ++i) {
        text += cardio::HighHexDigit(bytes[i]);
        text += cardio::LowHexDigit(bytes[i]);
        text += after;
    }
    return text;
}

std::string HexDump(const ByteString& bytes) {
    return HexDigits(bytes, " ");
}
