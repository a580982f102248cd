#include "tests/support/child.hpp"

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace support {

namespace {

// Exit codes of a child that could not become the run it was asked to be.
constexpr int kBodyThrew = 99;
constexpr int kNoDirectory = 98;
constexpr int kNoStdout = 97;
constexpr int kExecFailed = 96;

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
        code = body();
    } catch (...) {
        code = kBodyThrew;
    }
    std::fflush(stdout);
    _exit(code);
}

void MakeRaw(int fd) {
    termios mode{};
    if (tcgetattr(fd, &mode) == 0) {
        cfmakeraw(&mode);
        tcsetattr(fd, TCSANOW, &mode);
    }
}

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
    close(channel[1]);
    const std::string result = ReadAll(channel[0]);
    close(channel[0]);
    const int status = WaitFor(child);
    unlink(inputPath);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "child ended abnormally, status " + std::to_string(status) + ": " + result;
    }
    return result;
}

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
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        return kExecFailed;
    });
}

}  // namespace support
