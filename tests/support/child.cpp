#include "tests/support/child.hpp"
#include <sys/socket.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace support {

bool OfferReadChannel(int ends[2]) {
    static const std::string kToken = "3f9c2a6e-0d14-4b7a-9e55-2c1d8b7f6a01";
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0 ||
        write(ends[0], kToken.data(), kToken.size()) != static_cast<ssize_t>(kToken.size())) {
        return false;
    }
    const std::string value = std::to_string(ends[1]) + ":" + kToken;
    return setenv("NUVAR_READ_CHANNEL", value.c_str(), 1) == 0;
}

namespace {

// Exit codes of a child that could not become the run it was asked to be.
constexpr int kBodyThrew = 99;
constexpr int kNoDirectory = 98;
constexpr int kNoStdout = 97;
constexpr int kExecFailed = 96;
constexpr int kNoWorkDirectory = 126;
constexpr int kNotExecuted = 127;
constexpr int kSignalled = 128;
// How long RunToEnd waits for output at a time.
constexpr int kPumpMs = 50;

// write may take only part of the text, so each round resumes at `done`. An interrupted call is
// retried; another failure ends the writing.
void WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

std::string ReadAll(int fd) {
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            text.append(chunk, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return text;  // end of file, or EIO once every slave side of a terminal is closed
        }
    }
}

// The terminal of a run shows colours, whatever the environment of the test run says
// (NO_COLOR, TERM=dumb); a test that wants none sets them itself.
constexpr char kColourTerminal[] = "xterm-256color";

void ColoursAsAUserHasThem() {
    unsetenv("NO_COLOR");
    setenv("TERM", kColourTerminal, 1);
}

// Returns the raw wait status, to be taken apart with WIFEXITED and its relatives, not an exit
// code.
int WaitFor(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// In the child: never returns, never runs the parent's exit handlers.
[[noreturn]] void BecomeRun(const std::string& directory, const std::string& locale,
                            const std::function<int()>& body) {
    int code = kBodyThrew;
    try {
        if (chdir(directory.c_str()) != 0) {
            _exit(kNoDirectory);
        }
        setenv("LC_ALL", locale.c_str(), 1);
        ColoursAsAUserHasThem();
        code = body();
    } catch (...) {
        code = kBodyThrew;
    }
    // _exit skips the stdio clean-up, so text that body left in stdout's buffer would be lost
    // without this flush.
    std::fflush(stdout);
    _exit(code);
}

// A descriptor that is not a terminal fails tcgetattr and is left as it is.
void MakeRaw(int fd) {
    termios mode{};
    if (tcgetattr(fd, &mode) == 0) {
        cfmakeraw(&mode);
        tcsetattr(fd, TCSANOW, &mode);
    }
}

// The terminal is read to its end before the wait: in the other order, a child that fills the
// terminal's buffer would block in write and never exit. A negative `master` means there is no
// terminal, and `console` stays empty.
ChildRun Collect(pid_t child, int master) {
    ChildRun run;
    if (master >= 0) {
        run.console = ReadAll(master);
        close(master);
    }
    const int status = WaitFor(child);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace

// The input is a file, not a pipe, so it is complete before the fork and nobody has to feed the
// child while it runs. Only the result travels through a pipe.
std::string RunInChild(const std::string& input, const std::function<std::string()>& body) {
    char inputPath[] = "/tmp/nuvar-test-stdin-XXXXXX";
    const int inputFd = mkstemp(inputPath);
    if (inputFd < 0) {
        return "cannot make the input file";
    }
    WriteAll(inputFd, input);
    close(inputFd);
    int channel[2];
    if (pipe(channel) != 0) {
        unlink(inputPath);
        return "cannot make a pipe";
    }
    // Empties every output stream first; otherwise the child would inherit the unwritten bytes and
    // could print them a second time.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        close(channel[0]);
        close(channel[1]);
        unlink(inputPath);
        return "cannot fork";
    }
    if (child == 0) {
        close(channel[0]);
        std::string result;
        if (std::freopen(inputPath, "r", stdin) == nullptr) {
            result = "cannot open the input file";
        } else {
            try {
                result = body();
            } catch (...) {
                result = "the body threw";
            }
        }
        WriteAll(channel[1], result);
        _exit(0);
    }
    // While the parent holds a write end of its own, ReadAll would never see the end of the pipe.
    close(channel[1]);
    const std::string result = ReadAll(channel[0]);
    close(channel[0]);
    const int status = WaitFor(child);
    unlink(inputPath);
    // The child ends with status 0 even when body threw, so anything else means that body ended
    // the process or a signal did. The raw status is shown: on Linux, exit code 3 reads as 768.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "child ended abnormally, status " + std::to_string(status) + ": " + result;
    }
    return result;
}

// Reads through stdio, so bytes already buffered but not yet consumed are included; a plain read
// of the descriptor would miss them.
std::string RestOfInput() {
    std::string rest;
    for (int c = std::getchar(); c != EOF; c = std::getchar()) {
        rest.push_back(static_cast<char>(c));
    }
    return rest;
}

ChildRun RunOnTerminal(const std::string& directory, const std::string& locale,
                       const std::function<int()>& body) {
    std::fflush(nullptr);
    int master = -1;
    // forkpty gives the child a new session with the slave side as controlling terminal and as
    // descriptors 0, 1 and 2; the parent receives only the master.
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    if (child < 0) {
        throw std::runtime_error("forkpty failed");
    }
    if (child == 0) {
        MakeRaw(STDIN_FILENO);
        BecomeRun(directory, locale, body);
    }
    return Collect(child, master);
}

ChildRun RunDetached(const std::string& directory, const std::string& locale,
                     const std::string& stdoutFile, const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        // Without a new session, /dev/tty in the child would still reach the terminal the tests
        // were started from.
        setsid();
        const int out = open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0) {
            _exit(kNoStdout);
        }
        close(out);
        BecomeRun(directory, locale, body);
    }
    return Collect(child, -1);
}

ChildRun ExecOnTerminal(const std::string& directory, const std::string& locale,
                        const std::string& program) {
    return RunOnTerminal(directory, locale, [&]() {
        // execl returns only when it fails, so 96 is then the exit code. BecomeRun has already
        // changed directory, so a relative path is resolved from `directory`.
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        return kExecFailed;
    });
}

TerminalProcess::TerminalProcess(const Launch& launch) {
    int in[2];
    int out[2];
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0 || pipe(in) != 0 ||
        pipe(out) != 0) {
        throw std::runtime_error("openpty or pipe failed");
    }
    const int err = open(launch.stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> argv = launch.argv;
    std::vector<char*> pointers;
    for (std::string& arg : argv) {
        pointers.push_back(arg.data());
    }
    pointers.push_back(nullptr);

    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        setsid();
        ioctl(slave_, TIOCSCTTY, 0);
        MakeRaw(slave_);
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        for (int fd : {in[0], in[1], out[0], out[1], err, slave_, master_}) {
            close(fd);
        }
        if (chdir(launch.directory.c_str()) != 0) {
            _exit(kNoWorkDirectory);
        }
        ColoursAsAUserHasThem();
        for (const auto& [name, value] : launch.environment) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        execve(pointers[0], pointers.data(), environ);
        _exit(kNotExecuted);
    }
    close(in[0]);
    close(out[1]);
    close(err);
    stdin_ = in[1];
    stdout_ = out[0];
    fcntl(master_, F_SETFL, O_NONBLOCK);
}

TerminalProcess::~TerminalProcess() {
    // With pid_ at -1, Stop would address process 1, hence the check of Started. Exited comes next
    // so that a child already collected, whose pid may be in use again, is not signalled.
    if (Started() && !Exited()) {
        Stop();
        WaitFor(pid_);
    }
    for (int fd : {master_, slave_, stdin_, stdout_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

// True only if a single write took the whole text; false after CloseInput.
bool TerminalProcess::Input(const std::string& text) {
    return stdin_ >= 0 &&
           write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void TerminalProcess::CloseInput() {
    if (stdin_ >= 0) {
        close(stdin_);
        stdin_ = -1;
    }
}

// Makes at most one read of up to 4096 bytes from each source, so a caller repeats it until what
// it waits for has arrived.
void TerminalProcess::Pump(int timeoutMs) {
    pollfd fds[2] = {{master_, POLLIN, 0}, {stdout_, POLLIN, 0}};
    const nfds_t count = stdout_ >= 0 ? 2 : 1;
    if (poll(fds, count, timeoutMs) <= 0) {
        return;
    }
    char buffer[4096];
    if (fds[0].revents & POLLIN) {
        const ssize_t n = read(master_, buffer, sizeof buffer);
        if (n > 0) {
            console_.append(buffer, static_cast<size_t>(n));
        }
    }
    // Once the writers have closed and the pipe is empty, POLLHUP comes without POLLIN. The read
    // then returns 0, and stdout_ becomes -1, which OutputEnded reports and which drops the
    // descriptor from later polls.
    if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP))) {
        const ssize_t n = read(stdout_, buffer, sizeof buffer);
        if (n > 0) {
            output_.append(buffer, static_cast<size_t>(n));
        } else {
            close(stdout_);
            stdout_ = -1;
        }
    }
}

// A child can be collected only once, so the first success stores the code and later calls answer
// from it.
bool TerminalProcess::Exited() {
    if (exitCode_ >= 0) {
        return true;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : kSignalled + WTERMSIG(status);
        return true;
    }
    return false;
}

void TerminalProcess::Stop() {
    // A negative pid addresses the whole process group, so children of the program that stayed in
    // its group are signalled too.
    kill(-pid_, SIGTERM);
}

ProgramRun RunToEnd(const TerminalProcess::Launch& launch, int timeoutMs) {
    TerminalProcess process(launch);
    process.CloseInput();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!(process.OutputEnded() && process.Exited()) &&
           std::chrono::steady_clock::now() < deadline) {
        process.Pump(kPumpMs);
    }
    ProgramRun run;
    run.output = process.Output();
    run.exitCode = process.Exited() ? process.ExitCode() : -1;
    return run;
}

}  // namespace support
