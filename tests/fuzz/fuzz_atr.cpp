// CheckAtr on arbitrary ATR bytes: it must return, print at most one message, and fail exactly
// when it printed one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "command/command.hpp"
#include "harness/harness.hpp"
#include "output/output.hpp"

namespace {

int messages = 0;

int32_t CountingSink(uint32_t, const char*, uint32_t, uint32_t) {
    ++messages;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SetMessageSink(CountingSink, 1);
    std::strcpy(ReaderContext.slots[0].name, "Fuzz Reader");
    ReaderContext.current = &ReaderContext.slots[0];
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    messages = 0;
    const bool passed = CheckAtr(ByteString(data, size));
    if (messages > 1 || passed != (messages == 0)) {
        std::abort();
    }
    return 0;
}
