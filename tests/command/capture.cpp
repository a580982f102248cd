/*
 * Records what the output layer sends to its sink in one file-wide vector, and hands it back whole
 * or cut down to type 2. StartCapture has to come first, as it registers the sink and drops older
 * messages.
 */
#include "tests/command/capture.hpp"

#include "output/output.hpp"

namespace {

std::vector<CapturedMessage> captured;

int32_t CaptureSink(uint32_t, const char* text, uint32_t messageType, uint32_t flags) {
    // Only the low byte is kept as the type, so 0x102 is stored as 2 and still counts as a
    // command-layer message.
    captured.push_back({text, messageType & 0xFF, flags});
    return 0;
}

}  // namespace

void PrintTo(const CapturedMessage& message, std::ostream* out) {
    static constexpr char kDigits[] = "0123456789abcdef";
    *out << '"';
    for (const char c : message.text) {
        // A signed char holding 0xCE would be negative and index outside kDigits; as an unsigned
        // 206 it gives the digits c and e.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            *out << "\\n";
        } else if (byte < 0x20 || byte >= 0x7F || c == '"' || c == '\\') {
            *out << "\\x" << kDigits[byte >> 4] << kDigits[byte & 0x0F];
        } else {
            *out << c;
        }
    }
    *out << "\" type " << message.type << " flags " << message.flags;
}

void StartCapture() {
    captured.clear();
    SetMessageSink(CaptureSink, 1);
}

const std::vector<CapturedMessage>& Captured() {
    return captured;
}

std::vector<CapturedMessage> CommandLayerMessages() {
    std::vector<CapturedMessage> messages;
    for (const CapturedMessage& message : captured) {
        if (message.type == 2) {
            messages.push_back(message);
        }
    }
    return messages;
}

std::vector<std::string> CommandLayerTexts() {
    std::vector<std::string> texts;
    for (const CapturedMessage& message : CommandLayerMessages()) {
        texts.push_back(message.text);
    }
    return texts;
}
