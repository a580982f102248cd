// --events: what a watch or a wait meets, as JSON lines of their own among the records on
// standard output, for a supervisor: ready, readers and cards coming and going, the service lost
// and back, retries, the end. Records and events take their numbers from one sequence, so that
// the stream's `sequence` rises by one from line to line whatever kind each line is.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// The numbers of a run's numbered lines. A line is written while it holds its number, under the
// one lock of every numbered line, so that the lines leave in the order of their numbers and no
// two are ever mixed.
class LineSequence {
  public:
    // Calls `write` with the next number, under the lock; the number is taken whatever `write`
    // does with it.
    void Next(const std::function<void(uint32_t)>& write);
    // The last number taken; 0 before any.
    uint32_t Last();

  private:
    std::mutex mutex_;
    uint32_t last_ = 0;
};

enum class EventKind {
    kReady,          // the watch has listed the readers and waits on them: `readers`
    kReaderAdded,    // a reader watched came (plugged in, or listed again after the service)
    kReaderRemoved,  // a reader watched is no longer listed
    kCardInserted,   // a card is due to be read: one in its reader at the start, or put in
    kCardRemoved,    // a card left its reader
    kCardBusy,       // a card due is held by another program: it is read once let go
    kServiceLost,    // the PC/SC service went away: `pcsc_error`, `message`
    kServiceBack,
    kReaderUnknown,  // the reader named (-a, readers.ini) is not listed: `reader`, `readers`
    kRetry,          // a read that failed for a passing reason is made again
    kLostOutput,     // standard output lost a record: no more cards are read
    kStopping,       // the watch ends: `reason` count, timeout or signal (`signal`)
    kExecFailed,     // a hook of --exec did not succeed
    kDuplicate,      // --unique kept back a card read before: `reader`, `serial_number`,
                     // `first_sequence`
};

// The event's name, as its "event" field gives it: "ready", "reader_added", ...
const char* EventName(EventKind kind);

// The events' own schema: the minor number grows when a field or an event is added, the major
// one when one goes or changes.
inline constexpr char kEventSchemaVersion[] = "1.0";

// Writes a line to standard output in one write; false when it did not get there in full.
using WriteLine = std::function<bool(std::string_view line)>;

class RunEvents {
  public:
    // `on`: --events was given; otherwise Tell does nothing. `write`: where the lines go,
    // standard output unless a test gives a place of its own.
    explicit RunEvents(bool on, WriteLine write = nullptr);

    bool On() const { return on_; }
    // The sequence that records take their numbers from too.
    LineSequence& Sequence() { return sequence_; }

    // Writes the event: "schema_version", "event", "sequence", "time" (now), then `fields` in
    // their order. "ready" is told once in a run, its later ones (a wait that waits again)
    // are left out. A line that does not get out is lost, as a record would be.
    void Tell(EventKind kind, nlohmann::ordered_json fields = nlohmann::ordered_json::object());

  private:
    const bool on_;
    const WriteLine write_;
    LineSequence sequence_;
    std::mutex readyMutex_;
    bool readySaid_ = false;
};

// The fields of an event about one reader: {"reader": name}.
nlohmann::ordered_json ReaderField(const std::string& reader);
