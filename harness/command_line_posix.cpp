// The command line's text on Linux: its entries are the bytes the user gave, UTF-8 in a UTF-8
// session, as the texts that want UTF-8 take them.
#include "harness/platform.hpp"

std::string CommandLineEntryInUtf8(int count, const char* const* vector, int index) {
    if (vector == nullptr || index < 0 || index >= count || vector[index] == nullptr) {
        return {};
    }
    return vector[index];
}
