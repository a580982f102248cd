/*
 * Runs a test body in a forked child, either on a new pseudo-terminal or in a session without one,
 * and reports its exit code and console output. Both ways go through BecomeRun in the child and
 * Collect in the parent. Codes 96 to 99 mark failures around the body, so a body should not return
 * them itself.
 */
#include "tests/output/child.hpp"

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace outtest {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/output_test.XXXXXX";
    // mkdtemp writes the final name into the string's own buffer, so pattern holds the real path
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened gives nullopt; an empty file gives an empty string.
std::optional<std::string> ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

namespace {

// In the child: never returns, never runs the parent's exit handlers.
[[noreturn]] void BecomeRun(const std::string& directory, const std::string& locale,
                            const std::function<int()>& body) {
    int code = 99;
    try {
        if (chdir(directory.c_str()) != 0) {
            _exit(98);
        }
        setenv("LC_ALL", locale.c_str(), 1);
        code = body();
    } catch (...) {
        code = 99;
    }
    // _exit does not flush stdio, so buffered output would be lost without this.
    fflush(stdout);
    _exit(code);
}

// Raw mode turns off echo and output processing, so the console text holds "\n" as written, not
// "\r\n".
void MakeRaw(int fd) {
    termios mode{};
    if (tcgetattr(fd, &mode) == 0) {
        cfmakeraw(&mode);
        tcsetattr(fd, TCSANOW, &mode);
    }
}

// A master of -1 means there is no terminal to read. Otherwise it is drained before the wait,
// since a child facing a full terminal buffer would never exit.
ChildRun Collect(pid_t child, int master) {
    ChildRun run;
    if (master >= 0) {
        char buffer[4096];
        for (;;) {
            ssize_t got = read(master, buffer, sizeof buffer);
            if (got > 0) {
                run.console.append(buffer, static_cast<size_t>(got));
            } else if (got < 0 && errno == EINTR) {
                continue;
            } else {
                break;  // EIO: every slave descriptor is closed
            }
        }
        close(master);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit code and is reported as -1.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace

ChildRun RunOnTerminal(const std::string& directory, const std::string& locale,
                       const std::function<int()>& body) {
    fflush(nullptr);
    int master = -1;
    pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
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
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        // The new session has no controlling terminal, so the body cannot reach the one the tests
        // run on.
        setsid();
        // Opened before BecomeRun changes directory, so a relative name is resolved against the
        // parent's working directory.
        int out = open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0) {
            _exit(97);
        }
        close(out);
        BecomeRun(directory, locale, body);
    }
    return Collect(child, -1);
}

ChildRun ExecOnTerminal(const std::string& directory, const std::string& locale,
                        const std::string& program) {
    return RunOnTerminal(directory, locale, [&]() {
        // execl returns only on failure, so 96 means that the program could not be started.
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        return 96;
    });
}

}  // namespace outtest
