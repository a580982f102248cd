// Message output: one way in for every message of the harness and the command layer, and the
// sink that shows them on the console and copies them to the report file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cardio/cardio.h"

// Message types as sinks receive them (they look at the low 8 bits only).
enum MessageType : uint8_t {
    kRoutedMessage = 1,         // routed to the plan file and the console by its flags
    kHarnessMessage = 2,        // the harness and the command layer, after start-up
    kLibraryMessage = 3,        // the card I/O library's lines: never shown
    kDefaultMessageType = 255,  // asks PrintMessage for the registered default type
};
inline constexpr uint32_t kMessageTypeMask = 0xFF;

// Message flags: the two low bits are the colour; 3 (red) marks an error. The routing bits
// count for type 1 messages only.
enum MessageFlags : uint32_t {
    kInfo = 0,
    kGreen = 1,
    kYellow = 2,
    kError = 3,
    kColourMask = 3,
    kToPlanFile = 0x10,
    kToConsoleAndReport = 0x20,
};

// Formats the message and hands it to the current sink. An `int` thrown on the way passes
// through; anything else is reported to the sink as a fixed error text.
void PrintMessage(uint8_t type, uint32_t flags, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Registration levels: the default message type becomes level + 1, the library's level + 2.
enum SinkLevel : uint8_t {
    kStartUpLevel = 1,   // OutputSink: types 2 and 3
    kSilencedLevel = 3,  // the script's EmptySink: types 4 and 5
};

// Bits of the logging mask.
enum LoggingMask : uint8_t {
    kTraceAllCommands = 1,  // trace every command, not only the failing ones
    kLibraryDumps = 2,      // the card I/O library's hexadecimal exchange dumps
};

// Registers the sink (null: OutputSink) for PrintMessage and the card I/O library.
void SetMessageSink(LogSink sink, uint8_t level);

// The registered sink and its level, to register again later: a run of many reads puts back
// before each what the one before it changed.
struct SinkRegistration {
    LogSink sink;
    uint8_t level;
};
SinkRegistration CurrentSinkRegistration();
void SetLoggingMask(uint8_t mask);

// While on, every command is traced, not only the failing ones.
extern bool traceAllCommands;

int32_t OutputSink(uint32_t context, const char* text, uint32_t messageType, uint32_t flags);
// Drops every message; the script registers it to silence the run. While it is registered,
// messages, traces and the library's dumps are not even built.
int32_t EmptySink(uint32_t context, const char* text, uint32_t messageType, uint32_t flags);
// True while EmptySink is registered: text made now would reach nobody.
bool MessagesDiscarded();
int32_t FallbackSink(uint32_t context, const char* text, uint32_t messageType, uint32_t flags);

// From now on a report or plan file that loses text is said on standard error when it does,
// once per file, and again at the end: a watch's end may be far off.
void SayFileLossesAtOnce();

// The console's bell after a read: once when it succeeded, twice when it failed; nothing
// without a console. In a read's process of its own it rings where that read's console
// messages go.
void RingBell(bool readSucceeded);

// The running program's file, as the system named it at start-up; empty when it could not tell.
std::string ProgramFilePath();
// The running program's file name without directory and extension.
std::string ProgramBaseName();

// Makes descriptors 0, 1 and 2 exist, on the null device for each that was closed, and
// remembers which those were, so that no file or socket opened later takes their place. Runs at
// start-up before anything else opens a descriptor. False when a closed one could not be
// settled: the run cannot go on safely.
bool SettleStandardDescriptors();
bool WasClosedAtStart(int descriptor);

// The program's name, as its own lines on standard error, its usage text and its version give it.
inline constexpr char kProgramName[] = "nuvar-read-num";

// Writes one line of the program's own on standard error: its name and ": " before the text,
// a line end after it; a control byte in the text (a reader's name, a system's text may hold
// one) shows as \xNN, so that it cannot act on a terminal. In a read's process the line goes
// on the read channel, and the watching process writes it in its place among the read's output.
void SayOnStandardError(std::string_view text);

// Makes writes to standard error return at once when it cannot take them (Linux; nothing on
// Windows): for the last line of a process that must end, whatever reads its standard error.
void MakeStandardErrorNonBlocking();

// Why a read or an answer failed when standard output did not take it in full.
inline constexpr char kOutputLost[] = "cannot write to standard output";
// What a watch or a wait says once when its standard output is lost.
inline constexpr char kOutputLostForGood[] =
    "standard output is closed or broken: what was read from here on is lost, and no more cards "
    "are read";

// Writes the text to standard output and flushes it; false when it did not get there in full
// (a write or flush error, or standard output closed when the program started, in which case
// nothing is written).
bool WriteStandardOutput(std::string_view text);
// Rows that end in CR LF of their own (CSV) go out as they are: on Windows standard output
// would make each line feed CR LF again.
void KeepStandardOutputLineEnds();
