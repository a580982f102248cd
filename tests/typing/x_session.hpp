// The X side of the typing tests, for the keyboard's own tests (tests/typing) and the program's
// --type (tests/e2e): an X server of the test's own (Xvfb), the recorder window of the tests
// (nuvar-x-helper record), which takes the focus and keeps the characters it receives, and the
// helper's other commands; programs run on a terminal of their own with its display.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child.hpp"
#include "tests/support/scratch.hpp"

namespace typing {

using Environment = std::vector<std::pair<std::string, std::string>>;

// A bound for a program that hangs, not a measure of speed.
inline constexpr auto kDeadline = std::chrono::seconds(30);

// The program's path as PATH finds it; empty when it is not installed.
std::string Installed(const std::string& program);

// A program of a test: started with its arguments and environment, its standard error in a
// file of the scratch directory.
class Program {
  public:
    Program(const support::ScratchDirectory& scratch, std::vector<std::string> argv,
            const Environment& environment);

    // Waits until standard output holds the text; false when the program ended or hung first.
    bool WaitForOutput(const std::string& text);
    // Its exit code once it has ended; -1 when it has not in time (then it is stopped).
    int Finish();

    // Reads what has come, without waiting.
    void Pump() { process_.Pump(0); }
    const std::string& Output() const { return process_.Output(); }
    std::string Error() const;
    bool Input(const std::string& text) { return process_.Input(text); }
    void CloseInput() { process_.CloseInput(); }
    void Stop() { process_.Stop(); }

  private:
    std::string stderrFile_;
    support::TerminalProcess process_;
};

// An X server of the test's own, with the keyboard of a US layout, and the recorder's window.
// Its failures are the test's (ADD_FAILURE); Ready() says whether it runs.
class XSession {
  public:
    explicit XSession(const support::ScratchDirectory& scratch);

    bool Ready() const { return !display_.empty(); }
    // ":N"
    const std::string& Display() const { return display_; }
    // DISPLAY, and a UTF-8 locale for the recorder's input method.
    Environment WithDisplay() const;

    // A program run to its end with the display, which must succeed; its standard output.
    std::string Run(std::vector<std::string> argv);
    // nuvar-x-helper with these arguments.
    std::string Helper(const std::vector<std::string>& arguments);

    // The recorder's window mapped and focused; false when it did not get ready.
    bool StartRecorder();
    // What the recorder received, as UTF-8 (tab '\t', enter '\r'): asked to end only after the
    // keys that the server made before, it has them all.
    std::string Received();

    // The X server goes away.
    void StopServer();

  private:
    const support::ScratchDirectory& scratch_;
    std::optional<Program> server_;
    std::optional<Program> recorder_;
    std::string display_;
    std::string window_;
};

}  // namespace typing
