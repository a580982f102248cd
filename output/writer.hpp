// Writers of the message output: the console (the controlling terminal on Linux, CONOUT$ on
// Windows) and plain files. writer_posix.cpp serves Linux, writer_windows.cpp Windows.
#pragma once

#if !defined(_WIN32)
#include <iconv.h>
#endif

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

// Converts Windows-1251 text to one target character set. A byte that has no equivalent there
// (or none in Windows-1251 itself, such as 0x98) becomes "?". When the target set is unknown to
// iconv, ASCII passes and every other byte becomes "?". On Windows the target is a code page
// named "CP" and its number.
class CharsetConverter {
  public:
    explicit CharsetConverter(const std::string& targetCodeset);
    ~CharsetConverter();
    CharsetConverter(const CharsetConverter&) = delete;
    CharsetConverter& operator=(const CharsetConverter&) = delete;

    std::string Convert(std::string_view text);

  private:
#if defined(_WIN32)
    unsigned codePage_;
#else
    iconv_t descriptor_;
#endif
};

// The terminal's character set as the environment names it (LC_ALL, LC_CTYPE, LANG), with the
// plain C/POSIX locale taken as UTF-8. Leaves the program's own locale as it was. On Windows:
// the console's output code page, or the ANSI code page when there is no console.
std::string TerminalCodeset();

// The converter to the terminal's character set, created on first use: setting up iconv costs a
// run that never shows a byte beyond ASCII more than all its own work. ReloadTerminalCharset()
// drops it, which opening the console does, so that the next conversion reads the environment
// again.
CharsetConverter& TerminalConverter();
void ReloadTerminalCharset();

// ASCII reads the same in every character set a terminal uses: such text needs no converter.
inline bool IsAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The characters that end a directory in the program's path.
#if defined(_WIN32)
inline constexpr char kPathSeparators[] = "\\/";
#else
inline constexpr char kPathSeparators[] = "/";
#endif

// The running program's file, as the system names it; empty when it cannot tell.
std::string ProgramFilePath();

// Console text attributes (the colour table of the sink).
inline constexpr uint16_t kAttributeNormal = 7;
inline constexpr uint16_t kAttributeGreen = 10;
inline constexpr uint16_t kAttributeYellow = 14;
inline constexpr uint16_t kAttributeRed = 12;

// Opens a file of the current run for reading and writing, created anew (mode 0666 before the
// umask) or emptied. A symbolic link, a file with more than one link, a FIFO, a directory or a
// device in its place is neither followed nor written: the result is then -1, as for a file
// that cannot be created, and `reason` (when given) says why in a few words.
int OpenRegularFileForWriting(const std::string& name, std::string* reason = nullptr);

// Why a file of the run was refused.
inline constexpr char kIsSymbolicLink[] = "Is a symbolic link";
inline constexpr char kHasMoreThanOneLink[] = "Has more than one link";
inline constexpr char kNotRegularFile[] = "Not a regular file";

class OutputWriter {
  public:
    // A writer that could not open its device or file is unusable: its writes are ignored.
    static OutputWriter* OpenFile(const std::string& name);
    static OutputWriter* OpenConsole();
    ~OutputWriter();
    OutputWriter(const OutputWriter&) = delete;
    OutputWriter& operator=(const OutputWriter&) = delete;

    bool IsUsable() const { return handle_ >= 0; }
    bool IsConsole() const { return isConsole_; }

    // Files receive the bytes unchanged; the console receives them converted.
    void Write(std::string_view text);
    // The console only; a file ignores it.
    void SetAttribute(uint16_t attribute);
    // The console also restores the normal colour and writes " \n" first.
    void Close();

    // For a file: why some text that it was given did not reach it (a write or the close
    // failed, in the system's words, or the file could not be opened or was refused); empty
    // while nothing was lost. The console's losses are not counted: nobody could be told on it.
    const std::string& Failure() const { return failure_; }

  private:
    OutputWriter(int handle, bool isConsole, std::string openFailure = {})
        : handle_(handle), isConsole_(isConsole), openFailure_(std::move(openFailure)) {}
    void WriteBytes(std::string_view bytes);
    // Keeps the first reason only.
    void Fail(const std::string& reason) {
        if (!isConsole_ && failure_.empty()) {
            failure_ = reason;
        }
    }

    int handle_;
    bool isConsole_;
    std::string openFailure_;  // why an unusable file could not be opened
    std::string failure_;
};
