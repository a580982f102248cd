// Writers of the message output: the console (the controlling terminal on Linux, CONOUT$ on
// Windows) and plain files. What both systems do alike is in writer_common.cpp; what each does
// in its own way, behind output/platform.hpp.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "output/channel.hpp"
#include "output/platform.hpp"

// Converts Windows-1251 text to one target character set. A byte that has no equivalent there
// (or none in Windows-1251 itself, such as 0x98) becomes "?". When the target set is unknown to
// the system, ASCII passes and every other byte becomes "?". On Windows the target is a code
// page named "CP" and its number.
class CharsetConverter {
  public:
    explicit CharsetConverter(const std::string& targetCodeset);
    ~CharsetConverter();
    CharsetConverter(const CharsetConverter&) = delete;
    CharsetConverter& operator=(const CharsetConverter&) = delete;

    std::string Convert(std::string_view text);

  private:
    ConverterState target_;
};

// The text with each byte beyond ASCII as "?", for a character set the system does not know.
std::string AsciiOnly(std::string_view text);

// The converter to the terminal's character set, made on first use: setting up iconv costs more
// than a whole run that shows only ASCII. ReloadTerminalCharset() drops it (opening the console
// does), so that the next conversion reads the environment again.
CharsetConverter& TerminalConverter();
void ReloadTerminalCharset();

// ASCII is the same in every terminal's character set and needs no conversion.
inline constexpr unsigned char kFirstBeyondAscii = 0x80;
inline bool IsAscii(char c) {
    return static_cast<unsigned char>(c) < kFirstBeyondAscii;
}
inline bool IsAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return IsAscii(c); });
}

// A file of the run as a stream for writing, opened by OpenRegularFileForWriting; null when
// it was refused or cannot be opened.
std::FILE* OpenRegularFileAsStream(const std::string& name);

// Console text attributes (the colour table of the sink).
inline constexpr uint16_t kAttributeNormal = 7;
inline constexpr uint16_t kAttributeGreen = 10;
inline constexpr uint16_t kAttributeYellow = 14;
inline constexpr uint16_t kAttributeRed = 12;

// Whether the console shows colours: not when NO_COLOR is set and not empty (no-color.org) or
// the terminal says it is dumb (TERM=dumb), as the environment is when the console opens.
bool ColoursWanted();

class OutputWriter {
  public:
    // A writer that could not open its device or file is unusable: its writes are ignored.
    static OutputWriter* OpenFile(const std::string& name);
    static OutputWriter* OpenConsole();
    // In a read's process: the console or a file as a stream of the read channel. A file says
    // on the channel that it has been created.
    static OutputWriter* OpenChannel(ChannelStream stream);
    ~OutputWriter();
    OutputWriter(const OutputWriter&) = delete;
    OutputWriter& operator=(const OutputWriter&) = delete;

    bool IsUsable() const { return handle_ >= 0 || channel_.has_value(); }
    bool IsConsole() const { return isConsole_; }

    // Files receive the bytes unchanged; the console receives them converted.
    void Write(std::string_view text);
    // The console only, and only when it shows colours; a file ignores it.
    void SetAttribute(uint16_t attribute);
    // The console also restores the normal colour (when it shows colours) and writes " \n"
    // first; on the channel the watching process does that, once for all its reads.
    void Close();

    // For a file: why text it was given was lost (a failed write or close, in the system's
    // words, or why the file could not be opened); empty while nothing was lost. The console's
    // losses are not kept: there is nobody to tell.
    const std::string& Failure() const { return failure_; }

  private:
    OutputWriter(int handle, bool isConsole, std::string openFailure = {})
        : handle_(handle), isConsole_(isConsole), openFailure_(std::move(openFailure)) {}
    explicit OutputWriter(ChannelStream stream)
        : handle_(-1), isConsole_(stream == ChannelStream::kConsole), channel_(stream) {}
    // A short write (a full disk) is followed by one for the rest, which then says why.
    void WriteBytes(std::string_view bytes);
    // Each system's own: the console's text and colour.
    void WriteConsoleText(std::string_view text);
    void ShowAttribute(uint16_t attribute);
    // Keeps the first reason only.
    void Fail(const std::string& reason) {
        if (!isConsole_ && failure_.empty()) {
            failure_ = reason;
        }
    }

    int handle_;
    bool isConsole_;
    bool colours_ = false;     // the console shows colours
    std::string openFailure_;  // why an unusable file could not be opened
    std::string failure_;
    std::optional<ChannelStream> channel_;
};
