// HexToBytes on arbitrary bytes: it must return the bytes of the digit pairs or raise -1,
// exactly as a plain filter over the text decides.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "command/command.hpp"
#include "harness/harness.hpp"

namespace {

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

// White space may stand anywhere, so the text is valid exactly when what remains without it is
// an even number of hexadecimal digits.
std::optional<std::string> Reference(const char* text) {
    std::string digits;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == ' ' || (*c >= '\t' && *c <= '\r')) {
            continue;
        }
        if (DigitValue(*c) < 0) {
            return std::nullopt;
        }
        digits += *c;
    }
    if (digits.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string bytes;
    for (size_t i = 0; i < digits.size(); i += 2) {
        bytes += static_cast<char>(DigitValue(digits[i]) * 16 + DigitValue(digits[i + 1]));
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::string> expected = Reference(text.c_str());
    try {
        const ByteString result = HexToBytes(text.c_str());
        const std::string bytes(reinterpret_cast<const char*>(result.data()), result.size());
        if (!expected || bytes != *expected) {
            std::abort();
        }
    } catch (int value) {
        if (value != -1 || expected) {
            std::abort();
        }
    }
    return 0;
}
