// Hooks on Linux: posix_spawnp in a process group of its own, only descriptors 0, 1 and 2
// passed on; the record written to its standard input without blocking, while a pidfd tells
// when it has ended; SIGTERM and then SIGKILL to its group at the time limit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

class SpawnSetting {
  public:
    SpawnSetting() {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetting() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetting(const SpawnSetting&) = delete;
    SpawnSetting& operator=(const SpawnSetting&) = delete;

    posix_spawnattr_t attributes{};
    posix_spawn_file_actions_t actions{};
};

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

    SpawnSetting setting;
    // Its own group, to be ended as one; no signal blocked or ignored that the tool blocks or
    // ignores (the Ctrl-C watch blocks SIGINT, a service manager may ignore SIGPIPE).
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setflags(&setting.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                      POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&setting.attributes, 0);
    posix_spawnattr_setsigmask(&setting.attributes, &none);
    posix_spawnattr_setsigdefault(&setting.attributes, &all);
    posix_spawn_file_actions_adddup2(&setting.actions, input[kReadEnd], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&setting.actions, STDERR_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&setting.actions, STDERR_FILENO + 1);

    std::vector<std::string> argv = run.command;
    std::vector<std::string> environment = HookEnvironmentEntries(run.variables);
    std::vector<char*> argvPointers = Pointers(argv);
    std::vector<char*> environmentPointers = Pointers(environment);
    pid_t pid = 0;
    const int result = posix_spawnp(&pid, argv[0].c_str(), &setting.actions, &setting.attributes,
                                    argvPointers.data(), environmentPointers.data());
    close(input[kReadEnd]);
    if (result != 0) {
        close(input[kWriteEnd]);
        notStarted.reason = std::strerror(result);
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
