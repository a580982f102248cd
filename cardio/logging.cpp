#include "cardio/logging.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cardio/failures.hpp"
#include "cardio/platform.hpp"
#include "cardio/session.hpp"

namespace cardio {

namespace {

// Process-wide and unsynchronised: the library serves one thread.
CIOLogSink g_sink = DefaultLogSink;
uint8_t g_messageType = 3;
int32_t g_dumps = 0;
char g_libraryMessage[kMessageSize] = {};
CIOLogSink g_discardingSink = nullptr;

// The piece (at most what the buffer holds) and its terminator; the bytes after it stay as
// they were, as nobody reads them.
void KeepMessage(char* destination, const char* text, size_t length) {
    length = std::min(length, size_t{kMessageSize - 1});
    std::memcpy(destination, text, length);
    destination[length] = '\0';
}

}  // namespace

int32_t DefaultLogSink(uint32_t, const char* text, uint32_t, uint32_t) {
    return platform::WriteStandardOutput(text);
}

void LogPiece(CIOSession* session, const char* text, size_t length) {
    char* destination = session != nullptr ? session->lastMessage : g_libraryMessage;
    try {
        g_sink(session != nullptr ? session->logContext : 0, text, g_messageType, 0);
    } catch (...) {
        KeepMessage(destination, msg::kUnhandled, sizeof msg::kUnhandled - 1);
        return;
    }
    KeepMessage(destination, text, length);
}

void LogPrintf(CIOSession* session, const char* format, ...) {
    char text[kMessageSize];
    va_list arguments;
    va_start(arguments, format);
    // Longer text is cut at the buffer's end, as the sink and the last message both hold at most
    // that much.
    const int length = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (length < 0) {
        text[0] = '\0';
    }
    LogPiece(session, text, length < 0 ? 0 : static_cast<size_t>(length));
}

// The formats handed to these two are the library's own lines (msg::k...), each written for the
// conversions passed here; the compiler cannot follow them through the parameter.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

void LogCardError(CIOSession* session, const char* format, int32_t code) {
    LogPrintf(session, format, static_cast<unsigned>(code), platform::ErrorText(code));
}

void ThrowCardError(CIOSession* session, const char* format, int32_t code) {
    LogCardError(session, format, code);
    throw failure::PcscCode(code);
}

void ThrowUnexpected(CIOSession* session, const char* format, uint16_t statusWord) {
    LogPrintf(session, format, static_cast<unsigned>(statusWord));
    throw failure::kFollowUpRefused;
}

#pragma GCC diagnostic pop

void DeclareDiscardingSink(CIOLogSink sink) {
    g_discardingSink = sink;
}

bool DumpsEnabled() {
    return g_dumps != 0 && g_sink != g_discardingSink;
}

}  // namespace cardio

extern "C" {

void CIOSetLogA(CIOLogSink sink, uint32_t messageType) {
    cardio::g_sink = sink != nullptr ? sink : cardio::DefaultLogSink;
    cardio::g_messageType = static_cast<uint8_t>(messageType);
}

void CIOAllowLogging(int32_t enable) {
    cardio::g_dumps = enable;
}

void CIOSetLogContext(CIOSession* session, uint32_t context) {
    if (session != nullptr) {
        session->logContext = context;
    }
}

const char* CIOGetMessageA(CIOSession* session) {
    return session != nullptr ? session->lastMessage : cardio::g_libraryMessage;
}

}  // extern "C"
