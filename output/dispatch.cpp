/*
 * Routes messages to one replaceable sink, kept with its level and default type in file-wide
 * variables. PrintMessage formats a text and hands it to that sink, while SetMessageSink swaps the
 * sink and passes the same one to CIOSetLogA. RegisterOutputAtStartUp installs OutputSink and
 * registers the clean-up for exit.
 */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cardio/discarding_sink.hpp"
#include "output/channel.hpp"
#include "output/output.hpp"
#include "output/registration.hpp"
#include "output/sink.hpp"

bool traceAllCommands = true;

namespace {

LogSink currentSink = FallbackSink;
uint8_t defaultMessageType = 0;
uint8_t currentLevel = 0;

// Room for the format itself and up to 65535 characters that its arguments add.
constexpr size_t kMessageRoom = 65536;

// "Необработанная ошибка (лог-файл)\n"
constexpr char kUnhandledError[] =
    "\xcd\xe5\xee\xe1\xf0\xe0\xe1\xee\xf2\xe0\xed\xed\xe0\xff \xee\xf8\xe8\xe1\xea\xe0 "
    "(\xeb\xee\xe3-\xf4\xe0\xe9\xeb)\n";

}  // namespace

int32_t EmptySink(uint32_t /*context*/, const char* /*text*/, uint32_t /*messageType*/,
                  uint32_t /*flags*/) {
    return 0;
}

bool MessagesDiscarded() {
    return currentSink == EmptySink;
}

void PrintMessage(uint8_t type, uint32_t flags, const char* format, ...) {
    // EmptySink is recognised by its address, and then nothing is formatted at all.
    if (MessagesDiscarded()) {
        return;
    }
    if (type == kDefaultMessageType) {
        type = defaultMessageType;
    }
    try {
        size_t size = strlen(format) + kMessageRoom;
        std::unique_ptr<char[]> text(new char[size]);
        va_list arguments;
        va_start(arguments, format);
        // A longer message is cut at the end of the buffer.
        int length = vsnprintf(text.get(), size, format, arguments);
        va_end(arguments);
        if (length < 0) {
            text[0] = '\0';
        }
        currentSink(0, text.get(), type, flags);
    } catch (int) {
        // An int thrown by the sink goes on to the caller; any other exception, such as a failed
        // allocation, becomes a fixed text for the same sink.
        throw;
    } catch (...) {
        currentSink(0, kUnhandledError, type, kError);
    }
}

void SetLoggingMask(uint8_t mask) {
    traceAllCommands = (mask & kTraceAllCommands) != 0;
    CIOAllowLogging((mask & kLibraryDumps) != 0 ? 1 : 0);
}

void SetMessageSink(LogSink sink, uint8_t level) {
    if (sink == nullptr) {
        sink = OutputSink;
    }
    // Level 3 makes 4 the default message type and passes 5 to CIOSetLogA.
    defaultMessageType = static_cast<uint8_t>(level + 1);
    currentLevel = level;
    currentSink = sink;
    CIOSetLogA(sink, static_cast<uint8_t>(level + 2));
    cardio::DeclareDiscardingSink(EmptySink);
    // Each change of sink switches both kinds of logging on again, so a narrower mask has to be
    // set after this call.
    SetLoggingMask(kTraceAllCommands | kLibraryDumps);
}

SinkRegistration CurrentSinkRegistration() {
    return {currentSink, currentLevel};
}

void RegisterOutputAtStartUp() {
    ProgramFilePath();
    ConnectReadChannel();
    SetMessageSink(OutputSink, kStartUpLevel);
    OpenConsoleWriter();
    std::atexit(OutputCleanUpAtExit);
}
