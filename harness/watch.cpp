#include "harness/watch.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "cardio/pcsc_codes.hpp"
#include "cardio/readers.hpp"
#include "harness/events.hpp"
#include "harness/platform.hpp"
#include "harness/reader_table.hpp"
#include "harness/stop.hpp"
#include "harness/testing.hpp"
#include "output/output.hpp"
#include "output/read_result.hpp"

using Clock = std::chrono::steady_clock;
using cardio::PcscAnswer;
using cardio::ReaderStatus;
using cardio::ReaderWait;
using std::chrono::milliseconds;
using Kind = WatchEvent::Kind;

namespace {

// Pauses between tries: after a wait that changed nothing, and while the service is away.
constexpr milliseconds kFirstBackOff{100};
constexpr milliseconds kLastBackOff{2000};
// While reads are out, the desk where they ask for their cards again is looked at this often
// at least (a wake that falls between two waits is lost).
constexpr milliseconds kLookAtTheDesk{1000};
constexpr int kBackOffGrowth = 2;
// The readers wait in groups when the service takes fewer at once than are watched: each group
// for this long in turn, from the one loop, so that a card in any of them is seen within about
// as long as the groups take together.
constexpr milliseconds kGroupSlice{250};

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

// A pause ends early at Ctrl-C: the interrupt wakes it.
std::mutex pauseMutex;
std::condition_variable pauseEnded;

void Pause(milliseconds length) {
    if (testTime.pause) {
        testTime.pause(length);
        return;
    }
    std::unique_lock<std::mutex> lock(pauseMutex);
    pauseEnded.wait_for(lock, length, [] { return Interrupted(); });
}

void EndPauses() {
    const std::lock_guard<std::mutex> lock(pauseMutex);
    pauseEnded.notify_all();
}

}  // namespace

class CardWatch::Loop {
  public:
    Loop(std::optional<std::string> reader, std::optional<std::chrono::seconds> timeout,
         ReadAgain* again)
        : only_(reader), timeout_(timeout), table_(std::move(reader)), again_(again) {
        RestartDeadline();
        if (again_ != nullptr) {
            const std::lock_guard<std::mutex> lock(again_->mutex_);
            again_->wake_ = [this] {
                pcsc_.Cancel();
                EndPauses();
            };
        }
    }
    ~Loop() {
        if (again_ != nullptr) {
            const std::lock_guard<std::mutex> lock(again_->mutex_);
            again_->wake_ = nullptr;
        }
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    WatchEvent Next();

  private:
    bool TimedOut() const { return deadline_ && Now() >= *deadline_; }
    void RestartDeadline() {
        if (timeout_) {
            deadline_ = Now() + *timeout_;
        }
    }
    // A pause, never past the deadline nor past a card due again.
    void PauseFor(milliseconds length);
    std::optional<milliseconds> WaitTimeout() const;
    // The cards that reads asked for again and that are due now; how long until the next one
    // is (none: none is waiting, or no read is out).
    void TakeAgain();
    std::optional<milliseconds> UntilAgain() const;

    void Hand(Kind kind, std::string reader = {}, uint32_t code = 0) {
        events_.push_back({kind, std::move(reader), code});
    }
    WatchEvent End(Kind kind) {
        end_ = WatchEvent{kind, {}, 0};
        // No card came because the reader named never did.
        if (kind == Kind::kTimedOut && only_ && !onlySeen_) {
            end_->reader = *only_;
        }
        return *end_;
    }

    void Look();
    bool Establish();
    void LoseService(uint32_t code);
    bool Relist();
    void HandReady(const std::vector<std::string>& listed);
    bool Wait();
    bool WaitOn(std::vector<ReaderWait>& records, bool withPnp,
                std::optional<milliseconds> timeout);
    bool ReaderWentOrNoPnpReader();
    void ServeNext();
    void SayHeld();

    const std::optional<std::string> only_;
    const std::optional<std::chrono::seconds> timeout_;
    std::optional<Clock::time_point> deadline_;
    cardio::ReaderWatch pcsc_;
    ReaderTable table_;
    bool lostSaid_ = false;
    bool relist_ = true;
    bool usePnp_ = true;
    ReaderStatus readerList_;  // the list's state last seen, given to the next wait
    BackOff serviceBackOff_;
    BackOff quietBackOff_;
    BackOff listBackOff_;      // between tries of a listing that failed
    bool listFailed_ = false;  // the last listing failed: the list is the one before
    size_t statesPerWait_ = cardio::kMostReadersPerWait;
    bool waited_ = false;            // the last look waited in PC/SC: no pause after it
    std::deque<WatchEvent> events_;  // met, not handed out yet
    std::deque<std::string> due_;    // readers whose card is due, not handed out yet
    ReadAgain* const again_;
    std::vector<std::string> dueAgain_;  // readers whose card is due again, the same card
    bool reading_ = false;    // a card was handed out: its read lasts until the next call
    bool readySaid_ = false;  // the first list was had: kReady handed out
    bool onlySeen_ = false;   // the reader named was listed at some time
    std::optional<WatchEvent> end_;
    // Last, so that it ends before the context goes.
    StopCancel interrupt_{[this] {
        pcsc_.Cancel();
        EndPauses();
    }};
};

void CardWatch::Loop::PauseFor(milliseconds length) {
    if (deadline_) {
        const auto left = std::chrono::duration_cast<milliseconds>(*deadline_ - Now());
        length = std::max(milliseconds{0}, std::min(length, left));
    }
    if (const std::optional<milliseconds> again = UntilAgain()) {
        length = std::min(length, *again);
    }
    Pause(length);
}

std::optional<milliseconds> CardWatch::Loop::WaitTimeout() const {
    std::optional<milliseconds> timeout;
    if (deadline_) {
        timeout =
            std::max(milliseconds{0}, std::chrono::duration_cast<milliseconds>(*deadline_ - Now()));
    }
    if (const std::optional<milliseconds> again = UntilAgain()) {
        timeout = timeout ? std::min(*timeout, *again) : *again;
    }
    return timeout;
}

std::optional<milliseconds> CardWatch::Loop::UntilAgain() const {
    if (again_ == nullptr) {
        return std::nullopt;
    }
    const std::lock_guard<std::mutex> lock(again_->mutex_);
    std::optional<milliseconds> until;
    if (again_->out_ > 0) {
        until = kLookAtTheDesk;
    }
    for (const ReadAgain::Entry& entry : again_->entries_) {
        const milliseconds left =
            std::max(milliseconds{0}, std::chrono::duration_cast<milliseconds>(entry.at - Now()));
        until = until ? std::min(*until, left) : left;
    }
    return until;
}

void CardWatch::Loop::TakeAgain() {
    if (again_ == nullptr) {
        return;
    }
    std::vector<ReadAgain::Entry> due;
    {
        const std::lock_guard<std::mutex> lock(again_->mutex_);
        auto& entries = again_->entries_;
        for (auto it = entries.begin(); it != entries.end();) {
            if (it->at <= Now()) {
                due.push_back(*it);
                it = entries.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const ReadAgain::Entry& entry : due) {
        if (!table_.StatusOf(entry.reader)) {
            continue;
        }
        table_.Saw(entry.reader, ReaderStatus(entry.state));
        table_.Unserve(entry.reader);
        dueAgain_.push_back(entry.reader);
    }
    if (!due.empty() && due_.empty()) {
        const std::vector<std::string> now = table_.Due();
        due_.assign(now.begin(), now.end());
        SayHeld();
    }
}

WatchEvent CardWatch::Loop::Next() {
    if (end_) {
        return *end_;
    }
    if (reading_) {
        reading_ = false;
        RestartDeadline();
    }
    while (events_.empty()) {
        if (Interrupted()) {
            return End(Kind::kInterrupted);
        }
        if (TimedOut()) {
            return End(Kind::kTimedOut);
        }
        TakeAgain();
        if (!events_.empty()) {
            break;
        }
        if (!due_.empty()) {
            ServeNext();
        } else {
            Look();
        }
    }
    WatchEvent event = std::move(events_.front());
    events_.pop_front();
    reading_ = event.kind == Kind::kCardInserted;
    if (reading_ && again_ != nullptr) {
        const std::lock_guard<std::mutex> lock(again_->mutex_);
        ++again_->out_;
    }
    return event;
}

// One look at the readers: the context and the list when they are due, then one wait; the cards
// due after a wait that changed something.
void CardWatch::Loop::Look() {
    if (!pcsc_.Established() && !Establish()) {
        return;
    }
    if (relist_) {
        Relist();
        if (!pcsc_.Established()) {
            return;
        }
    }
    waited_ = false;
    if (!Wait()) {
        if (pcsc_.Established() && !waited_) {
            PauseFor(quietBackOff_.Next());
        }
        return;
    }
    quietBackOff_.Reset();
    const std::vector<std::string> due = table_.Due();
    due_.assign(due.begin(), due.end());
    SayHeld();
    if (due_.empty()) {
        Hand(Kind::kWaiting, only_.value_or(""));
    }
}

// A card held by another program is read once it is let go, which a wait says: told once.
void CardWatch::Loop::SayHeld() {
    for (const std::string& name : table_.NewlyHeld()) {
        Hand(Kind::kCardBusy, name);
    }
}

// The context of the watch, again and again with a growing pause while the service is away.
bool CardWatch::Loop::Establish() {
    const PcscAnswer answer = pcsc_.Establish();
    if (!answer.Done()) {
        if (!lostSaid_) {
            LoseService(answer.code);
        }
        PauseFor(serviceBackOff_.Next());
        return false;
    }
    serviceBackOff_.Reset();
    if (lostSaid_) {
        Hand(Kind::kServiceBack);
        lostSaid_ = false;
    }
    relist_ = true;
    return true;
}

// The first list: the readers watched, and the one named when it is not there.
void CardWatch::Loop::HandReady(const std::vector<std::string>& listed) {
    readySaid_ = true;
    WatchEvent ready{Kind::kReady, {}, 0};
    ready.readers = table_.Names();
    events_.push_back(std::move(ready));
    if (only_ && !onlySeen_) {
        WatchEvent unknown{Kind::kReaderUnknown, *only_, 0};
        unknown.readers = listed;
        events_.push_back(std::move(unknown));
    }
}

// What the old service said is worth nothing to the new one: every reader starts unknown.
void CardWatch::Loop::LoseService(uint32_t code) {
    pcsc_.Release();
    table_.Clear();
    readerList_ = ReaderStatus{};
    if (!lostSaid_) {
        Hand(Kind::kServiceLost, {}, code);
        lostSaid_ = true;
    }
}

// The readers to watch as PC/SC lists them now; true when the names watched changed. A listing
// that fails for another reason than a lost service keeps the list before, and is tried again
// after a pause that grows.
bool CardWatch::Loop::Relist() {
    const bool hadReaders = !table_.Empty();
    std::vector<std::string> listed;
    const PcscAnswer answer = pcsc_.List(listed);
    if (answer.kind == PcscAnswer::Kind::kServiceLost) {
        LoseService(answer.code);
        return hadReaders;
    }
    if (!answer.Done()) {
        listFailed_ = true;
        relist_ = true;
        return false;
    }
    listFailed_ = false;
    listBackOff_.Reset();
    const ListChange change = table_.Relist(listed);
    if (only_ && std::find(listed.begin(), listed.end(), *only_) != listed.end()) {
        onlySeen_ = true;
    }
    if (!readySaid_) {
        HandReady(listed);
    } else {
        for (const std::string& name : change.added) {
            Hand(Kind::kReaderAdded, name);
        }
    }
    for (const std::string& name : change.removed) {
        Hand(Kind::kReaderRemoved, name);
    }
    readerList_ = ReaderStatus::OfReaderList(static_cast<uint32_t>(listed.size()));
    relist_ = false;
    return change.changed;
}

// One wait for a change of any watched reader; true when a state changed. More readers than one
// wait takes wait in groups, in turn.
bool CardWatch::Loop::Wait() {
    std::vector<ReaderWait> records = table_.WaitRecords();
    if (records.empty() && !usePnp_) {
        // Nothing PC/SC can wait on: look again after a pause.
        relist_ = true;
        return false;
    }
    std::optional<milliseconds> timeout = WaitTimeout();
    // A listing that failed is tried again after its pause, the old list waited on meanwhile.
    if (listFailed_) {
        const milliseconds pause = listBackOff_.Next();
        timeout = timeout ? std::min(*timeout, pause) : pause;
        waited_ = true;
    }
    const size_t pnp = usePnp_ ? 1 : 0;
    if (records.size() + pnp <= statesPerWait_) {
        return WaitOn(records, usePnp_, timeout);
    }
    waited_ = true;
    // Each group for its slice until one changes; then the others only for what they have
    // already, so that cards in several groups are all due at once.
    milliseconds slice = timeout ? std::min(*timeout, kGroupSlice) : kGroupSlice;
    bool changed = false;
    for (size_t start = 0; start < records.size();) {
        const bool withPnp = start == 0 && usePnp_;
        const size_t count = std::min(records.size() - start, statesPerWait_ - (withPnp ? pnp : 0));
        std::vector<ReaderWait> group(records.begin() + static_cast<std::ptrdiff_t>(start),
                                      records.begin() + static_cast<std::ptrdiff_t>(start + count));
        start += count;
        const size_t statesBefore = statesPerWait_;
        if (WaitOn(group, withPnp, slice)) {
            changed = true;
            slice = milliseconds{0};
        }
        if (!pcsc_.Established() || relist_ || statesPerWait_ != statesBefore) {
            return true;
        }
    }
    return changed;
}

// One wait on these readers (and the list's state, `withPnp`); true when a state changed.
bool CardWatch::Loop::WaitOn(std::vector<ReaderWait>& records, bool withPnp,
                             std::optional<milliseconds> timeout) {
    ReaderStatus listNow = readerList_;
    const PcscAnswer answer = pcsc_.Wait(records, withPnp ? &listNow : nullptr, timeout);
    // The service takes fewer at once than were given: one fewer from now on.
    if (answer.kind == PcscAnswer::Kind::kTooMany && records.size() + (withPnp ? 1 : 0) > 1) {
        statesPerWait_ = records.size() + (withPnp ? 1 : 0) - 1;
        waited_ = true;
        return false;
    }
    if (answer.kind == PcscAnswer::Kind::kServiceLost) {
        LoseService(answer.code);
        return false;
    }
    if (answer.kind == PcscAnswer::Kind::kReaderGone) {
        return ReaderWentOrNoPnpReader();
    }
    if (!answer.Done()) {
        relist_ = relist_ || !usePnp_;
        return false;
    }
    const StatusChange change = table_.Update(records);
    for (const std::string& name : change.cardsOut) {
        Hand(Kind::kCardRemoved, name);
    }
    relist_ = relist_ || change.readerGone;
    bool changed = change.changed;
    // Only a list that changed is a change: a PnP reader that does not count the readers as
    // pcsc-lite does (Wine's) would otherwise be a change at every wait, and the watch would
    // spin. The next wait is given what this one said.
    if (withPnp && listNow != readerList_) {
        changed = Relist() || changed;
        if (!pcsc_.Established()) {
            return false;
        }
        readerList_ = listNow;
    }
    if (!usePnp_) {
        relist_ = true;
    }
    return changed;
}

// A reader went, or this PC/SC has no PnP reader: without one, the list is asked for again after
// every quiet wait.
bool CardWatch::Loop::ReaderWentOrNoPnpReader() {
    const bool changed = Relist();
    if (pcsc_.Established() && !changed) {
        usePnp_ = false;
    }
    return changed;
}

void CardWatch::Loop::ServeNext() {
    const std::string name = due_.front();
    due_.pop_front();
    // Held since it was found due: read once let go.
    const std::optional<ReaderStatus> status = table_.StatusOf(name);
    if (!status || status->HeldExclusively()) {
        SayHeld();
        return;
    }
    table_.Serve(name);
    WatchEvent event{Kind::kCardInserted, name, 0, status->EventCount(), false};
    const auto again = std::find(dueAgain_.begin(), dueAgain_.end(), name);
    if (again != dueAgain_.end()) {
        event.again = true;
        dueAgain_.erase(again);
    }
    events_.push_back(std::move(event));
}

CardWatch::CardWatch(std::optional<std::string> reader, std::optional<std::chrono::seconds> timeout,
                     ReadAgain* again)
    : loop_(std::make_unique<Loop>(std::move(reader), timeout, again)) {}

bool ReadAgain::Ask(const WatchEvent& inserted, milliseconds after) {
    cardio::ReaderWatch look;
    if (!look.Establish().Done()) {
        return false;
    }
    std::vector<ReaderWait> record = {{inserted.reader, ReaderStatus{}}};
    const PcscAnswer answer = look.Wait(record, nullptr, milliseconds{0});
    const ReaderStatus now = record[0].status;
    if (!answer.Done() || !now.HoldsCard() || now.EventCount() != inserted.eventCount) {
        return false;
    }
    std::function<void()> wake;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The watch has ended: nothing will hand the card out again.
        if (!wake_) {
            return false;
        }
        entries_.push_back({inserted.reader, Now() + after, now.State()});
        wake = wake_;
    }
    if (wake) {
        wake();
    }
    return true;
}

void ReadAgain::Ended() {
    const std::lock_guard<std::mutex> lock(mutex_);
    out_ = std::max(0, out_ - 1);
}

CardWatch::~CardWatch() = default;

WatchEvent CardWatch::Next() {
    return loop_->Next();
}

namespace {

// What the watch says on standard error of what it met; the line that it waits, once and only
// on a terminal, where someone reads it.
void Say(const WatchEvent& event, bool& waitingSaid) {
    switch (event.kind) {
        case Kind::kServiceLost:
            SayOnStandardError("lost the PC/SC service: " + cardio::PcscReason(event.code) +
                               "; waiting for it to come back");
            break;
        case Kind::kServiceBack:
            SayOnStandardError("the PC/SC service is back");
            break;
        case Kind::kCardBusy:
            SayOnStandardError("the card in " + event.reader +
                               " is held by another program: it is read once let go");
            break;
        // Terminal or not: a watch that waits for a name nobody has is a mistake to see at once.
        case Kind::kReaderUnknown:
            SayOnStandardError(NoSuchReaderLine(event.reader, event.readers));
            break;
        case Kind::kWaiting:
            if (!waitingSaid && StandardErrorIsTerminal()) {
                waitingSaid = true;
                SayOnStandardError("waiting for a card in " + (event.reader.empty()
                                                                   ? std::string("any reader")
                                                                   : event.reader));
            }
            break;
        default:
            break;
    }
}

// What --events tells of what the watch met; the ends are the run's to tell (stopping).
void Tell(const WatchEvent& event, RunEvents& events) {
    nlohmann::ordered_json fields = ReaderField(event.reader);
    switch (event.kind) {
        case Kind::kReady:
            fields = nlohmann::ordered_json::object();
            fields["readers"] = event.readers;
            events.Tell(EventKind::kReady, fields);
            break;
        case Kind::kReaderUnknown:
            fields["readers"] = event.readers;
            events.Tell(EventKind::kReaderUnknown, fields);
            break;
        case Kind::kReaderAdded:
            events.Tell(EventKind::kReaderAdded, fields);
            break;
        case Kind::kReaderRemoved:
            events.Tell(EventKind::kReaderRemoved, fields);
            break;
        // A card handed out again is a retry, which the run tells with its reason.
        case Kind::kCardInserted:
            if (!event.again) {
                events.Tell(EventKind::kCardInserted, fields);
            }
            break;
        case Kind::kCardRemoved:
            events.Tell(EventKind::kCardRemoved, fields);
            break;
        case Kind::kCardBusy:
            events.Tell(EventKind::kCardBusy, fields);
            break;
        case Kind::kServiceLost:
            fields = nlohmann::ordered_json::object();
            fields["pcsc_error"] = PcscErrorObject(event.code);
            fields["message"] = cardio::PcscReason(event.code);
            events.Tell(EventKind::kServiceLost, fields);
            break;
        case Kind::kServiceBack:
            events.Tell(EventKind::kServiceBack);
            break;
        case Kind::kWaiting:
        case Kind::kTimedOut:
        case Kind::kInterrupted:
            break;
    }
}

}  // namespace

std::string NoSuchReaderLine(const std::string& reader, const std::vector<std::string>& listed) {
    std::string line = "no reader \"";
    line += reader;
    line += "\" (the readers: ";
    if (listed.empty()) {
        line += "none";
    }
    for (size_t i = 0; i < listed.size(); ++i) {
        line += i == 0 ? "" : ", ";
        line += listed[i];
    }
    line += "); waiting for it";
    return line;
}

WatchEnd WatchForCards(const std::optional<std::string>& reader,
                       std::optional<std::chrono::seconds> timeout, const WatchHandler& handler,
                       ReadAgain* again, RunEvents* events) {
    CardWatch watch(reader, timeout, again);
    bool waitingSaid = false;
    for (;;) {
        const WatchEvent event = watch.Next();
        Say(event, waitingSaid);
        if (events != nullptr) {
            Tell(event, *events);
        }
        if (event.kind == Kind::kInterrupted) {
            return WatchEnd::kInterrupted;
        }
        if (event.kind == Kind::kTimedOut) {
            return event.reader.empty() ? WatchEnd::kTimedOut : WatchEnd::kReaderNeverCame;
        }
        if (!handler(event)) {
            return Interrupted() ? WatchEnd::kInterrupted : WatchEnd::kStopped;
        }
    }
}

void SetWatchTimeForTests(WatchTimeForTests time) {
    testTime = std::move(time);
}
