// Hooks on Linux: started from a vfork child in a process group of its own, with the parent's
// death signal (a hook does not outlive a killed watch), only descriptors 0, 1 and 2 passed on;
// the record written to its standard input without blocking, while a pidfd tells when it has
// ended; SIGTERM and then SIGKILL to its group at the time limit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "harness/hook.hpp"
#include "output/channel.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReadEnd = 0;
constexpr int kWriteEnd = 1;
// After SIGTERM, the time a hook's group has to end before SIGKILL.
constexpr std::chrono::milliseconds kGrace{1000};
// Without a pidfd (a kernel before 5.3) the hook's end is looked for this often.
constexpr int kReapPollMs = 10;
// A wait status that waitpid never gives: the hook's end was taken by another wait.
constexpr int kUnknownStatus = -1;

// The tool's environment without the names that the hook gets set and without the read
// channel's (it is the tool's own), then those names.
std::vector<std::string> HookEnvironmentEntries(const Environment& variables) {
    auto setHere = [&variables](const char* entry) {
        const char* equals = std::strchr(entry, '=');
        const size_t length =
            equals == nullptr ? std::strlen(entry) : static_cast<size_t>(equals - entry);
        const std::string_view name(entry, length);
        if (name == kReadChannelVariable) {
            return true;
        }
        for (const auto& variable : variables) {
            if (name == variable.first) {
                return true;
            }
        }
        return false;
    };
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (!setHere(*entry)) {
            entries.emplace_back(*entry);
        }
    }
    for (const auto& [name, value] : variables) {
        entries.push_back(name + "=" + value);
    }
    return entries;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Everything the child needs, made before the vfork: between it and the exec the child calls
// only what is async-signal-safe, allocates nothing and writes only `error`.
struct HookStart {
    int input;
    pid_t parent;
    char* const* argv;
    char* const* envp;
    volatile int error = 0;  // set by a child that could not execute the hook
};

// The exit code of a child that could not execute the hook, as a shell's.
constexpr int kCannotExecute = 127;

[[noreturn]] void ExecuteHookInChild(HookStart& start) {
    // Its own group, to be ended as one.
    setpgid(0, 0);
    // The parent is the thread that waits for the hook, until it has ended; a watch killed
    // outright takes the hook with it. A parent gone already is seen by the check after.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != start.parent) {
        start.error = ESRCH;
        _exit(kCannotExecute);
    }
    if (start.input == STDIN_FILENO) {
        fcntl(STDIN_FILENO, F_SETFD, 0);
    } else if (dup2(start.input, STDIN_FILENO) < 0) {
        start.error = errno;
        _exit(kCannotExecute);
    }
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        start.error = errno;
        _exit(kCannotExecute);
    }
    syscall(SYS_close_range, static_cast<unsigned>(STDERR_FILENO + 1), UINT_MAX, 0U);
    // No signal ignored or blocked that the tool ignores or blocks (the stop signals' thread
    // blocks them, a service manager may ignore SIGPIPE).
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number) {
        if (number != SIGKILL && number != SIGSTOP) {
            sigaction(number, &standard, nullptr);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvpe(start.argv[0], start.argv, start.envp);
    start.error = errno;
    _exit(kCannotExecute);
}

// Starts the hook: its process id, or -1 with the error number in `error`.
pid_t StartHook(HookStart& start, int* error) {
    // No handler of the tool's runs in the child, which shares this process's memory until the
    // exec.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = vfork();
    if (pid == 0) {
        ExecuteHookInChild(start);
    }
    *error = pid < 0 ? errno : start.error;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid > 0 && start.error != 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        return -1;
    }
    return pid;
}

// SIGPIPE stays with this thread while it writes to the hook: a hook that ends without reading
// its input must not end the tool. A SIGPIPE that the writes raise is taken back afterwards.
class NoBrokenPipeSignal {
  public:
    NoBrokenPipeSignal() {
        sigemptyset(&pipeSignal_);
        sigaddset(&pipeSignal_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipeSignal_, &previous_);
    }
    ~NoBrokenPipeSignal() {
        if (!wasPending_) {
            const timespec now{0, 0};
            while (sigtimedwait(&pipeSignal_, nullptr, &now) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    NoBrokenPipeSignal(const NoBrokenPipeSignal&) = delete;
    NoBrokenPipeSignal& operator=(const NoBrokenPipeSignal&) = delete;

  private:
    sigset_t pipeSignal_{};
    sigset_t previous_{};
    bool wasPending_ = false;
};

// A descriptor that becomes readable when the process ends; -1 without one. Through the system
// call: the C library of Debian 12 declares pidfd_open for C only.
int PidDescriptor(pid_t pid) {
    const long descriptor = syscall(SYS_pidfd_open, pid, 0);
    if (descriptor >= 0) {
        fcntl(static_cast<int>(descriptor), F_SETFD, FD_CLOEXEC);
    }
    return static_cast<int>(descriptor);
}

// The hook's process and what is left to write to it.
class Hook {
  public:
    Hook(pid_t pid, int input, std::string_view bytes)
        : pid_(pid), pidfd_(PidDescriptor(pid)), input_(input), left_(bytes) {
        if (left_.empty()) {
            CloseInput();
        }
    }
    ~Hook() {
        CloseInput();
        if (pidfd_ >= 0) {
            close(pidfd_);
        }
    }
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;

    // Writes what it can and waits until the hook ends, `until` passes or `stop` is set:
    // the hook's wait status once it has ended (and is reaped).
    std::optional<int> WaitUntil(Clock::time_point until, const HookStop* stop) {
        for (;;) {
            if (const std::optional<int> status = Reaped()) {
                return status;
            }
            const auto now = Clock::now();
            if (now >= until || (stop != nullptr && stop->Stopped())) {
                return std::nullopt;
            }
            pollfd watched[3];
            nfds_t count = 0;
            if (pidfd_ >= 0) {
                watched[count++] = {pidfd_, POLLIN, 0};
            }
            const nfds_t inputAt = count;
            if (input_ >= 0) {
                watched[count++] = {input_, POLLOUT, 0};
            }
            if (stop != nullptr) {
                watched[count++] = {static_cast<int>(stop->Handle()), POLLIN, 0};
            }
            const long long left =
                std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
            const long long wait = std::min<long long>(left, pidfd_ < 0 ? kReapPollMs : INT_MAX);
            if (poll(watched, count, static_cast<int>(wait)) > 0 && input_ >= 0 &&
                watched[inputAt].revents != 0) {
                WriteInput();
            }
        }
    }

    // SIGTERM to the hook's group, a grace, then SIGKILL to whatever of it is left. The group
    // is signalled before its leader is reaped, so that its number cannot be another's yet.
    int End() {
        kill(-pid_, SIGTERM);
        std::optional<int> status = WaitUntil(Clock::now() + kGrace, nullptr);
        kill(-pid_, SIGKILL);
        if (!status) {
            status = WaitUntil(Clock::time_point::max(), nullptr);
        }
        return *status;
    }

  private:
    std::optional<int> Reaped() {
        if (reaped_) {
            return status_;
        }
        int status = 0;
        const pid_t ended = waitpid(pid_, &status, WNOHANG);
        if (ended == pid_) {
            reaped_ = true;
            status_ = status;
            return status;
        }
        if (ended < 0 && errno != EINTR) {
            // Reaped by someone else: how it ended cannot be known.
            reaped_ = true;
            status_ = kUnknownStatus;
            return status_;
        }
        return std::nullopt;
    }

    void WriteInput() {
        const NoBrokenPipeSignal quiet;
        while (!left_.empty()) {
            const ssize_t written = write(input_, left_.data(), left_.size());
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN) {
                    return;
                }
                // EPIPE: the hook closed its input; what it did not read is its own business.
                break;
            }
            left_.remove_prefix(static_cast<size_t>(written));
        }
        CloseInput();
    }

    void CloseInput() {
        if (input_ >= 0) {
            close(input_);
            input_ = -1;
        }
    }

    pid_t pid_;
    int pidfd_;
    int input_;
    std::string_view left_;
    bool reaped_ = false;
    int status_ = 0;
};

HookOutcome FromStatus(int status, std::chrono::milliseconds limit) {
    HookOutcome outcome;
    outcome.limit = limit;
    if (status == kUnknownStatus) {
        outcome.end = HookEnd::kSignal;
        outcome.reason = "an unknown cause (another wait took its end)";
    } else if (WIFSIGNALED(status)) {
        outcome.end = HookEnd::kSignal;
        outcome.code = WTERMSIG(status);
        const char* name = strsignal(WTERMSIG(status));
        outcome.reason = "signal " + std::to_string(WTERMSIG(status)) +
                         (name != nullptr ? " (" + std::string(name) + ")" : "");
    } else {
        outcome.end = HookEnd::kExited;
        outcome.code = WEXITSTATUS(status);
    }
    return outcome;
}

}  // namespace

HookStop::HookStop() : handles_{-1, -1} {
    int ends[2] = {-1, -1};
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        handles_[0] = ends[kReadEnd];
        handles_[1] = ends[kWriteEnd];
    }
}

HookStop::~HookStop() {
    for (const intptr_t end : handles_) {
        if (end >= 0) {
            close(static_cast<int>(end));
        }
    }
}

void HookStop::Stop() {
    stopped_ = true;
    // The pipe stays readable from now on: every waiting hook sees it.
    if (handles_[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = write(static_cast<int>(handles_[1]), &byte, 1);
    }
}

void LeaveRunSignalsToOthers() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&signals, signal);
    }
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

HookOutcome RunHook(const HookRun& run, const HookStop* stop) {
    HookOutcome notStarted{HookEnd::kNotStarted, 0, "", run.limit};
    if (run.command.empty()) {
        notStarted.reason = "no program";
        return notStarted;
    }
    if (stop != nullptr && stop->Stopped()) {
        notStarted.reason = kHookStoppedFirst;
        return notStarted;
    }
    int input[2] = {-1, -1};
    if (pipe2(input, O_CLOEXEC) != 0) {
        notStarted.reason = std::strerror(errno);
        return notStarted;
    }
    fcntl(input[kWriteEnd], F_SETFL, O_NONBLOCK);

    std::vector<std::string> argv = run.command;
    std::vector<std::string> environment = HookEnvironmentEntries(run.variables);
    std::vector<char*> argvPointers = Pointers(argv);
    std::vector<char*> environmentPointers = Pointers(environment);
    HookStart start{input[kReadEnd], getpid(), argvPointers.data(), environmentPointers.data()};
    int error = 0;
    const pid_t pid = StartHook(start, &error);
    close(input[kReadEnd]);
    if (pid < 0) {
        close(input[kWriteEnd]);
        notStarted.reason = std::strerror(error);
        return notStarted;
    }

    Hook hook(pid, input[kWriteEnd], run.input);
    if (const std::optional<int> status = hook.WaitUntil(Clock::now() + run.limit, stop)) {
        return FromStatus(*status, run.limit);
    }
    const bool stopped = stop != nullptr && stop->Stopped();
    HookOutcome outcome = FromStatus(hook.End(), run.limit);
    outcome.end = stopped ? HookEnd::kStopped : HookEnd::kTimeLimit;
    return outcome;
}
