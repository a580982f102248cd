// Reads in processes of their own on Linux: posix_spawn of the program file. Never a fork
// without exec: the watching process holds PC/SC state and threads.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "harness/platform.hpp"
#include "output/channel.hpp"

extern char** environ;

namespace {

constexpr int kReadEnd = 0;
constexpr int kWriteEnd = 1;
// The channel's number in the read's process: the first after the standard descriptors.
constexpr int kChildChannel = 3;
constexpr char kNullDevice[] = "/dev/null";

// This process's environment with the channel's variable set, as posix_spawn takes it.
std::vector<std::string> ChildEnvironment() {
    const std::string prefix = std::string(kReadChannelVariable) + "=";
    std::vector<std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) {
            environment.emplace_back(*entry);
        }
    }
    environment.push_back(prefix + std::to_string(kChildChannel));
    return environment;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// The spawn's attributes and file actions, released however the start ends.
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

}  // namespace

std::optional<ReadProcess> StartReadProcess(const std::string& program,
                                            const std::vector<std::string>& arguments,
                                            std::string* failure) {
    // Close-on-exec: no other read's process keeps these pipes open.
    int channel[2] = {-1, -1};
    int errors[2] = {-1, -1};
    if (pipe2(channel, O_CLOEXEC) != 0 || pipe2(errors, O_CLOEXEC) != 0) {
        *failure = std::strerror(errno);
        for (int end : {channel[kReadEnd], channel[kWriteEnd]}) {
            if (end >= 0) {
                close(end);
            }
        }
        return std::nullopt;
    }
    // dup2 onto the same number would leave close-on-exec set.
    if (channel[kWriteEnd] == kChildChannel) {
        const int moved = fcntl(channel[kWriteEnd], F_DUPFD_CLOEXEC, kChildChannel + 1);
        close(channel[kWriteEnd]);
        channel[kWriteEnd] = moved;
    }
    auto closeAll = [&channel, &errors] {
        for (int end :
             {channel[kReadEnd], channel[kWriteEnd], errors[kReadEnd], errors[kWriteEnd]}) {
            if (end >= 0) {
                close(end);
            }
        }
    };
    if (channel[kWriteEnd] < 0) {
        *failure = std::strerror(errno);
        closeAll();
        return std::nullopt;
    }

    SpawnSetting setting;
    // A process group of its own: Ctrl-C at the terminal reaches the watching process only.
    // The signal mask of the calling thread (the Ctrl-C watch blocks SIGINT) is not passed on.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setflags(&setting.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&setting.attributes, 0);
    posix_spawnattr_setsigmask(&setting.attributes, &none);
    posix_spawn_file_actions_addopen(&setting.actions, STDIN_FILENO, kNullDevice, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setting.actions, STDOUT_FILENO, kNullDevice, O_WRONLY, 0);
    // Standard error first: its pipe may have the number that the channel takes next.
    posix_spawn_file_actions_adddup2(&setting.actions, errors[kWriteEnd], STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&setting.actions, channel[kWriteEnd], kChildChannel);

    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment = ChildEnvironment();
    std::vector<char*> argvPointers = Pointers(argv);
    std::vector<char*> environmentPointers = Pointers(environment);

    pid_t pid = 0;
    const int result = posix_spawn(&pid, program.c_str(), &setting.actions, &setting.attributes,
                                   argvPointers.data(), environmentPointers.data());
    close(channel[kWriteEnd]);
    close(errors[kWriteEnd]);
    if (result != 0) {
        *failure = std::strerror(result);
        close(channel[kReadEnd]);
        close(errors[kReadEnd]);
        return std::nullopt;
    }
    return ReadProcess{pid, channel[kReadEnd], errors[kReadEnd]};
}

std::optional<size_t> ReadPipe(int pipe, char* buffer, size_t size) {
    for (;;) {
        const ssize_t count = read(pipe, buffer, size);
        if (count >= 0) {
            return static_cast<size_t>(count);
        }
        if (errno != EINTR) {
            return std::nullopt;
        }
    }
}

void ClosePipe(int pipe) {
    close(pipe);
}

std::optional<int> WaitForReadProcess(const ReadProcess& process) {
    int status = 0;
    while (waitpid(static_cast<pid_t>(process.id), &status, 0) < 0) {
        if (errno != EINTR) {
            return std::nullopt;
        }
    }
    if (!WIFEXITED(status)) {
        return std::nullopt;
    }
    return WEXITSTATUS(status);
}

void EndReadProcess(const ReadProcess& process) {
    kill(static_cast<pid_t>(process.id), SIGKILL);
}
