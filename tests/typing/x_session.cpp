/*
 * Starts test programs on terminals of their own and, through them, an Xvfb server and a recorder
 * window. Each wait pumps a program's terminal in short turns until its text or its end has come
 * or kDeadline has passed. The session learns the display from the server's first line and hands
 * it to the programs it runs afterwards. StartRecorder keeps the window that the recorder prints,
 * and Received uses it to end that recorder before reading its file.
 */
#include "tests/typing/x_session.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace typing {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPumpMs = 20;
constexpr char kReadyLine[] = "ready ";

// ":N" of the number on the first line.
std::string DisplayName(const std::string& output) {
    // "99\n" gives ":99"; without a line end, find gives npos and the whole output is taken.
    std::string name(1, ':');
    name.append(output, 0, output.find('\n'));
    return name;
}

}  // namespace

std::string Installed(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string directories = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    // An empty last entry gets its turn too: "/bin:" has size 5, and the second round starts at 5.
    // The min turns npos into the end of the list, so the next start lies past it and the loop
    // stops.
    while (start <= directories.size()) {
        const size_t end = std::min(directories.find(':', start), directories.size());
        const fs::path candidate = fs::path(directories.substr(start, end - start)) / program;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return {};
}

namespace {

std::string StderrFile(const support::ScratchDirectory& scratch) {
    // Counted over the whole process, so two programs in one scratch directory do not share a
    // file.
    static int count = 0;
    return scratch.File("stderr." + std::to_string(++count));
}

}  // namespace

// stderrFile_ is declared before process_, so it is set by the time the launch reads it.
Program::Program(const support::ScratchDirectory& scratch, std::vector<std::string> argv,
                 const Environment& environment)
    : stderrFile_(StderrFile(scratch)),
      process_(support::TerminalProcess::Launch{std::move(argv), scratch.path(), stderrFile_,
                                                environment}) {}

bool Program::WaitForOutput(const std::string& text) {
    const auto until = Clock::now() + kDeadline;
    // An exit alone does not end the wait, as output may still be unread in the terminal.
    while (process_.Output().find(text) == std::string::npos && Clock::now() < until &&
           !(process_.Exited() && process_.OutputEnded())) {
        process_.Pump(kPumpMs);
    }
    return process_.Output().find(text) != std::string::npos;
}

int Program::Finish() {
    const auto until = Clock::now() + kDeadline;
    while (!(process_.Exited() && process_.OutputEnded()) && Clock::now() < until) {
        process_.Pump(kPumpMs);
    }
    // A program that has exited while its output stays open still gives its exit code after the
    // deadline.
    if (!process_.Exited()) {
        ADD_FAILURE() << "the program did not end in time";
        process_.Stop();
        return -1;
    }
    return process_.ExitCode();
}

std::string Program::Error() const {
    return support::ReadFile(stderrFile_).value_or("");
}

XSession::XSession(const support::ScratchDirectory& scratch) : scratch_(scratch) {
    const std::string xvfb = Installed("Xvfb");
    if (xvfb.empty()) {
        ADD_FAILURE() << "Xvfb is not installed (package xvfb: tools/setup.sh)";
        return;
    }
    // It says its display's number on standard output once it listens; -noreset keeps its
    // keyboard map when its last client goes.
    server_.emplace(scratch_,
                    std::vector<std::string>{xvfb, "-displayfd", "1", "-noreset", "-nolisten",
                                             "tcp", "-screen", "0", "640x480x24"},
                    Environment{});
    // The line end is awaited so that the number is whole; on failure display_ stays empty and
    // Ready() says false.
    if (!server_->WaitForOutput("\n")) {
        ADD_FAILURE() << "Xvfb did not start: " << server_->Error();
        return;
    }
    display_ = DisplayName(server_->Output());
}

Environment XSession::WithDisplay() const {
    return {{"DISPLAY", display_}, {"LC_ALL", "C.UTF-8"}};
}

std::string XSession::Run(std::vector<std::string> argv) {
    Program program(scratch_, std::move(argv), WithDisplay());
    EXPECT_EQ(program.Finish(), 0) << program.Error();
    return program.Output();
}

std::string XSession::Helper(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {NUVAR_X_HELPER};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return Run(std::move(argv));
}

bool XSession::StartRecorder() {
    // The recorder appends to its file.
    fs::remove(scratch_.File("received"));
    recorder_.emplace(scratch_,
                      std::vector<std::string>{NUVAR_X_HELPER, "record", scratch_.File("received")},
                      WithDisplay());
    if (!recorder_->WaitForOutput("\n")) {
        ADD_FAILURE() << "the recorder did not get ready: " << recorder_->Error();
        return false;
    }
    const std::string& ready = recorder_->Output();
    if (ready.rfind(std::string(kReadyLine) + "0x", 0) != 0) {
        ADD_FAILURE() << "the recorder said " << ready;
        return false;
    }
    // "ready 0x200001\n" gives "0x200001", which the helper's finish command reads with its
    // prefix.
    const size_t start = std::string(kReadyLine).size();
    window_ = ready.substr(start, ready.find('\n') - start);
    return true;
}

std::string XSession::Received() {
    if (!recorder_) {
        return "(no recorder)";
    }
    // The file is read only after the recorder has closed it and ended. With recorder_ then reset,
    // a second call gives "(no recorder)" until StartRecorder runs again.
    Helper({"finish", window_});
    EXPECT_EQ(recorder_->Finish(), 0) << recorder_->Error();
    recorder_.reset();
    return support::ReadFile(scratch_.File("received")).value_or("(nothing)");
}

// Needs a server that was started, as server_ is used without a check.
void XSession::StopServer() {
    server_->Stop();
    server_->Finish();
}

}  // namespace typing
