// A log sink that records every call, for the tests of every layer that sends messages: the
// card I/O library (registered with CIOSetLogA) and the message output (SetMessageSink).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace support {

struct SinkCall {
    std::string text;
    uint32_t type = 0;
    uint32_t flags = 0;
    uint32_t context = 0;

    bool operator==(const SinkCall&) const = default;
};

// Shows a call in a failing expectation: its text (line feeds and non-ASCII bytes escaped),
// type, flags and context.
void PrintTo(const SinkCall& call, std::ostream* out);

// The sink itself; its result is 0.
int32_t RecordingSink(uint32_t context, const char* text, uint32_t messageType, uint32_t flags);

// Every call since the last ClearRecorded, in order.
const std::vector<SinkCall>& Recorded();
void ClearRecorded();

// The texts of all calls, joined: what a sink that prints everything would have shown.
std::string RecordedText();
// The calls of one message type (its low 8 bits), and their texts.
std::vector<SinkCall> RecordedOfType(uint32_t type);
std::vector<std::string> TextsOfType(uint32_t type);
// The texts of one message type, each prefixed "I:" (flags 0), "E:" (flags 3) or "?:" (any
// other flags), so that one string shows texts, order and which of them were errors.
std::string FlaggedLines(uint32_t type);

}  // namespace support
