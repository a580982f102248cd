// The standard descriptors of the run and the result lines written to standard output.
#include <cstdio>
#include <string>

#include "output/channel.hpp"
#include "output/output.hpp"
#include "output/platform.hpp"
#include "output/read_result.hpp"

namespace {

constexpr int kStandardInput = 0;
constexpr int kStandardOutput = 1;
constexpr int kStandardDescriptors = 3;
// Bytes a terminal acts on: the C0 controls and DEL.
constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7F;
constexpr unsigned kNibbleBits = 4;
constexpr unsigned kNibbleMask = 0xF;

bool closedAtStart[kStandardDescriptors] = {};

}  // namespace

bool SettleStandardDescriptors() {
    for (int descriptor = 0; descriptor < kStandardDescriptors; ++descriptor) {
        if (IsOpenDescriptor(descriptor)) {
            continue;
        }
        closedAtStart[descriptor] = true;
        const int placeholder = OpenNullDevice(descriptor == kStandardInput);
        if (placeholder == descriptor) {
            continue;
        }
        // A file or socket opened later would take the free number and receive what is meant
        // for the standard descriptor.
        if (placeholder < 0 || !MoveDescriptor(placeholder, descriptor)) {
            return false;
        }
    }
    return true;
}

bool WasClosedAtStart(int descriptor) {
    return descriptor >= 0 && descriptor < kStandardDescriptors && closedAtStart[descriptor];
}

bool WriteResultLines(const ReadResult& result) {
    if (ReadChannelConnected()) {
        return SendChannelFrame(ChannelStream::kResultLines, {});
    }
    return WriteStandardOutput(ResultLines(result));
}

void SayOnStandardError(std::string_view text) {
    std::string line = std::string(kProgramName) + ": ";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < kFirstPrintable || byte == kDelete) {
            constexpr char kDigits[] = "0123456789abcdef";
            line += "\\x";
            line += kDigits[byte >> kNibbleBits];
            line += kDigits[byte & kNibbleMask];
        } else {
            line += c;
        }
    }
    line += '\n';
    if (ReadChannelConnected()) {
        SendChannelFrame(ChannelStream::kStandardError, line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void KeepStandardOutputLineEnds() {
    StandardOutputAsBytes();
}

bool WriteStandardOutput(std::string_view text) {
    if (ReadChannelConnected()) {
        return SendChannelFrame(ChannelStream::kStandardOutput, text);
    }
    if (WasClosedAtStart(kStandardOutput)) {
        return false;
    }
    const size_t written = std::fwrite(text.data(), 1, text.size(), stdout);
    const bool flushed = std::fflush(stdout) == 0;
    return written == text.size() && flushed && std::ferror(stdout) == 0;
}
