// Child processes for the output tests: the sink's state, its files and the console belong to a
// whole run, so each run is a child process of its own, in a directory of its own.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace outtest {

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// The content of a file, or none when it does not exist.
std::optional<std::string> ReadFile(const std::string& path);

struct ChildRun {
    int exitCode = -1;    // -1: the child did not exit normally
    std::string console;  // the bytes the child wrote to its terminal
};

// Runs `body` in a child process that works in `directory` with LC_ALL=`locale`. Its exit code
// is what body returns (99 if it throws).
// OnTerminal: the child's controlling terminal is a new pseudo-terminal in raw mode, so /dev/tty
// is that terminal and the bytes arrive unchanged (no "\n" to "\r\n").
ChildRun RunOnTerminal(const std::string& directory, const std::string& locale,
                       const std::function<int()>& body);
// Detached: a new session without any controlling terminal, standard output to `stdoutFile`.
ChildRun RunDetached(const std::string& directory, const std::string& locale,
                     const std::string& stdoutFile, const std::function<int()>& body);

// The same for another program, started with execv in the child on a terminal.
ChildRun ExecOnTerminal(const std::string& directory, const std::string& locale,
                        const std::string& program);

}  // namespace outtest
