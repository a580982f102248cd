#include "cardio/logging.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cardio/platform.hpp"
#include "cardio/session.hpp"

namespace cardio {

namespace {

// Process-wide and unsynchronised: the library serves one thread.
CIOLogSink g_sink = DefaultLogSink;
uint8_t g_messageType = 3;
int32_t g_dumps = 0;
char g_libraryMessage[kMessageSize] = {};

void CopyMessage(char* destination, const char* text) {
    std::strncpy(destination, text, kMessageSize - 1);
    destination[kMessageSize - 1] = '\0';
}

}  // namespace

int32_t DefaultLogSink(uint32_t, const char* text, uint32_t, uint32_t) {
    return std::printf("%s", text);
}

void LogPrintf(CIOSession* session, const char* format, ...) {
    char text[kMessageSize] = {};
    const uint32_t context = session != nullptr ? session->logContext : 0;
    char* destination = session != nullptr ? session->lastMessage : g_libraryMessage;
    try {
        va_list arguments;
        va_start(arguments, format);
        // Longer text is cut at the buffer's end, as the sink and the last message both hold
        // at most that much.
        std::vsnprintf(text, sizeof text, format, arguments);
        va_end(arguments);
        g_sink(context, text, g_messageType, 0);
    } catch (...) {
        CopyMessage(text, msg::kUnhandled);
    }
    CopyMessage(destination, text);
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
    throw static_cast<int>(code);
}

void ThrowUnexpected(CIOSession* session, const char* format, uint16_t statusWord) {
    LogPrintf(session, format, static_cast<unsigned>(statusWord));
    throw platform::kUnexpected;
}

#pragma GCC diagnostic pop

bool DumpsEnabled() {
    return g_dumps != 0;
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
