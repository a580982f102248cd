// Child processes for tests of process-wide state: the harness's keys and reader state, the
// output sink's writers and files, and the console, belong to a whole run, so each run is a
// child process of its own; and programs run as a user runs them, for the end-to-end tests.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace support {

// Runs `body` in a forked child whose standard input is a file holding `input`, and returns
// what `body` returned, or a text saying how the child failed. The child never runs the
// parent's exit handlers.
std::string RunInChild(const std::string& input, const std::function<std::string()>& body);

// A read channel as a watch offers one to its read: a local socket pair, `ends[0]` the watch's
// end with the token sent on it, `ends[1]` the read's, named with the token in the channel's
// variable. False when it cannot be made.
bool OfferReadChannel(int ends[2]);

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

// A program run as a user runs it from a terminal: in a session of its own whose controlling
// terminal is a new pseudo-terminal in raw mode, standard input and output on pipes that the
// test holds, standard error into a file. The test keeps the terminal's slave side open too,
// so that nothing written there is lost when the program closes its console. What arrives on
// the terminal and on standard output is read with Pump.
class TerminalProcess {
  public:
    struct Launch {
        std::vector<std::string> argv;  // the program's path first
        std::string directory;
        std::string stderrFile;
        std::vector<std::pair<std::string, std::string>> environment;  // set in the child
    };

    explicit TerminalProcess(const Launch& launch);
    // Ends the session's processes (SIGTERM) when the program is still running.
    ~TerminalProcess();
    TerminalProcess(const TerminalProcess&) = delete;
    TerminalProcess& operator=(const TerminalProcess&) = delete;

    bool Started() const { return pid_ > 0; }
    // The program's process, which leads its session.
    pid_t Pid() const { return pid_; }

    bool Input(const std::string& text);
    void CloseInput();

    // Reads what the terminal and standard output have, waiting up to `timeoutMs` for any.
    void Pump(int timeoutMs);
    const std::string& Console() const { return console_; }
    const std::string& Output() const { return output_; }
    // True once standard output has reached its end.
    bool OutputEnded() const { return stdout_ < 0; }

    // True once the program has exited, without waiting.
    bool Exited();
    // Its exit code, 128 and the signal for one that ended it; -1 while it runs.
    int ExitCode() const { return exitCode_; }
    // SIGTERM to every process of the session.
    void Stop();

  private:
    pid_t pid_ = -1;
    int master_ = -1;
    int slave_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int exitCode_ = -1;
    std::string console_;
    std::string output_;
};

// A program run by TerminalProcess to its end, or until `timeoutMs` passed (then it is
// stopped and its exit code is -1): what it wrote to standard output and its exit code.
struct ProgramRun {
    int exitCode = -1;
    std::string output;
};
ProgramRun RunToEnd(const TerminalProcess::Launch& launch, int timeoutMs);

}  // namespace support
