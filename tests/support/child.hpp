// Child processes for tests of process-wide state: the harness's keys and reader state, the
// output sink's writers and files, and the console, belong to a whole run, so each run is a
// child process of its own.
#pragma once

#include <functional>
#include <string>

namespace support {

// Runs `body` in a forked child whose standard input is a file holding `input`, and returns
// what `body` returned, or a text saying how the child failed. The child never runs the
// parent's exit handlers.
std::string RunInChild(const std::string& input, const std::function<std::string()>& body);

// Everything still unread on standard input.
std::string RestOfInput();

struct ChildRun {
    int exitCode = -1;    // -1: the child did not exit normally
    std::string console;  // the bytes the child wrote to its terminal
};

// Runs `body` in a child process that works in `directory` with LC_ALL=`locale`; its exit
// code is what body returns (99 if it throws).
// OnTerminal: the child's controlling terminal is a new pseudo-terminal in raw mode, so
// /dev/tty is that terminal and the bytes arrive unchanged (no "\n" to "\r\n").
ChildRun RunOnTerminal(const std::string& directory, const std::string& locale,
                       const std::function<int()>& body);
// Detached: a new session without any controlling terminal, standard output to `stdoutFile`.
ChildRun RunDetached(const std::string& directory, const std::string& locale,
                     const std::string& stdoutFile, const std::function<int()>& body);
// Another program, started with execv in the child on a terminal.
ChildRun ExecOnTerminal(const std::string& directory, const std::string& locale,
                        const std::string& program);

}  // namespace support
