// The readers that a watch watches and what it has seen of each: what PC/SC's lists and waits
// report goes in, the readers whose card is due to be read come out. It keeps no clock and makes
// no call: the watch's loop (watch.cpp) asks PC/SC and hands the answers over.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cardio/readers.hpp"

struct WatchedReader {
    std::string name;
    cardio::ReaderStatus status;  // the state last seen, given to the next wait
    bool served = false;          // its card was read; due again once it left
    uint32_t servedEvents = 0;    // the event count when it was read
    bool busySaid = false;        // that its card is held was said, for this card

    // Its card is to be read: one PC/SC can talk to, not held by another program, and not the
    // one read already.
    bool Due() const;
    // Its card would be due but another program holds it.
    bool Held() const;
};

// What a new list changed of the readers watched.
struct ListChange {
    std::vector<std::string> added;
    std::vector<std::string> removed;
    bool changed = false;  // the names watched, in their order, differ from those before
};

// What a wait's answer changed of the readers watched.
struct StatusChange {
    std::vector<std::string> cardsOut;  // readers whose card left (or went mute)
    bool changed = false;               // a reader's state differs from the one last seen
    bool readerGone = false;            // a reader went: the list is to be asked for again
};

class ReaderTable {
  public:
    // Watches the reader named, or every reader listed when none is.
    explicit ReaderTable(std::optional<std::string> only) : only_(std::move(only)) {}

    // The readers as PC/SC lists them now, in its order: those that stay keep what was seen of
    // them, the others start unknown.
    ListChange Relist(const std::vector<std::string>& listed);
    // Forgets every reader, saying nothing of them: a new service knows nothing of what the old
    // one said.
    void Clear() { readers_.clear(); }

    // The next wait's readers, each with the state last seen.
    std::vector<cardio::ReaderWait> WaitRecords() const;
    // What a wait that was done reports of some or all of the readers (by name: a wait may take
    // a group of them).
    StatusChange Update(std::span<const cardio::ReaderWait> reported);

    // The readers whose card is due, in the order of the list.
    std::vector<std::string> Due() const;
    // The reader's card is being read: it is due again once it has left.
    void Serve(const std::string& name);
    // The reader's card is to be read again, the same card: due as if it had not been read.
    void Unserve(const std::string& name);
    // The readers whose card is held and not said to be so yet; said from now on.
    std::vector<std::string> NewlyHeld();

    // The state of a reader watched, and a state seen outside a wait of the table's.
    std::optional<cardio::ReaderStatus> StatusOf(const std::string& name) const;
    void Saw(const std::string& name, cardio::ReaderStatus status);

    std::vector<std::string> Names() const;
    bool Empty() const { return readers_.empty(); }

  private:
    WatchedReader* Find(const std::string& name);
    const WatchedReader* Find(const std::string& name) const;

    std::optional<std::string> only_;
    std::vector<WatchedReader> readers_;
};
