// What the message output needs of each system, behind one header: writer_posix.cpp serves
// Linux, writer_windows.cpp Windows. Descriptors are the C runtime's on both.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#if defined(_WIN32)

// A converter's target: a code page number, 0 for one the system does not know.
using ConverterState = unsigned;

// The characters that end a directory in the program's path.
inline constexpr char kPathSeparators[] = "\\/";

#else

#include <iconv.h>

// A converter's target: an iconv descriptor, (iconv_t) -1 for a set iconv does not know.
using ConverterState = iconv_t;

inline constexpr char kPathSeparators[] = "/";

#endif

// The terminal's character set as the environment names it (LC_ALL, LC_CTYPE, LANG), with the
// plain C/POSIX locale taken as UTF-8. Leaves the program's own locale as it was. On Windows:
// the console's output code page ("CP" and its number), or the ANSI code page when there is no
// console.
std::string TerminalCodeset();

// The read channel that the number names (kReadChannelVariable in channel.hpp), kept from the
// programs this one may start, once the token has been taken from it; -1 unless the token is
// waiting there (Linux: a local stream socket; Windows: a pipe), which is then left as it was.
int ChannelDescriptor(const char* number, std::string_view token);

// Opens a file of the current run for reading and writing, created anew (mode 0666 before the
// umask) or emptied. A symbolic link, a file with more than one link, a FIFO, a directory or a
// device in its place is neither followed nor written: the result is then -1, as for a file
// that cannot be created, and `reason` (when given) says why in a few words.
int OpenRegularFileForWriting(const std::string& name, std::string* reason = nullptr);

// Opens a file for appending only (O_APPEND, on Windows FILE_APPEND_DATA without the right to
// write elsewhere), created with mode 0640 (before the umask) when new, and refused as
// OpenRegularFileForWriting refuses; it is never emptied. Two processes may hold it at once.
// The name is UTF-8 (as the command line's values are, on Windows too).
int OpenFileForAppending(const std::string& name, std::string* reason);
inline constexpr unsigned kAppendedFileMode = 0640;

// Appends the bytes to a file opened by OpenFileForAppending in one write, so that what
// another process appends stays apart from it: how many went, or none and why. On Windows the
// write is made under a lock of the file's own, since a write with FILE_APPEND_DATA is put at
// the end as one only by some file systems (not by Wine's, nor over the network).
std::optional<size_t> AppendBytes(int descriptor, std::string_view bytes, std::string* failure);

// How a file ends: empty, after a line end, or in the middle of a line (a writer stopped in
// one). None, and why, when it cannot be read.
enum class FileEnding { kEmpty, kLineEnd, kCut };
std::optional<FileEnding> FileEndingOf(int descriptor, std::string* failure);

// Flushes what was written to the disk (fsync, FlushFileBuffers).
bool SyncToDisk(int descriptor, std::string* failure);
// Flushes the directory that holds the named file, so that a file just created keeps its name
// after a crash; nothing to do on Windows.
void SyncDirectoryOf(const std::string& name);

// Why a file of the run was refused.
inline constexpr char kIsSymbolicLink[] = "Is a symbolic link";
inline constexpr char kHasMoreThanOneLink[] = "Has more than one link";
inline constexpr char kNotRegularFile[] = "Not a regular file";

// The running program's file as the system names it now (ProgramFilePath keeps the first).
std::string SystemProgramFilePath();

// The console opened for writing; -1 when there is none.
int OpenConsoleDescriptor();

// One write of the bytes: how many went, or none and why (in `failure`).
std::optional<size_t> WriteSome(int descriptor, std::string_view bytes, std::string* failure);

// Closes the descriptor; why, when the close reports text lost.
std::optional<std::string> CloseDescriptor(int descriptor);

// Standard descriptors at start-up: whether one is open, the null device for reading or
// writing, and dup2 that also closes `from`.
bool IsOpenDescriptor(int descriptor);
int OpenNullDevice(bool forReading);
bool MoveDescriptor(int from, int to);
// Standard output from now on takes its bytes as they are: Windows' C runtime writes a line feed
// as CR LF otherwise. POSIX does so anyway.
void StandardOutputAsBytes();
