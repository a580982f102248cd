// The read channel: a read run in a process of its own sends what it would write to standard
// output, its own lines on standard error, the console and the report and plan files, and last
// its result, to the process that started it, as frames on one pipe, so that this one writes
// each read's output whole and follows the read up itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Names the channel's end to the read's process: a descriptor on Linux, a handle on Windows, as
// a decimal number, then ":" and a one-time token that the watch sends first on the channel. A
// read takes the channel only when that token is waiting there: a variable that a process
// inherited from elsewhere, or one left from an earlier read, never turns a run's output into
// frames. Not an option: only the program sets it for itself.
inline constexpr char kReadChannelVariable[] = "NUVAR_READ_CHANNEL";
inline constexpr char kReadChannelSeparator = ':';
// The token is a UUID (identity.hpp): text of another length is none.
inline constexpr size_t kChannelTokenLength = 36;

// The variable's value for the channel's end `number` and its token.
std::string ReadChannelValue(uintptr_t number, std::string_view token);

// What a frame carries. A frame is its stream (one byte), the length of its text (four bytes,
// least significant first) and the text.
enum class ChannelStream : uint8_t {
    kStandardOutput = 1,
    kConsole = 2,
    kConsoleAttribute = 3,  // the text is the attribute, two bytes, least significant first
    kReport = 4,
    kPlan = 5,
    kFileOpened = 6,     // the text is the stream of the file, one byte: created now
    kStandardError = 7,  // a line of the program's own, whole (SayOnStandardError)
    kResultLines = 8,    // no text: the read's lines go here (WriteResultLines)
    kResult = 9,         // the read's result, last (ResultFrameText in read_result.hpp)
};
inline constexpr ChannelStream kLastChannelStream = ChannelStream::kResult;

inline constexpr size_t kFrameHeaderLength = 5;
// Far beyond any message (PrintMessage cuts at 64 KiB): a longer frame is not the program's.
inline constexpr uint32_t kLongestFrameText = 1U << 20;
// A read's whole output is kept until the read ends; more than this is not a read.
inline constexpr size_t kLongestReadOutput = 64U << 20;

struct ChannelFrame {
    ChannelStream stream;
    std::string text;

    bool operator==(const ChannelFrame&) const = default;
};

std::string ChannelFrameBytes(ChannelStream stream, std::string_view text);

// The text of a kConsoleAttribute frame, and back: none for a text of another length.
std::string AttributeText(uint16_t attribute);
std::optional<uint16_t> AttributeOfText(std::string_view text);

// Takes a channel's bytes as they come, split anywhere, and keeps the whole frames.
class ChannelDecoder {
  public:
    // False once the bytes are no channel's (an unknown stream, a frame or an output too long);
    // from then on the rest is ignored and the frames before stay.
    bool Feed(std::string_view bytes);

    const std::vector<ChannelFrame>& Frames() const { return frames_; }
    std::vector<ChannelFrame> TakeFrames() { return std::move(frames_); }
    // The bytes ended inside a frame: the writer stopped in the middle of one.
    bool Incomplete() const { return !pending_.empty(); }
    bool Refused() const { return refused_; }

  private:
    std::vector<ChannelFrame> frames_;
    std::string pending_;  // the start of a frame whose end has not come yet
    size_t total_ = 0;
    bool refused_ = false;
};

// In the read's process: takes the channel that kReadChannelVariable names, if any, so that
// the console, the report and plan files and standard output write to it from then on. Start-up
// calls it before the console writer is made. False when there is no channel; a variable that
// names none (no such descriptor, not the token waiting on it) is said once on standard error
// and ignored.
bool ConnectReadChannel();
bool ReadChannelConnected();
// Sends one frame; false when the channel is gone (the watching process has ended).
bool SendChannelFrame(ChannelStream stream, std::string_view text);

// In the watching process: writes one read's output, frame by frame, to standard output (the
// read's lines, made from its result, where it marked their place),
// standard error, the console and the report and plan files of this process (created at the first
// frame that needs them, once per process), and then sets the console back to its normal colour, so
// that the next read starts as a one-shot run does. False when standard output lost text.
bool WriteReadOutput(const std::vector<ChannelFrame>& frames, std::string_view resultLines = {});
