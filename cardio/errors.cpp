/*
 * Keeps the process-wide error mode and a per-thread last code, and maps a caught exception to
 * such a code by its type.
 */
#include "cardio/errors.hpp"

#include <atomic>
#include <new>

#include "cardio/failures.hpp"

namespace cardio {

namespace {

// Process-wide: one caller chooses for the whole program, whichever thread calls.
std::atomic<int32_t> g_errorMode{CIO_ERRORS_RAISE};
thread_local int32_t t_callerError = 0;

}  // namespace

bool RaiseMode() {
    return g_errorMode.load(std::memory_order_relaxed) == CIO_ERRORS_RAISE;
}

void SetCallerError(int32_t code) {
    t_callerError = code;
}

int32_t HandledFailureCode() {
    try {
        // Needs an exception in flight: with none being handled, a bare throw calls
        // std::terminate.
        throw;
    } catch (int code) {
        return code;
    } catch (long) {
        // Negative as int32_t: 0x8010001F becomes -2146435041.
        return static_cast<int32_t>(CIO_E_UNEXPECTED);
    } catch (const std::bad_alloc&) {
        return static_cast<int32_t>(CIO_E_NO_MEMORY);
    } catch (...) {
        return failure::kFailed;
    }
}

}  // namespace cardio

extern "C" {

int32_t CIOSetErrorMode(int32_t mode) {
    if (mode != CIO_ERRORS_RAISE && mode != CIO_ERRORS_RETURN) {
        return failure::kFailed;
    }
    // Swaps in one atomic step, so concurrent callers each get the mode they replaced.
    return cardio::g_errorMode.exchange(mode);
}

int32_t CIOGetLastError(void) {
    return cardio::t_callerError;
}

}  // extern "C"
