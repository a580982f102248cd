/*
 * Keeps a copy of each message in one process-wide list and offers filtered views of it.
 * RecordingSink appends, ClearRecorded empties and the others read, so calls from one test stay
 * visible to the next until cleared.
 */
#include "tests/support/recording_sink.hpp"

#include "tests/support/bytes.hpp"

namespace support {

namespace {

constexpr uint32_t kTypeMask = 0xFF;
constexpr uint32_t kInfoFlags = 0;
constexpr uint32_t kErrorFlags = 3;

std::vector<SinkCall>& Calls() {
    static std::vector<SinkCall> calls;
    return calls;
}

}  // namespace

void PrintTo(const SinkCall& call, std::ostream* out) {
    *out << '"' << Escaped(call.text) << "\" type " << call.type << " flags " << call.flags
         << " context " << call.context;
}

int32_t RecordingSink(uint32_t context, const char* text, uint32_t messageType, uint32_t flags) {
    // The order is that of SinkCall's members, not of the parameters. `text` is copied into a
    // string and must not be null.
    Calls().push_back({text, messageType, flags, context});
    return 0;
}

// A live reference, not a snapshot: later calls and ClearRecorded change what it shows.
const std::vector<SinkCall>& Recorded() {
    return Calls();
}

void ClearRecorded() {
    Calls().clear();
}

std::string RecordedText() {
    std::string text;
    for (const SinkCall& call : Calls()) {
        text += call.text;
    }
    return text;
}

std::vector<SinkCall> RecordedOfType(uint32_t type) {
    std::vector<SinkCall> calls;
    for (const SinkCall& call : Calls()) {
        // Only the low byte counts: 0x103 matches type 3, while the copy keeps its full value.
        if ((call.type & kTypeMask) == type) {
            calls.push_back(call);
        }
    }
    return calls;
}

std::vector<std::string> TextsOfType(uint32_t type) {
    std::vector<std::string> texts;
    for (const SinkCall& call : RecordedOfType(type)) {
        texts.push_back(call.text);
    }
    return texts;
}

std::string FlaggedLines(uint32_t type) {
    std::string lines;
    for (const SinkCall& call : RecordedOfType(type)) {
        lines += call.flags == kErrorFlags ? "E:" : call.flags == kInfoFlags ? "I:" : "?:";
        lines += call.text;
    }
    return lines;
}

}  // namespace support
