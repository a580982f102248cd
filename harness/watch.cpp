#include "harness/watch.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "cardio/pcsc_codes.hpp"
#include "cardio/platform.hpp"
#include "harness/command_line.hpp"
#include "harness/platform.hpp"
#include "harness/testing.hpp"

namespace platform = cardio::platform;

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Pauses between tries: after a wait that changed nothing, and while the service is away.
constexpr milliseconds kFirstBackOff{100};
constexpr milliseconds kLastBackOff{2000};
// How long a card that another program holds exclusively is waited for before its read.
constexpr milliseconds kSharingPatience{2000};
constexpr int kBackOffGrowth = 2;
constexpr int kDecimalBase = 10;

// The pause of each try: 100 ms, doubling to 2 s; back to 100 ms after a success.
class BackOff {
  public:
    milliseconds Next() {
        const milliseconds pause = next_;
        next_ = std::min(next_ * kBackOffGrowth, kLastBackOff);
        return pause;
    }
    void Reset() { next_ = kFirstBackOff; }

  private:
    milliseconds next_ = kFirstBackOff;
};

WatchTimeForTests testTime;

Clock::time_point Now() {
    return testTime.now ? testTime.now() : Clock::now();
}

// A pause ends early at Ctrl-C: the interrupt's cancel wakes it.
std::mutex pauseMutex;
std::condition_variable pauseEnded;
// The context whose wait Ctrl-C cancels; 0 while there is none.
std::atomic<platform::Context> waitingContext{0};

void Pause(milliseconds length) {
    if (testTime.pause) {
        testTime.pause(length);
        return;
    }
    std::unique_lock<std::mutex> lock(pauseMutex);
    pauseEnded.wait_for(lock, length, [] { return Interrupted(); });
}

void CancelWaits() {
    const platform::Context context = waitingContext.load();
    if (context != 0) {
        platform::Cancel(context);
    }
    const std::lock_guard<std::mutex> lock(pauseMutex);
    pauseEnded.notify_all();
}

// The Ctrl-C watch for as long as the card watch lives.
class InterruptScope {
  public:
    InterruptScope() { StartInterruptWatch(CancelWaits); }
    ~InterruptScope() { EndInterruptWatch(); }
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;
};

bool ServiceLost(int32_t code) {
    return code == platform::kNoService || code == platform::kServiceStopped ||
           code == platform::kInvalidHandle;
}

uint32_t EventCount(uint32_t state) {
    return state >> platform::kEventCountShift;
}

// A card that PC/SC can talk to: present, and not mute.
bool HoldsCard(uint32_t state) {
    return (state & platform::kStatePresent) != 0 && (state & platform::kStateMute) == 0;
}

struct WatchedReader {
    std::string name;
    uint32_t known = platform::kStateUnaware;  // the state last seen, given to the next wait
    bool served = false;                       // its card was read; due again once it left
    uint32_t servedEvents = 0;                 // the event count when it was read

    bool Due() const { return HoldsCard(known) && (!served || EventCount(known) != servedEvents); }
};

class CardWatch {
  public:
    CardWatch(const std::string* reader, std::optional<std::chrono::seconds> timeout,
              const CardHandler& handler)
        : fixed_(reader), timeout_(timeout), handler_(handler) {}
    ~CardWatch() { Release(); }
    CardWatch(const CardWatch&) = delete;
    CardWatch& operator=(const CardWatch&) = delete;

    WatchEnd Run();

  private:
    bool TimedOut() const { return deadline_ && Now() >= *deadline_; }
    void RestartDeadline() {
        if (timeout_) {
            deadline_ = Now() + *timeout_;
        }
    }
    // A pause, never past the deadline.
    void PauseFor(milliseconds length);
    uint32_t WaitTimeout() const;

    bool Establish();
    void Release();
    void LoseService(int32_t code);
    void Relist();
    bool Wait();
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const WatchedReader& reader : readers_) {
            names.push_back(reader.name);
        }
        return names;
    }
    bool Serve(WatchedReader& reader);
    void WaitWhileHeld(WatchedReader& reader);
    void SayWaitingOnce();

    const std::string* fixed_;
    std::optional<std::chrono::seconds> timeout_;
    const CardHandler& handler_;

    std::optional<Clock::time_point> deadline_;
    platform::Context context_ = 0;
    bool lostSaid_ = false;
    bool relist_ = true;
    bool usePnp_ = true;
    uint32_t pnpState_ = platform::kStateUnaware;
    std::vector<WatchedReader> readers_;
    BackOff serviceBackOff_;
    BackOff quietBackOff_;
};

bool waitingSaid = false;

void CardWatch::PauseFor(milliseconds length) {
    if (deadline_) {
        const auto left = std::chrono::duration_cast<milliseconds>(*deadline_ - Now());
        length = std::max(milliseconds{0}, std::min(length, left));
    }
    Pause(length);
}

uint32_t CardWatch::WaitTimeout() const {
    if (!deadline_) {
        return platform::kInfinite;
    }
    const auto left = std::chrono::duration_cast<milliseconds>(*deadline_ - Now()).count();
    return static_cast<uint32_t>(std::max<decltype(left)>(0, left));
}

// The context of the watch, again and again with a growing pause while the service is away.
bool CardWatch::Establish() {
    platform::Context context = 0;
    const int32_t result = platform::EstablishContext(platform::kScopeUser, &context);
    if (result != platform::kSuccess) {
        if (!lostSaid_) {
            LoseService(result);
        }
        PauseFor(serviceBackOff_.Next());
        return false;
    }
    context_ = context;
    waitingContext = context;
    serviceBackOff_.Reset();
    if (lostSaid_) {
        std::fputs("nuvar-read-num: the PC/SC service is back\n", stderr);
        lostSaid_ = false;
    }
    relist_ = true;
    return true;
}

void CardWatch::Release() {
    if (context_ != 0) {
        waitingContext = 0;
        platform::ReleaseContext(context_);
        context_ = 0;
    }
}

// What the old service said is worth nothing to the new one: every reader starts unknown.
void CardWatch::LoseService(int32_t code) {
    Release();
    readers_.clear();
    pnpState_ = platform::kStateUnaware;
    if (!lostSaid_) {
        std::fprintf(stderr,
                     "nuvar-read-num: lost the PC/SC service: %s; waiting for it to come back\n",
                     cardio::PcscReason(static_cast<uint32_t>(code)).c_str());
        lostSaid_ = true;
    }
}

// The readers to watch as PC/SC lists them now: those that stay keep what was seen of them.
void CardWatch::Relist() {
    uint32_t length = 0;
    std::vector<char> names;
    const int32_t result = platform::FetchReaderList(context_, length, [&names](uint32_t size) {
        names.assign(size + 1, '\0');
        return names.data();
    });
    if (ServiceLost(result)) {
        LoseService(result);
        return;
    }
    std::vector<WatchedReader> listed;
    uint32_t count = 0;
    if (result == platform::kSuccess) {
        for (const char* name = names.data(); *name != '\0';
             name += std::string_view(name).size() + 1) {
            ++count;
            if (fixed_ != nullptr && *fixed_ != name) {
                continue;
            }
            const auto known =
                std::find_if(readers_.begin(), readers_.end(),
                             [name](const WatchedReader& r) { return r.name == name; });
            listed.push_back(known != readers_.end() ? *known : WatchedReader{name});
        }
    }
    readers_ = std::move(listed);
    pnpState_ = count << platform::kEventCountShift;
    relist_ = false;
}

// One wait for a change of any watched reader; true when a state changed.
bool CardWatch::Wait() {
    std::vector<platform::ReaderRecord> records;
    for (const WatchedReader& reader : readers_) {
        records.push_back({reader.name.c_str(), reader.known, reader.known});
    }
    if (usePnp_) {
        records.push_back({platform::kPnpReader, pnpState_, pnpState_});
    }
    if (records.empty()) {
        // Nothing PC/SC can wait on: look again after a pause.
        relist_ = true;
        return false;
    }
    const int32_t result = platform::GetStatusChanges(context_, WaitTimeout(), records.data(),
                                                      static_cast<uint32_t>(records.size()));
    if (ServiceLost(result)) {
        LoseService(result);
        return false;
    }
    if (result == platform::kUnknownReader || result == platform::kReaderUnavailable) {
        // A reader went, or this PC/SC has no PnP reader: without one, the list is asked for
        // again after every quiet wait.
        const std::vector<std::string> before = Names();
        Relist();
        if (context_ != 0 && Names() == before) {
            usePnp_ = false;
        }
        return Names() != before;
    }
    if (result != platform::kSuccess) {
        relist_ = relist_ || !usePnp_;
        return false;
    }
    bool changed = false;
    for (size_t i = 0; i < readers_.size(); ++i) {
        const uint32_t now = records[i].eventState & ~platform::kStateChanged;
        changed = changed || now != readers_[i].known;
        readers_[i].known = now;
        if ((now & (platform::kStateEmpty | platform::kStateUnknown |
                    platform::kStateUnavailable)) != 0) {
            readers_[i].served = false;
        }
        if ((now & (platform::kStateUnknown | platform::kStateUnavailable)) != 0) {
            relist_ = true;
        }
    }
    if (usePnp_) {
        const uint32_t now = records.back().eventState & ~platform::kStateChanged;
        if (now != pnpState_) {
            // Only a list that changed is a change: a PnP reader that does not count the
            // readers as pcsc-lite does (Wine's) would otherwise be a change at every wait, and
            // the watch would spin. The next wait is given what this one said.
            const std::vector<std::string> before = Names();
            Relist();
            if (context_ == 0) {
                return false;
            }
            pnpState_ = now;
            changed = changed || Names() != before;
        }
    }
    if (!usePnp_) {
        relist_ = true;
    }
    return changed;
}

// Another program's exclusive hold: waited for up to kSharingPatience, then the read goes
// ahead and fails as a run of its own would, with the reason on standard error.
void CardWatch::WaitWhileHeld(WatchedReader& reader) {
    const Clock::time_point until = Now() + kSharingPatience;
    BackOff backOff;
    while ((reader.known & platform::kStateExclusive) != 0 && Now() < until && !Interrupted()) {
        platform::ReaderRecord record{reader.name.c_str(), reader.known, reader.known};
        const auto left = std::chrono::duration_cast<milliseconds>(until - Now()).count();
        const int32_t result = platform::GetStatusChanges(
            context_, static_cast<uint32_t>(std::max<decltype(left)>(0, left)), &record, 1);
        const uint32_t now = record.eventState & ~platform::kStateChanged;
        if (result != platform::kSuccess || now == reader.known) {
            if (result != platform::kSuccess && result != platform::kTimeout) {
                return;
            }
            Pause(
                std::min(backOff.Next(), std::chrono::duration_cast<milliseconds>(until - Now())));
            continue;
        }
        reader.known = now;
    }
    if ((reader.known & platform::kStateExclusive) != 0) {
        std::fprintf(stderr, "nuvar-read-num: the card in %s is held by another program\n",
                     reader.name.c_str());
    }
}

bool CardWatch::Serve(WatchedReader& reader) {
    WaitWhileHeld(reader);
    reader.served = true;
    reader.servedEvents = EventCount(reader.known);
    const bool goOn = handler_(reader.name);
    RestartDeadline();
    return goOn;
}

void CardWatch::SayWaitingOnce() {
    if (waitingSaid || !StandardErrorIsTerminal()) {
        return;
    }
    waitingSaid = true;
    if (fixed_ != nullptr) {
        std::fprintf(stderr, "nuvar-read-num: waiting for a card in %s\n", fixed_->c_str());
    } else {
        std::fputs("nuvar-read-num: waiting for a card in any reader\n", stderr);
    }
}

WatchEnd CardWatch::Run() {
    const InterruptScope interruptScope;
    RestartDeadline();
    while (true) {
        if (Interrupted()) {
            return WatchEnd::kInterrupted;
        }
        if (TimedOut()) {
            return WatchEnd::kTimedOut;
        }
        if (context_ == 0 && !Establish()) {
            continue;
        }
        if (relist_) {
            Relist();
            if (context_ == 0) {
                continue;
            }
        }
        if (!Wait()) {
            if (context_ != 0) {
                PauseFor(quietBackOff_.Next());
            }
            continue;
        }
        quietBackOff_.Reset();
        bool anyDue = false;
        // By name, not by place: a read may take long, but the list changes only in Relist.
        for (size_t i = 0; i < readers_.size(); ++i) {
            if (!readers_[i].Due()) {
                continue;
            }
            anyDue = true;
            if (!Serve(readers_[i]) || Interrupted()) {
                return Interrupted() ? WatchEnd::kInterrupted : WatchEnd::kStopped;
            }
        }
        if (!anyDue) {
            SayWaitingOnce();
        }
    }
}

}  // namespace

WatchEnd WatchForCards(const std::string* reader, std::optional<std::chrono::seconds> timeout,
                       const CardHandler& handler) {
    CardWatch watch(reader, timeout, handler);
    return watch.Run();
}

namespace {

// A whole number from 1 to `largest`, written in decimal digits only.
std::optional<uint32_t> WholeNumber(const std::string& text, uint32_t largest) {
    if (text.empty() || text.size() > std::to_string(largest).size() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, kDecimalBase);
    if (value < 1 || value > largest) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

// The option's number; none when the option is not given, or when its value is no such number,
// which is said on standard error and sets `refused`.
std::optional<uint32_t> OptionNumber(const OptionRow& row, uint32_t largest, const char* what,
                                     bool& refused) {
    if (!HasOption(row)) {
        return std::nullopt;
    }
    const std::string text = OptionValue(row);
    const std::optional<uint32_t> number = WholeNumber(text, largest);
    if (!number) {
        std::fprintf(stderr,
                     "nuvar-read-num: %s takes %s from 1 to %u (%s %s or %s=%s), not \"%s\"\n",
                     row.spelling, what, static_cast<unsigned>(largest), row.spelling, row.value,
                     row.spelling, row.value, text.c_str());
        refused = true;
    }
    return number;
}

}  // namespace

std::optional<WatchSettings> ReadWatchSettings() {
    WatchSettings settings;
    settings.watch = HasOption(option::kWatch);
    settings.wait = HasOption(option::kWait);
    bool refused = false;
    settings.count = OptionNumber(option::kCount, kMaxCount, "a number of reads", refused);
    const std::optional<uint32_t> seconds =
        OptionNumber(option::kTimeout, kMaxTimeoutSeconds, "a number of seconds", refused);
    settings.parallel = OptionNumber(option::kParallel, kMaxCount, "a number of reads", refused);
    if (refused) {
        return std::nullopt;
    }
    if (seconds) {
        settings.timeout = std::chrono::seconds(*seconds);
    }
    return settings;
}

void SetWatchTimeForTests(WatchTimeForTests time) {
    testTime = std::move(time);
    waitingSaid = false;
}
