// Logging of the card I/O library: every line it has to say goes through the registered sink
// and is kept as the last message of the session it concerns (or of the library).
#pragma once

#include <cstddef>
#include <cstdint>

#include "cardio/cardio.h"
#include "cardio/discarding_sink.hpp"

namespace cardio {

inline constexpr uint32_t kMessageSize = 1024;

// The library's lines. "\xce\xf8\xe8\xe1\xea\xe0" is "Ошибка" in Windows-1251.
namespace msg {
inline constexpr char kEstablishContext[] =
    "\xce\xf8\xe8\xe1\xea\xe0 SCardEstablishContext: %08X %s\n";
inline constexpr char kConnect[] = "\xce\xf8\xe8\xe1\xea\xe0 SCardConnect: %08X %s\n";
inline constexpr char kGetAttrib[] = "\xce\xf8\xe8\xe1\xea\xe0 SCardGetAttrib: %08X %s\n";
inline constexpr char kReconnect[] = "\xce\xf8\xe8\xe1\xea\xe0 SCardReconnect: %08X %s\n";
inline constexpr char kDisconnect[] = "\xce\xf8\xe8\xe1\xea\xe0 SCardDisconnect: %08X %s\n";
inline constexpr char kReleaseContext[] = "\xce\xf8\xe8\xe1\xea\xe0 SCardReleaseContext: %08X %s\n";
inline constexpr char kListReaders[] = "\xce\xf8\xe8\xe1\xea\xe0 SCardListReaders: %08X %s\n";
inline constexpr char kGetStatusChange[] =
    "\xce\xf8\xe8\xe1\xea\xe0 SCardGetStatusChange: %08X %s\n";
inline constexpr char kTransmit[] = "\xce\xf8\xe8\xe1\xea\xe0 SCardTransmit: %08X %s\n";
inline constexpr char kLcLe[] = "\xce\xf8\xe8\xe1\xea\xe0 Lc/Le\n";  // "Ошибка Lc/Le\n"
// "Ошибка выполнения команды (GET RESPONSE): %04X\n"
inline constexpr char kGetResponse[] =
    "\xce\xf8\xe8\xe1\xea\xe0 \xe2\xfb\xef\xee\xeb\xed\xe5\xed\xe8\xff "
    "\xea\xee\xec\xe0\xed\xe4\xfb (GET RESPONSE): %04X\n";
inline constexpr char kUnhandled[] = "Unhandled exception in LogPrintf()\n";
}  // namespace msg

// Writes the text to standard output as it is; the sink in force until one is registered.
int32_t DefaultLogSink(uint32_t context, const char* text, uint32_t messageType, uint32_t flags);

// Formats one piece of text, hands it to the sink and keeps it as the last message of the
// session, or of the library when there is no session. Never throws: a sink that throws
// loses the piece, and the last message says so.
void LogPrintf(CIOSession* session, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Hands one finished piece of `length` bytes (and its terminator) to the sink and keeps it as
// LogPrintf does, without formatting it first.
void LogPiece(CIOSession* session, const char* text, size_t length);

// A failure line: `format` takes the code (%08X) and the system's text for it (%s).
void LogCardError(CIOSession* session, const char* format, int32_t code);
// LogCardError, then the code leaves as an `int`.
[[noreturn]] void ThrowCardError(CIOSession* session, const char* format, int32_t code);
// Logs `format` with the status word, then SCARD_E_UNEXPECTED leaves as a `long`, which a
// handler for the library's `int` failures does not catch.
[[noreturn]] void ThrowUnexpected(CIOSession* session, const char* format, uint16_t statusWord);

// The dump switch of CIOAllowLogging, unless the registered sink drops everything
// (DeclareDiscardingSink).
bool DumpsEnabled();

}  // namespace cardio
