// Reads in processes of their own on Linux: the program file opened once, executed by its
// descriptor (execveat) from a vfork child that only sets up its descriptors and signals. Never
// a fork without exec: the watching process holds PC/SC state and threads.
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "harness/platform.hpp"
#include "output/channel.hpp"
#include "output/identity.hpp"
#include "output/output.hpp"

extern char** environ;

namespace {

constexpr int kParentEnd = 0;
constexpr int kChildEnd = 1;
constexpr int kReadEnd = 0;
constexpr int kWriteEnd = 1;
// The channel's number in the read's process: the first after the standard descriptors. What
// the child takes its descriptors from lies above it, so that no dup2 overwrites another's
// source.
constexpr int kChildChannel = 3;
constexpr int kFirstSource = kChildChannel + 1;
// The program's descriptor far above the ones a run opens first.
constexpr int kProgramDescriptorFloor = 10;
constexpr char kNullDevice[] = "/dev/null";
constexpr char kOwnProgram[] = "/proc/self/exe";
// What a child that could not execute the program exits with, as a shell does.
constexpr int kCannotExecute = 127;

void CloseIfOpen(int descriptor) {
    if (descriptor >= 0) {
        close(descriptor);
    }
}

// A descriptor for the child's dup2 at kFirstSource or above (close-on-exec, the old one
// closed); -1 when it cannot be moved.
int AboveTheChildsOwn(int descriptor) {
    if (descriptor < 0 || descriptor >= kFirstSource) {
        return descriptor;
    }
    const int moved = fcntl(descriptor, F_DUPFD_CLOEXEC, kFirstSource);
    close(descriptor);
    return moved;
}

// This process's environment with the channel's variable set, as execveat takes it.
std::vector<std::string> ChildEnvironment(const std::string& value) {
    const std::string prefix = std::string(kReadChannelVariable) + "=";
    std::vector<std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) {
            environment.emplace_back(*entry);
        }
    }
    environment.push_back(prefix + value);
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

// Everything the child needs, made before the vfork: between it and the exec the child calls
// only what is async-signal-safe, allocates nothing and writes only `error`.
struct ChildStart {
    int program;
    int input;
    int output;
    int errors;
    int channel;
    pid_t parent;
    char* const* argv;
    char* const* envp;
    volatile int error = 0;  // set by a child that could not execute the program
};

// The thread that starts every read's process: a process's parent-death signal comes when the
// thread that started it ends, so they are all started from one that lasts as long as the
// process. Never destroyed: it may still wait for work while the process exits.
class Starter {
  public:
    static Starter& Get() {
        static Starter* starter = new Starter;
        return *starter;
    }
    // Runs `job` on the starter's thread and returns once it has run.
    void Run(const std::function<void()>& job) {
        std::unique_lock<std::mutex> lock(mutex_);
        const uint64_t number = ++given_;
        job_ = &job;
        changed_.notify_all();
        changed_.wait(lock, [this, number] { return done_ >= number; });
    }

  private:
    Starter() {
        std::thread([this] { Serve(); }).detach();
    }
    [[noreturn]] void Serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return done_ < given_; });
            (*job_)();
            ++done_;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    const std::function<void()>* job_ = nullptr;
    uint64_t given_ = 0;
    uint64_t done_ = 0;
};

// Closes every descriptor from `first` on but `kept` (close-on-exec, so the exec closes it).
void CloseTheRest(int first, int kept) {
    if (kept > first) {
        syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(kept - 1), 0U);
    }
    syscall(SYS_close_range, static_cast<unsigned>(std::max(first, kept + 1)), UINT_MAX, 0U);
}

[[noreturn]] void ExecuteInChild(ChildStart& start) {
    // A process group of its own: Ctrl-C at the terminal reaches the watching process only.
    setpgid(0, 0);
    // No read outlives the watch, even one that was killed: a parent that is gone already is
    // seen by the check after. (The starter's thread lasts as long as the watch.)
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != start.parent) {
        start.error = ESRCH;
        _exit(kCannotExecute);
    }
    if (dup2(start.input, STDIN_FILENO) < 0 || dup2(start.output, STDOUT_FILENO) < 0 ||
        dup2(start.errors, STDERR_FILENO) < 0 || dup2(start.channel, kChildChannel) < 0) {
        start.error = errno;
        _exit(kCannotExecute);
    }
    // Exactly its standard streams and its channel: nothing that this process inherited or
    // opened meanwhile goes with it.
    CloseTheRest(kFirstSource, start.program);
    // The signals as a program started from a shell has them: the watch's own blocking of the
    // stop signals and its ignoring of SIGPIPE stay with the watch.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &standard, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    syscall(SYS_execveat, start.program, "", start.argv, start.envp, AT_EMPTY_PATH);
    start.error = errno;
    _exit(kCannotExecute);
}

// The child's descriptors, closed however the start ends.
struct Descriptors {
    int channel[2] = {-1, -1};
    int errors[2] = {-1, -1};
    int input = -1;
    int output = -1;
    ~Descriptors() {
        for (int descriptor : {channel[kParentEnd], channel[kChildEnd], errors[kReadEnd],
                               errors[kWriteEnd], input, output}) {
            CloseIfOpen(descriptor);
        }
    }
};

// The token, whole, on the watch's end of the channel.
bool SendToken(int descriptor, const std::string& token, std::string* failure) {
    for (size_t sent = 0; sent < token.size();) {
        const ssize_t count =
            send(descriptor, token.data() + sent, token.size() - sent, MSG_NOSIGNAL);
        if (count < 0 && errno != EINTR) {
            *failure = std::strerror(errno);
            return false;
        }
        sent += count > 0 ? static_cast<size_t>(count) : 0;
    }
    return true;
}

// The file that `opened` names, run as `path`.
std::shared_ptr<const ProgramFile> OpenAs(const std::string& path, const std::string& opened) {
    auto file = std::make_shared<ProgramFile>();
    file->path = path;
    const int descriptor = open(opened.c_str(), O_PATH | O_CLOEXEC);
    if (descriptor < 0) {
        file->failure = std::strerror(errno);
        return file;
    }
    file->handle = fcntl(descriptor, F_DUPFD_CLOEXEC, kProgramDescriptorFloor);
    close(descriptor);
    if (file->handle < 0) {
        file->failure = std::strerror(errno);
    }
    return file;
}

}  // namespace

ProgramFile::~ProgramFile() {
    CloseIfOpen(static_cast<int>(handle));
}

std::shared_ptr<const ProgramFile> OpenProgramFile(const std::string& path) {
    return OpenAs(path, path);
}

std::shared_ptr<const ProgramFile> OwnProgramFile() {
    static const std::shared_ptr<const ProgramFile> own = OpenAs(ProgramFilePath(), kOwnProgram);
    return own;
}

std::optional<ReadProcess> StartReadProcess(const ProgramFile& program,
                                            const std::vector<std::string>& arguments,
                                            std::string* failure) {
    if (!program.failure.empty()) {
        *failure = program.failure;
        return std::nullopt;
    }
    const std::optional<std::string> token = NewUuid();
    if (!token) {
        *failure = "no token for its channel: the system's random source cannot be read";
        return std::nullopt;
    }
    // Close-on-exec: no other read's process keeps these open. The channel is a socket, so that
    // the token the watch sends first on it waits there for the read to check.
    Descriptors own;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, own.channel) != 0 ||
        pipe2(own.errors, O_CLOEXEC) != 0 ||
        (own.input = open(kNullDevice, O_RDONLY | O_CLOEXEC)) < 0 ||
        (own.output = open(kNullDevice, O_WRONLY | O_CLOEXEC)) < 0) {
        *failure = std::strerror(errno);
        return std::nullopt;
    }
    for (int* descriptor :
         {&own.channel[kChildEnd], &own.errors[kWriteEnd], &own.input, &own.output}) {
        *descriptor = AboveTheChildsOwn(*descriptor);
        if (*descriptor < 0) {
            *failure = std::strerror(errno);
            return std::nullopt;
        }
    }
    if (!SendToken(own.channel[kParentEnd], *token, failure)) {
        return std::nullopt;
    }

    std::vector<std::string> argv = {program.path};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment =
        ChildEnvironment(ReadChannelValue(kChildChannel, *token));
    std::vector<char*> argvPointers = Pointers(argv);
    std::vector<char*> environmentPointers = Pointers(environment);
    ChildStart start{static_cast<int>(program.handle),
                     own.input,
                     own.output,
                     own.errors[kWriteEnd],
                     own.channel[kChildEnd],
                     getpid(),
                     argvPointers.data(),
                     environmentPointers.data()};
    pid_t pid = -1;
    int forkError = 0;
    Starter::Get().Run([&start, &pid, &forkError] {
        pid = vfork();
        if (pid == 0) {
            ExecuteInChild(start);
        }
        forkError = pid < 0 ? errno : 0;
    });
    if (pid < 0) {
        *failure = std::strerror(forkError);
        return std::nullopt;
    }
    if (start.error != 0) {
        *failure = std::strerror(start.error);
        int status = 0;
        waitpid(pid, &status, 0);
        return std::nullopt;
    }
    ReadProcess process{pid, own.channel[kParentEnd], own.errors[kReadEnd]};
    own.channel[kParentEnd] = -1;
    own.errors[kReadEnd] = -1;
    return process;
}

std::optional<size_t> ReadPipe(int pipe, char* buffer, size_t size) {
    for (;;) {
        const ssize_t count = read(pipe, buffer, size);
        if (count >= 0) {
            return static_cast<size_t>(count);
        }
        // A process that ended before it took its token leaves its channel so: nothing more
        // comes either way.
        if (errno == ECONNRESET) {
            return 0;
        }
        if (errno != EINTR) {
            return std::nullopt;
        }
    }
}

void ClosePipe(int pipe) {
    close(pipe);
}

void WaitForReadProcessEnd(const ReadProcess& process) {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(process.id), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
}

std::optional<int> ReleaseReadProcess(const ReadProcess& process) {
    return WaitForReadProcess(process);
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
    // Its group: whatever it started goes with it, and holds none of its pipes.
    const auto pid = static_cast<pid_t>(process.id);
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
}
