// How the exported functions report a failure after which a session cannot go on: raised as
// the C++ exception of its kind (CIO_ERRORS_RAISE, the initial mode), or returned as the
// function's failure result (CIO_ERRORS_RETURN), for callers that cannot catch C++ exceptions.
// In both modes the calling thread keeps the code for CIOGetLastError.
#pragma once

#include <cstdint>

#include "cardio/cardio.h"

namespace cardio {

bool RaiseMode();
// The calling thread's code for CIOGetLastError.
void SetCallerError(int32_t code);
// Inside a handler: the code of the exception being handled (the `int` as it is, the `long` of a
// refused follow-up as CIO_E_UNEXPECTED, a memory shortage as CIO_E_NO_MEMORY, anything else -1).
int32_t HandledFailureCode();

// Runs the body of an exported function that may raise. Its result's code (`codeOf(result)`)
// becomes the caller's error; a failure's code too, and then the failure leaves as it is (raise
// mode) or `failedResult(code)` is returned in its place (return mode).
template <typename Body, typename CodeOf, typename FailedResult>
auto Reported(Body body, CodeOf codeOf, FailedResult failedResult) -> decltype(body()) {
    try {
        auto result = body();
        SetCallerError(codeOf(result));
        return result;
    } catch (...) {
        const int32_t code = HandledFailureCode();
        SetCallerError(code);
        if (RaiseMode()) {
            throw;
        }
        return failedResult(code);
    }
}

// For the functions whose result is their code (0, -1 or the PC/SC code), -1 after a failure.
template <typename Body>
int32_t ReportedResult(Body body) {
    return Reported(
        body, [](int32_t result) { return result; }, [](int32_t) { return int32_t{-1}; });
}

}  // namespace cardio
