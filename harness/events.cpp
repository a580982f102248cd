/*
 * Builds each event as one JSON line and writes it while the sequence's lock is held, so lines
 * that share the sequence leave in number order. Tell first drops what is not to be said, then
 * writes inside the callback that receives the number. Numbers start at 1, and one whose write
 * fails is not given out again.
 */
#include "harness/events.hpp"

#include <chrono>
#include <utility>

#include "output/output.hpp"
#include "output/read_result.hpp"

namespace {

using Json = nlohmann::ordered_json;

// No indentation: the whole event on one line.
constexpr int kCompact = -1;

}  // namespace

void LineSequence::Next(const std::function<void(uint32_t)>& write) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // The mutex is not recursive: a `write` that called Next or Last on this sequence would
    // deadlock.
    write(++last_);
}

uint32_t LineSequence::Last() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return last_;
}

const char* EventName(EventKind kind) {
    switch (kind) {
        case EventKind::kReady:
            return "ready";
        case EventKind::kReaderAdded:
            return "reader_added";
        case EventKind::kReaderRemoved:
            return "reader_removed";
        case EventKind::kCardInserted:
            return "card_inserted";
        case EventKind::kCardRemoved:
            return "card_removed";
        case EventKind::kCardBusy:
            return "card_busy";
        case EventKind::kServiceLost:
            return "service_lost";
        case EventKind::kServiceBack:
            return "service_back";
        case EventKind::kReaderUnknown:
            return "reader_unknown";
        case EventKind::kRetry:
            return "retry";
        case EventKind::kLostOutput:
            return "output_lost";
        case EventKind::kStopping:
            return "stopping";
        case EventKind::kExecFailed:
            return "exec_failed";
        case EventKind::kDuplicate:
            return "duplicate";
    }
    return "unknown";
}

RunEvents::RunEvents(bool on, WriteLine write)
    : on_(on),
      write_(write ? std::move(write)
                   : WriteLine([](std::string_view line) { return WriteStandardOutput(line); })) {}

void RunEvents::Tell(EventKind kind, Json fields) {
    if (!on_) {
        return;
    }
    if (kind == EventKind::kReady) {
        // Testing and setting the flag under one lock keeps two threads from both telling "ready";
        // the one left out takes no number, so the sequence has no gap.
        const std::lock_guard<std::mutex> lock(readyMutex_);
        if (readySaid_) {
            return;
        }
        readySaid_ = true;
    }
    sequence_.Next([&](uint32_t sequence) {
        Json event;
        event["schema_version"] = kEventSchemaVersion;
        event["event"] = EventName(kind);
        event["sequence"] = sequence;
        event["time"] = UtcTimeText(std::chrono::system_clock::now());
        // A field named like one of the four above would replace that value in its place.
        for (const auto& field : fields.items()) {
            event[field.key()] = field.value();
        }
        // A reader's name that is not UTF-8 gets U+FFFD for its stray bytes, as in a record.
        write_(event.dump(kCompact, ' ', false, Json::error_handler_t::replace) + "\n");
    });
}

// The name's bytes are stored unchecked; nlohmann::json checks UTF-8 when it dumps, which is where
// Tell replaces stray bytes.
Json ReaderField(const std::string& reader) {
    Json fields;
    fields["reader"] = reader;
    return fields;
}
