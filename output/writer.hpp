// Writers of the message output: the console (the controlling terminal) and plain files.
#pragma once

#include <iconv.h>

#include <cstdint>
#include <string>
#include <string_view>

// Converts Windows-1251 text to one target character set. A byte that has no equivalent there
// (or none in Windows-1251 itself, such as 0x98) becomes "?". When the target set is unknown to
// iconv, ASCII passes and every other byte becomes "?".
class CharsetConverter {
  public:
    explicit CharsetConverter(const std::string& targetCodeset);
    ~CharsetConverter();
    CharsetConverter(const CharsetConverter&) = delete;
    CharsetConverter& operator=(const CharsetConverter&) = delete;

    std::string Convert(std::string_view text);

  private:
    iconv_t descriptor_;
};

// The terminal's character set as the environment names it (LC_ALL, LC_CTYPE, LANG), with the
// plain C/POSIX locale taken as UTF-8. Leaves the program's own locale as it was.
std::string TerminalCodeset();

// The converter to the terminal's character set, created on first use: setting up iconv costs a
// run that never shows a byte beyond ASCII more than all its own work. ReloadTerminalCharset()
// drops it, which opening the console does, so that the next conversion reads the environment
// again.
CharsetConverter& TerminalConverter();
void ReloadTerminalCharset();

// ASCII reads the same in every character set a terminal uses: such text needs no converter.
bool IsAscii(std::string_view text);

// Console text attributes (the colour table of the sink).
inline constexpr uint16_t kAttributeNormal = 7;
inline constexpr uint16_t kAttributeGreen = 10;
inline constexpr uint16_t kAttributeYellow = 14;
inline constexpr uint16_t kAttributeRed = 12;

// Opens a file of the current run for reading and writing, created anew (mode 0666 before the
// umask) or emptied. A symbolic link, a FIFO, a directory or a device in its place is neither
// followed nor written: the result is then -1, as for a file that cannot be created.
int OpenRegularFileForWriting(const std::string& name);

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

  private:
    OutputWriter(int handle, bool isConsole) : handle_(handle), isConsole_(isConsole) {}
    void WriteBytes(std::string_view bytes);

    int handle_;
    bool isConsole_;
};
