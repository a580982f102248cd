// The one layer between the library and the system's PC/SC: pcsc-lite on Linux
// (platform_pcsclite.cpp), WinSCard on Windows (platform_winscard.cpp), and what both do alike
// (platform_common.cpp). pcsc-lite's DWORD and LONG are 64 bits wide on Linux, the library's
// values are 32-bit: the conversions happen here and nowhere else, and results come back as the
// 32-bit PC/SC codes (0x8010001F, ...).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cardio/cardio.h"

#if defined(_WIN32)

namespace cardio::platform {

// WinSCard's SCARDCONTEXT and SCARDHANDLE (ULONG_PTR), without <windows.h> in every source.
using Context = std::uintptr_t;
using Card = std::uintptr_t;

// SCARD_SCOPE_USER of both systems.
inline constexpr uint32_t kScopeUser = 0;

// Waiting for a card: reader states of GetStatusChange and its endless timeout, the same
// numbers as pcsc-lite's.
inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;
inline constexpr uint32_t kStateUnaware = 0x0000;
inline constexpr uint32_t kStateIgnore = 0x0001;
inline constexpr uint32_t kStateChanged = 0x0002;
inline constexpr uint32_t kStateUnknown = 0x0004;
inline constexpr uint32_t kStateUnavailable = 0x0008;
inline constexpr uint32_t kStateEmpty = 0x0010;
inline constexpr uint32_t kStatePresent = 0x0020;
inline constexpr uint32_t kStateExclusive = 0x0080;
inline constexpr uint32_t kStateMute = 0x0200;
inline constexpr int32_t kNoReadersAvailable =
    static_cast<int32_t>(0x8010002Eu);  // SCARD_E_NO_READERS_AVAILABLE

}  // namespace cardio::platform

#else

#include <PCSC/winscard.h>

namespace cardio::platform {

using Context = SCARDCONTEXT;
using Card = SCARDHANDLE;

inline constexpr uint32_t kScopeUser = SCARD_SCOPE_USER;

// Waiting for a card: reader states of GetStatusChange and its endless timeout.
inline constexpr uint32_t kInfinite = INFINITE;
inline constexpr uint32_t kStateUnaware = SCARD_STATE_UNAWARE;
inline constexpr uint32_t kStateIgnore = SCARD_STATE_IGNORE;
inline constexpr uint32_t kStateChanged = SCARD_STATE_CHANGED;
inline constexpr uint32_t kStateUnknown = SCARD_STATE_UNKNOWN;
inline constexpr uint32_t kStateUnavailable = SCARD_STATE_UNAVAILABLE;
inline constexpr uint32_t kStateEmpty = SCARD_STATE_EMPTY;
inline constexpr uint32_t kStatePresent = SCARD_STATE_PRESENT;
inline constexpr uint32_t kStateExclusive = SCARD_STATE_EXCLUSIVE;
inline constexpr uint32_t kStateMute = SCARD_STATE_MUTE;
inline constexpr int32_t kNoReadersAvailable =
    static_cast<int32_t>(0x8010002Eu);  // SCARD_E_NO_READERS_AVAILABLE

}  // namespace cardio::platform

#endif

namespace cardio::platform {

// SCARD_S_SUCCESS and SCARD_E_INSUFFICIENT_BUFFER of both systems.
inline constexpr int32_t kSuccess = 0;
inline constexpr int32_t kInsufficientBuffer = static_cast<int32_t>(0x80100008u);
// What a wait for a card meets, the same codes on both systems.
inline constexpr int32_t kCancelled = static_cast<int32_t>(0x80100002u);      // SCARD_E_CANCELLED
inline constexpr int32_t kInvalidHandle = static_cast<int32_t>(0x80100003u);  // after a restart
inline constexpr int32_t kUnknownReader = static_cast<int32_t>(0x80100009u);
inline constexpr int32_t kTimeout = static_cast<int32_t>(0x8010000Au);
inline constexpr int32_t kNoService = static_cast<int32_t>(0x8010001Du);
inline constexpr int32_t kServiceStopped = static_cast<int32_t>(0x8010001Eu);
// What pcsc-lite's client answers a read whose service went away in the middle of a call.
inline constexpr int32_t kCommError = static_cast<int32_t>(0x80100013u);  // SCARD_F_COMM_ERROR
// What a read meets that passes while the card stays in (readers.hpp, PassingFailureOf).
inline constexpr int32_t kSharingViolation = static_cast<int32_t>(0x8010000Bu);
inline constexpr int32_t kNotReady = static_cast<int32_t>(0x80100010u);
inline constexpr int32_t kUnresponsiveCard = static_cast<int32_t>(0x80100066u);
inline constexpr int32_t kUnpoweredCard = static_cast<int32_t>(0x80100067u);
inline constexpr int32_t kRemovedCard = static_cast<int32_t>(0x80100069u);
// What a wait on more states than the service takes is answered: pcsc-lite 1.9.9 says
// SCARD_E_INVALID_PARAMETER, others SCARD_E_INVALID_VALUE.
inline constexpr int32_t kInvalidParameter = static_cast<int32_t>(0x80100004u);
inline constexpr int32_t kInvalidValue = static_cast<int32_t>(0x80100011u);
inline constexpr int32_t kReaderUnavailable = static_cast<int32_t>(0x80100017u);
inline constexpr int32_t kResetCard = static_cast<int32_t>(0x80100068u);  // SCARD_W_RESET_CARD

// The upper half of a reader's state: PC/SC's count of the cards put in and taken out (for the
// PnP reader below, the count of readers); the lower half: the state bits.
inline constexpr int kEventCountShift = 16;
inline constexpr uint32_t kStateBits = 0xFFFFu;
// The reader whose state changes when a reader is plugged in or unplugged.
inline constexpr char kPnpReader[] = "\\\\?PnP?\\Notification";

// One reader's record of GetStatusChanges: `eventState` in: passed on; out: the state now.
struct ReaderRecord {
    const char* reader;
    uint32_t currentState;
    uint32_t eventState;
};

int32_t EstablishContext(uint32_t scope, Context* context);
int32_t ReleaseContext(Context context);
// Two-call pattern: a null `readers` asks for the length only.
int32_t ListReaders(Context context, char* readers, uint32_t* length);

// How many times the reader list is asked for while it keeps growing.
inline constexpr int kReaderListAttempts = 3;

// The reader list by the two-call pattern: its length, then the list into the buffer that
// `buffer(length)` gives for that length. A reader that came between the two calls makes the
// second one answer kInsufficientBuffer: then both are made again, with the new length, at
// most kReaderListAttempts times in all. `length` ends as the length of the last buffer.
template <typename Buffer>
int32_t FetchReaderList(Context context, uint32_t& length, Buffer buffer) {
    int32_t result = kInsufficientBuffer;
    for (int attempt = 0; attempt < kReaderListAttempts && result == kInsufficientBuffer;
         ++attempt) {
        length = 0;
        result = ListReaders(context, nullptr, &length);
        if (result != kSuccess) {
            return result;
        }
        uint32_t copied = length;
        result = ListReaders(context, buffer(length), &copied);
    }
    return result;
}
int32_t Connect(Context context, const char* reader, uint32_t shareMode, uint32_t protocols,
                Card* card, uint32_t* activeProtocol);
int32_t Reconnect(Card card, uint32_t shareMode, uint32_t protocols, uint32_t initialisation,
                  uint32_t* activeProtocol);
int32_t Disconnect(Card card, uint32_t disposition);
// Some Linux reader drivers do not support the ATR and interface-status attributes, which the
// Windows resource manager answers for every reader; for those two the answer then comes from
// SCardStatus, so callers see the same behaviour on every reader.
int32_t GetAttrib(Card card, uint32_t attribute, uint8_t* buffer, uint32_t* length);
// One reader-state record; `eventState` is in/out.
int32_t GetStatusChange(Context context, uint32_t timeoutMs, const char* reader,
                        uint32_t currentState, uint32_t* eventState);
// Several readers at once: returns when one of them differs from its currentState, or after
// the timeout. The records' event states are given only after a wait that worked.
int32_t GetStatusChanges(Context context, uint32_t timeoutMs, ReaderRecord* records,
                         uint32_t count);
int32_t BeginTransaction(Card card);
int32_t EndTransaction(Card card, uint32_t disposition);
// `protocol` 1 (T=0) or 2 (T=1) chooses the protocol control record. `answerLength` in: the
// capacity; out: the bytes received, never more than the capacity, and 0 after a failure.
int32_t Transmit(Card card, uint32_t protocol, const uint8_t* command, uint32_t commandLength,
                 uint8_t* answer, uint32_t* answerLength);
// The resource manager's text for a code; never null.
const char* ErrorText(int32_t code);

// The default sink's write of one piece of text to standard output; the bytes written, or a
// negative value. On Windows each piece is written at once, whole (WriteFile on the standard
// output handle): the library's C runtime buffers its own stdout, which a program on another
// runtime (UCRT) does not share, so buffered lines came out after the program's own.
int32_t WriteStandardOutput(const char* text);
// The bytes that the C runtime's text mode made of the text on Windows, which the default sink
// keeps now that it writes the handle itself: each LF as CR LF (a CR before it stays too).
std::string WithTextModeLineEnds(std::string_view text);

// Ends a wait in GetStatusChange from another thread (it then returns SCARD_E_CANCELLED).
int32_t Cancel(Context context);

}  // namespace cardio::platform
