// Waiting for cards: --wait (one card) and --watch (every card), with --count and --timeout. One
// loop serves both: it turns PC/SC's waits into events, which its caller handles. What it has
// seen of the readers is kept apart from it (reader_table.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// What a watch meets, handed out one at a time in the order met.
struct WatchEvent {
    enum class Kind {
        kCardInserted,   // a card is due to be read: one already there at the start, or put in
        kCardRemoved,    // a card left its reader (or went mute)
        kCardBusy,       // a card due is held by another program: it is read once let go
        kReaderAdded,    // a reader is watched: listed at the start, or plugged in later
        kReaderRemoved,  // a reader watched is no longer listed
        kServiceLost,    // the PC/SC service went away (`code` says how); said once until back
        kServiceBack,
        kWaiting,        // a change came and no card is due: the watch waits for one
        kTimedOut,       // no card came within the timeout: the watch has ended; `reader` is the
                         // reader named when it was never listed
        kInterrupted,    // Ctrl-C: the watch has ended
        kReady,          // the first list was had: `readers` are watched (their kReaderAdded
                         // left out), the watch waits on them
        kReaderUnknown,  // the reader named is not in the first list (`readers`): waited for
    };
    Kind kind;
    std::string reader;  // the reader concerned, for the events of a reader or a card
    uint32_t code = 0;   // kServiceLost: PC/SC's code
    // kCardInserted: PC/SC's count of cards in and out of the reader when it was handed out, and
    // whether it is the same card handed out again (ReadAgain).
    uint32_t eventCount = 0;
    bool again = false;
    // kReady: the readers watched; kReaderUnknown: the readers listed.
    std::vector<std::string> readers = {};
};

// Cards to read again: a read that failed for a reason that passes (a card not ready yet, a
// holder, a process that could not start) while its card stays in. Asked from any thread (the
// ends of reads in processes of their own come on threads of their own); the watch's loop
// takes them.
class ReadAgain {
  public:
    // Whether the card handed out in `inserted` is still in its reader, the same card (looked
    // at now, on a PC/SC context of its own); if so it is due again `after` this long, or, held
    // by another program, once that one lets it go.
    bool Ask(const WatchEvent& inserted, std::chrono::milliseconds after);
    // A read handed out has ended (retried or not): while reads are out, the watch looks at
    // this desk at least every second.
    void Ended();

  private:
    friend class CardWatch;
    struct Entry {
        std::string reader;
        std::chrono::steady_clock::time_point at;
        uint32_t state;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
    std::function<void()> wake_;  // ends the loop's wait or pause
    int out_ = 0;                 // reads handed out and not ended
};

// Watches `reader`, or when none every reader that PC/SC lists and every reader plugged in
// later: a card already in a reader is due first, then each insertion once (a reader is due
// again only after it lost its card), cards in several readers one after another. It survives a
// PC/SC service that stops or restarts and readers that are unplugged or plugged in, and never
// spins: its waits block in PC/SC, and a wait that changed nothing is followed by a pause. The
// timeout counts from the start and again from the end of each card: the next call of Next after
// a card was handed out. Ctrl-C ends the wait (and the pauses) from its start to its end.
class CardWatch {
  public:
    CardWatch(std::optional<std::string> reader, std::optional<std::chrono::seconds> timeout,
              ReadAgain* again = nullptr);
    ~CardWatch();
    CardWatch(const CardWatch&) = delete;
    CardWatch& operator=(const CardWatch&) = delete;

    // The next event, once it comes; after kTimedOut or kInterrupted, the same again.
    WatchEvent Next();

  private:
    class Loop;
    std::unique_ptr<Loop> loop_;
};

enum class WatchEnd {
    kStopped,          // the handler asked to stop
    kInterrupted,      // Ctrl-C
    kTimedOut,         // no card came within the timeout
    kReaderNeverCame,  // no card came within the timeout: the reader named was never listed
};

// Called for each event of a watch; returns whether to go on.
using WatchHandler = std::function<bool(const WatchEvent& event)>;

class RunEvents;

// A watch from its start to its end: each event is said on standard error where it says
// something (the service lost and back, a card another program holds, a reader named that is
// not listed, and once, on a terminal, that the watch waits), told to `events` (--events) and
// then handed to `handler`. `again`: where the reads ask for their cards again.
WatchEnd WatchForCards(const std::optional<std::string>& reader,
                       std::optional<std::chrono::seconds> timeout, const WatchHandler& handler,
                       ReadAgain* again = nullptr, RunEvents* events = nullptr);

// The line of a reader named that is not listed: `no reader "X" (the readers: A, B); waiting
// for it`.
std::string NoSuchReaderLine(const std::string& reader, const std::vector<std::string>& listed);
