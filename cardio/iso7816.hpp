// Numbers of ISO/IEC 7816 that the library and the command layer both use.
#pragma once

#include <cstdint>

namespace cardio {

// The longest ATR that ISO/IEC 7816-3 allows.
inline constexpr uint32_t kMaxAtrLength = 33;

}  // namespace cardio
