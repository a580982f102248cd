// What the run harness does in each system's own way: how readers.ini is opened (below) and
// its UTF-16 text converted (profile_posix.cpp, profile_windows.cpp), a command-line entry's
// text as UTF-8 (command_line_posix.cpp, command_line_windows.cpp), the stop signals of every
// run (interrupt_posix.cpp, interrupt_windows.cpp), whether standard error is a
// terminal (terminal_posix.cpp, terminal_windows.cpp), and the reads in processes of their own
// (read_process_posix.cpp, read_process_windows.cpp).
#pragma once

#include <fcntl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(_WIN32)
// Binary: the bytes as they are. Opening never blocks on Windows, nor gives a terminal.
inline constexpr int kProfileReadFlags = O_RDONLY | O_BINARY;
#else
inline constexpr int kProfileReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
#endif

// Text of a readers.ini in UTF-16, whole characters (no surrogate pair split), in the 8-bit
// code page of the program's texts and reader names: Windows-1251 on Linux
// (profile_posix.cpp), the system's ANSI code page on Windows (profile_windows.cpp). A character
// that the code page lacks becomes "?", as Windows' own conversion for its ANSI functions makes
// it (there, a close letter where Windows has one).
std::string AnsiFromUtf16(std::u16string_view text);

// Entry `index` of the command line that main was given (`count` entries of `vector`) as UTF-8,
// for a text that wants it whatever the system's code page (--type's template): on Linux the
// entry's bytes; on Windows the same entry of the wide command line, which keeps every
// character, when it is that entry, else the entry converted from the ANSI code page. Empty
// for an index outside the vector.
std::string CommandLineEntryInUtf8(int count, const char* const* vector, int index);

// What asked the run to stop: its name, for the lines that say so; how long reads in progress
// have to end (a console that closes gives only a few seconds); its number on Linux.
struct StopSignal {
    std::string name;
    std::chrono::milliseconds readsBound;
    int number = 0;
};
// The full bound, and the one of a closing console or a session's end on Windows, which ends
// the process some five seconds after it asked.
inline constexpr std::chrono::milliseconds kReadsBound{5000};
inline constexpr std::chrono::milliseconds kClosingReadsBound{2500};

// From now on the stop signals are the program's, each system's own: on Linux Ctrl-C (SIGINT),
// SIGTERM and SIGHUP, blocked in every thread made from now on and taken by one of their own,
// with SIGPIPE ignored, so that a write to a closed pipe fails instead of ending the run; on
// Windows Ctrl-C, Ctrl-Break, the console closed, log-off and shut-down. Each one that comes
// calls `onStop` on a thread of the program's (on Windows the handler of a closing console then
// waits, for the process to end before the system ends it). Once per process; at the run's
// start, before any other thread.
void TakeStopSignals(std::function<void(const StopSignal&)> onStop);
// Ends the process now, as the signal would have had the program not taken it.
[[noreturn]] void EndAsTheSignalWould(const StopSignal& signal);

// Whether standard error is a terminal (a console on Windows), where a line about a wait is
// for someone to read.
bool StandardErrorIsTerminal();

// A read in a process of its own: the program started again, and the reading ends of its read
// channel and of its standard error.
struct ReadProcess {
    intptr_t id = 0;   // the process id on Linux, the process handle on Windows
    int channel = -1;  // descriptors of the C runtime
    int errors = -1;
};

// The program file that reads in processes of their own run, opened once: a file put in its
// place later (an upgrade, a rename by someone else) is not what they run, and one deleted
// still runs. On Linux a descriptor of the file itself; on Windows its path (UTF-8), taken by
// the wide-character API, which the system keeps from being replaced while it runs.
struct ProgramFile {
    std::string path;      // as the system named it: the reads' first argument
    intptr_t handle = -1;  // Linux: the descriptor, close-on-exec
    std::string failure;   // why it cannot be run; empty when it can
    ProgramFile() = default;
    ~ProgramFile();
    ProgramFile(const ProgramFile&) = delete;
    ProgramFile& operator=(const ProgramFile&) = delete;
};
// The file at `path`, now.
std::shared_ptr<const ProgramFile> OpenProgramFile(const std::string& path);
// This program's own file, opened at the first call: the run makes it at its start.
std::shared_ptr<const ProgramFile> OwnProgramFile();

// Starts `program` with `arguments` (after its own name), the read's end of a new read channel
// named with a one-time token in kReadChannelVariable (output/channel.hpp), standard input and
// output on the null device and standard error on a pipe of its own, and no other descriptor
// or handle. Ctrl-C at the terminal does not reach it: it finishes its read. It ends when the
// watching process does (Linux: when the thread that started it does, so reads are started
// from the one that lives longest). None, and why in `failure`, when it could not be started.
std::optional<ReadProcess> StartReadProcess(const ProgramFile& program,
                                            const std::vector<std::string>& arguments,
                                            std::string* failure);
// Blocks until the pipe has bytes: how many came, 0 at its end (the process and whatever it
// left holding the pipe have ended), none when it cannot be read.
std::optional<size_t> ReadPipe(int pipe, char* buffer, size_t size);
void ClosePipe(int pipe);
// Waits for the process to end and releases it: its exit code, or none when it did not exit by
// itself (a signal, ended from outside).
std::optional<int> WaitForReadProcess(const ReadProcess& process);
// The same in two steps: the wait, after which EndReadProcess may still be called on it; then
// the release, with its exit code.
void WaitForReadProcessEnd(const ReadProcess& process);
std::optional<int> ReleaseReadProcess(const ReadProcess& process);
// Ends the process at once, and whatever it started: a read whose channel brings what no read
// writes, one past its time limit, one that outlasts the watch's end.
void EndReadProcess(const ReadProcess& process);
