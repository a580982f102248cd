// Waiting for cards: --wait (one card) and --watch (every card), with --count and --timeout. One
// loop serves both: it turns PC/SC's waits into events, which its caller handles. What it has
// seen of the readers is kept apart from it (reader_table.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// What a watch meets, handed out one at a time in the order met.
struct WatchEvent {
    enum class Kind {
        kCardInserted,   // a card is due to be read: one already there at the start, or put in
        kCardRemoved,    // a card left its reader (or went mute)
        kCardBusy,       // the card due next is still held by another program, after a wait
        kReaderAdded,    // a reader is watched: listed at the start, or plugged in later
        kReaderRemoved,  // a reader watched is no longer listed
        kServiceLost,    // the PC/SC service went away (`code` says how); said once until back
        kServiceBack,
        kWaiting,      // a change came and no card is due: the watch waits for one
        kTimedOut,     // no card came within the timeout: the watch has ended
        kInterrupted,  // Ctrl-C: the watch has ended
    };
    Kind kind;
    std::string reader;  // the reader concerned, for the events of a reader or a card
    uint32_t code = 0;   // kServiceLost: PC/SC's code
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
    CardWatch(std::optional<std::string> reader, std::optional<std::chrono::seconds> timeout);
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
    kStopped,      // the handler asked to stop
    kInterrupted,  // Ctrl-C
    kTimedOut,     // no card came within the timeout
};

// Called for each event of a watch; returns whether to go on.
using WatchHandler = std::function<bool(const WatchEvent& event)>;

// A watch from its start to its end: each event is said on standard error where it says
// something (the service lost and back, a card another program holds, and once, on a terminal,
// that the watch waits) and then handed to `handler`.
WatchEnd WatchForCards(const std::optional<std::string>& reader,
                       std::optional<std::chrono::seconds> timeout, const WatchHandler& handler);
