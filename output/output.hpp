// Message output: one way in for every message of the harness and the command layer, and the
// sink that shows them on the console and copies them to the report file.
#pragma once

#include <cstdint>
#include <string>

#include "cardio/cardio.h"

// The message type that stands for the registered default type.
inline constexpr uint8_t kDefaultMessageType = 255;
// Flags: the two low bits are the colour; 3 (red) marks an error.
inline constexpr uint32_t kInfo = 0;
inline constexpr uint32_t kError = 3;

// Formats the message and hands it to the current sink. An `int` thrown on the way passes
// through; anything else is reported to the sink as a fixed error text.
void PrintMessage(uint8_t type, uint32_t flags, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Registers the sink (null: OutputSink) for PrintMessage and the card I/O library.
void SetMessageSink(LogSink sink, uint8_t level);
void SetLoggingMask(uint8_t mask);

// While on, every command is traced, not only the failing ones.
extern bool traceAllCommands;

int32_t OutputSink(uint32_t context, const char* text, uint32_t messageType, uint32_t flags);
int32_t FallbackSink(uint32_t context, const char* text, uint32_t messageType, uint32_t flags);

// The running program's file name without directory and extension.
std::string ProgramBaseName();
