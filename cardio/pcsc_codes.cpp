#include "cardio/pcsc_codes.hpp"

#include <cstdio>

namespace cardio {

namespace {

// "0x", eight digits and the terminator.
constexpr size_t kHexSize = 11;

}  // namespace

std::string PcscCodeHex(uint32_t value) {
    char text[kHexSize];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

std::string PcscReason(uint32_t value) {
    const PcscCode* row = FindPcscCode(value);
    if (row == nullptr) {
        return PcscCodeHex(value) + " unknown PC/SC code";
    }
    return std::string(row->name) + " (" + PcscCodeHex(value) + ") " + row->text;
}

}  // namespace cardio
