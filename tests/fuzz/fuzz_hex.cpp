// HexToBytes on arbitrary bytes: it must return the bytes of the digit pairs or raise -1,
// exactly as a plain filter over the text decides.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "command/command.hpp"
#include "tests/support/bytes.hpp"

namespace {

// The plain filter: white space may stand anywhere, so the text is valid exactly when what
// remains without it is an even number of hexadecimal digits. It stops at the first NUL, as
// the conversion does.
std::optional<std::string> Reference(const char* text) {
    const std::optional<support::Bytes> bytes = support::ParseHex(text);
    if (!bytes) {
        return std::nullopt;
    }
    return std::string(bytes->begin(), bytes->end());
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
