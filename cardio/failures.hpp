// The values that failures throw. By the program's convention a failure travels as a plain
// integer, which the guards catch without looking at it; the message that explains it is
// issued before it is thrown. The names say who throws what; the types are part of the
// interface (cardio.h says which the library raises).
#pragma once

#include <cstdint>

#include "cardio/cardio.h"

namespace failure {

// A failure with no value of its own: of the harness, of a command's text or data, of opening
// the reader, of a transaction; from the library, a command too long for T=0.
inline constexpr int kFailed = -1;

// A command header of more than seven bytes.
inline constexpr int kHeaderTooLong = 0;

// A status word that the command did not expect.
constexpr int UnexpectedStatus(uint16_t statusWord) {
    return statusWord;
}

// The library's code for a command it did not send.
constexpr int NotSent(int32_t result) {
    return result;
}

// The PC/SC code of a call that the library cannot go on after.
constexpr int PcscCode(int32_t code) {
    return code;
}

// A T=0 follow-up that the card refused: SCARD_E_UNEXPECTED as a `long`, in the system's own
// width (positive in pcsc-lite's 64-bit long), so that it equals that constant.
inline constexpr long kFollowUpRefused = static_cast<long>(CIO_E_UNEXPECTED);

// The fallback log that cannot be opened.
inline constexpr long kNoFallbackLog = 2;

}  // namespace failure
