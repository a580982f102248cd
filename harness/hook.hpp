// --exec: a program of the user's run after every read, with no shell between. The read's JSON
// record is its standard input and, field by field, variables of its environment; its output
// goes to the tool's standard error; a time limit ends it. How a hook is started and ended is
// each system's own (hook_posix.cpp, hook_windows.cpp); its variables, its lines and the queue
// that runs the hooks of each reader in order are common (hook.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The variables that a hook finds in its environment, each made from one field of the record.
struct HookVariable {
    const char* name;
    const char* field;
};
inline constexpr HookVariable kHookVariables[] = {
    {"NUVAR_SERIAL_NUMBER", "serial_number"},
    {"NUVAR_TEXT", "text"},
    {"NUVAR_CHIP_SERIAL", "chip_serial"},
    {"NUVAR_READER", "reader"},
    {"NUVAR_OUTCOME", "outcome"},
    {"NUVAR_EXIT_CODE", "exit_code"},
    {"NUVAR_STATION", "station"},
    {"NUVAR_SEQUENCE", "sequence"},
    {"NUVAR_ID", "id"},
    {"NUVAR_DUPLICATE", "duplicate"},
    {"NUVAR_FIRST_SEQUENCE", "first_sequence"},
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// The hook's variables from the record (a JSON object on one line): each the field's text, a
// number in decimal, empty when the field is null or absent or the record no JSON object. A
// text ends before a zero character, which no environment can hold.
Environment HookEnvironment(const std::string& record);

// How a hook ended.
enum class HookEnd {
    kExited,      // by itself, with `code`
    kSignal,      // by a signal (on Windows an exception), said in `reason`
    kTimeLimit,   // it was still running at its time limit and was ended, with its group
    kStopped,     // it was ended when the queue stopped (the run ended before it did)
    kNotStarted,  // it could not be started, or the queue stopped before its turn; `reason`
};

// Why a hook was not started when the queue stopped before its turn.
inline constexpr char kHookStoppedFirst[] = "the run ended before its turn";

struct HookOutcome {
    HookEnd end = HookEnd::kNotStarted;
    long long code = 0;  // the exit code; the signal's number
    std::string reason;
    std::chrono::milliseconds limit{0};  // the time limit it was given

    bool Succeeded() const { return end == HookEnd::kExited && code == 0; }
};

// The name of the end for an event: "exited", "signal", "time_limit", "stopped",
// "not_started".
const char* HookEndName(HookEnd end);
// What standard error says of a hook that did not succeed (SayOnStandardError), such as
// "--exec /usr/local/bin/register (read 3) exited with code 3". The read's number comes from the
// record's sequence, when it has one.
std::string HookFailureLine(const std::string& program, const std::string& record,
                            const HookOutcome& outcome);

// Wakes every hook that waits on it, from another thread, so that it is ended at once.
class HookStop {
  public:
    HookStop();
    ~HookStop();
    HookStop(const HookStop&) = delete;
    HookStop& operator=(const HookStop&) = delete;

    void Stop();
    bool Stopped() const { return stopped_.load(); }
    // What a waiting hook watches: a pipe's reading end on Linux, an event on Windows.
    intptr_t Handle() const { return handles_[0]; }

  private:
    std::atomic<bool> stopped_{false};
    intptr_t handles_[2];
};

// --exec-timeout's default.
inline constexpr std::chrono::seconds kDefaultHookLimit{10};

struct HookRun {
    std::vector<std::string> command;  // the program (found on PATH when it names no folder),
                                       // then its arguments
    std::string input;                 // its standard input, all of it
    Environment variables;             // set in its environment, over the tool's own
    std::chrono::milliseconds limit{0};
};

// A thread that runs hooks leaves the signals that end the run (Ctrl-C, and those of a service
// manager) to the thread that takes them, whenever it was started.
void LeaveRunSignalsToOthers();

// Runs the hook to its end, or to its time limit or `stop`, and then ends it with its process
// group (its job on Windows). Only its standard input, output and error are inherited: the
// input on a pipe that is written without blocking on a hook that does not read it, output
// and error on the tool's standard error. Never throws.
HookOutcome RunHook(const HookRun& run, const HookStop* stop = nullptr);

// The hooks of the reads, run one at a time per reader in the order in which their reads were
// added, each reader's on a thread of its own, so that a slow hook holds up neither the reads
// nor the hooks of other readers.
class HookQueue {
  public:
    // Told of every hook that ended, succeeded or not, on the thread that ran it; the record is
    // the one the hook was given.
    using EndHandler = std::function<void(const std::string& record, const HookOutcome& outcome)>;

    HookQueue(std::string program, std::chrono::milliseconds limit, EndHandler onEnd);
    // Drains without waiting: hooks that still run are ended.
    ~HookQueue();
    HookQueue(const HookQueue&) = delete;
    HookQueue& operator=(const HookQueue&) = delete;

    // Queues the hook of one read of the reader (the record is its JSON line) and returns at
    // once.
    void Add(const std::string& reader, std::string record);
    // Waits up to `bound` for every queued hook to end. Then the hooks still running are ended
    // (kStopped) and those still waiting are not started (kNotStarted), each told to the end
    // handler, and the queue takes no more. True when every hook ran to its own end.
    bool Drain(std::chrono::milliseconds bound);
    // Ends the hooks that run now and lets none wait: a Drain in progress ends at once. It may
    // be called from any thread, more than once (the Ctrl-C watch does).
    void Stop();

  private:
    struct Lane {
        std::deque<std::string> waiting;
        bool running = false;
    };
    struct Worker {
        std::thread thread;
        bool done = false;
    };

    void RunLane(const std::string& reader, Worker* worker);
    // Under the lock: joins the workers that have finished.
    void JoinFinished();

    const std::string program_;
    const std::chrono::milliseconds limit_;
    const EndHandler onEnd_;
    HookStop stop_;

    std::mutex mutex_;
    std::condition_variable idle_;
    std::map<std::string, Lane> lanes_;
    std::list<Worker> workers_;
    bool closed_ = false;
};
