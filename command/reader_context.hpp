// The reader state that the run harness fills before a script runs and that the command layer
// works on: two reader slots, the current one, and the protocols the last connection asked for.
#pragma once

#include <cstdint>

#include "cardio/cardio.h"

// A PC/SC reader name of at most 255 bytes and its terminator.
inline constexpr unsigned kReaderNameSize = 256;

struct ReaderSlot {
    char name[kReaderNameSize];
    CIOSession* session;
};

struct ReaderState {
    ReaderSlot slots[2];
    ReaderSlot* current;
    int32_t requestedProtocols;
};

// The one process-wide reader state.
extern ReaderState ReaderContext;

// The current slot's session, or none when no slot is current (which the library refuses like
// any other unusable session).
CIOSession* CurrentSession();
