// The watch's run: every card of the reader of -a, else of #First of readers.ini, else of every
// reader, each read as a run of its own: in this process, one after another, or in a process of
// its own, several at once. What follows each read is AfterReads's.
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cardio/readers.hpp"
#include "harness/after_read.hpp"
#include "harness/parallel_reads.hpp"
#include "harness/platform.hpp"
#include "harness/run.hpp"
#include "harness/stop.hpp"
#include "harness/watch.hpp"
#include "output/channel.hpp"
#include "output/current_read.hpp"
#include "output/output.hpp"

namespace {

// The readers of a watch: the reader of -a, else #First of readers.ini, else none (every
// reader); and the second reader's name that each read stores, as a run of its own would.
struct WatchReaders {
    std::optional<std::string> first;
    std::string second;
};

WatchReaders ReadersToWatch(const RunSettings& settings) {
    WatchReaders readers;
    if (settings.firstReader) {
        readers.first = settings.firstReader;
    } else {
        const SinkRegistration sink = CurrentSinkRegistration();
        ReadReaderSettings();
        readers.first = ReaderContext.slots[0].name;
        readers.second = ReaderContext.slots[1].name;
        PutBackReadState(sink);
    }
    if (settings.secondReader) {
        readers.second = *settings.secondReader;
    }
    // An empty name names no reader: every reader is watched.
    if (readers.first && readers.first->empty()) {
        readers.first.reset();
    }
    return readers;
}

// One read of a watch in this process, as a run of its own with the reader of the card: the
// same guards, and afterwards nothing left of it that the next read could meet.
ReadResult ReadOneCard(const RunSettings& settings, const WatchReaders& readers,
                       const std::string& reader, ScriptFunction script) {
    const SinkRegistration sink = CurrentSinkRegistration();
    const std::string second = readers.second;
    const ReadResult result = ReadWithinStopBound(
        settings, script,
        [reader, second] {
            CurrentRead.reader = reader;
            SelectFirstReader(reader.c_str());
            if (!second.empty()) {
                SelectSecondReader(second.c_str());
            }
            SelectFirstReader(nullptr);
            return std::optional<int>();
        },
        reader);
    if (result.abnormalEnd != AbnormalEnd::kInterrupted) {
        PutBackReadState(sink);
    }
    return result;
}

// What each read in a process of its own is given after its -a: the options of the command line
// that it is given, and the second reader of readers.ini, which a run with -a does not read.
// Arguments without effect stay out: the watch has named them once.
std::vector<std::string> ReadArguments(const RunSettings& settings, const WatchReaders& readers) {
    std::vector<std::string> arguments = settings.forEachRead;
    if (!settings.secondReader && !readers.second.empty()) {
        arguments.push_back(option::kSecondReader.spelling + readers.second);
    }
    return arguments;
}

// Reads at once: --parallel, else one per reader.
size_t ReadsAtOnce(const RunSettings& settings) {
    return settings.parallel ? *settings.parallel : std::numeric_limits<size_t>::max();
}

// The cards of the watch, each handed to `read` as it is due, until --count reads were started or
// the watch ends; the number of reads started and the watch's end. `read` says whether the read
// counts: one to be made again does not (yet), the one that is made again does.
struct WatchedCards {
    WatchEnd end;
    uint32_t reads;
};

WatchedCards WatchCards(const RunSettings& settings, const std::optional<std::string>& reader,
                        AfterReads& after, ReadAgain& desk,
                        const std::function<bool(const WatchEvent&)>& read) {
    uint32_t reads = 0;
    const WatchEnd end = WatchForCards(
        reader, settings.timeout,
        [&](const WatchEvent& event) {
            if (event.kind != WatchEvent::Kind::kCardInserted) {
                return true;
            }
            // Asked to stop, or nowhere to write what is read: no new read.
            if (Interrupted() || after.OutputLost()) {
                return false;
            }
            // A read that is to be made again is not counted until it is.
            const bool counted = read(event);
            reads += counted ? 1 : 0;
            return !after.OutputLost() && (!settings.count || reads < *settings.count);
        },
        &desk, &after.Events());
    // Its end told at once: the reads in progress still end after it. A watch whose output is
    // lost has nowhere to tell it.
    if (!after.OutputLost()) {
        TellStopping(after.Events(), end);
    }
    return {end, reads};
}

// The tries of each reader's card: a read that failed for a reason that passes is made again
// while the card stays in, up to kMostRetries times within about a second for a card not ready
// (or a read's process that could not start), for as long as it stays in for one held by
// another program. Its result is kept until its card is read again, and taken when that never
// comes (the watch ended first, the card left), so no read is left without its record.
class Tries {
  public:
    Tries(const RunSettings& settings, ReadAgain& desk, RunEvents& events)
        : settings_(settings), desk_(desk), events_(events) {}

    // A card handed out: its tries so far.
    uint32_t Inserted(const WatchEvent& event) {
        const std::lock_guard<std::mutex> lock(mutex_);
        Reader& reader = readers_[event.reader];
        reader.inserted = event;
        reader.retries = event.again ? reader.retries + 1 : 0;
        reader.kept = nullptr;
        return reader.retries;
    }

    // Whether the read that ended so (its PC/SC code, how it ended) is made again; then its
    // result is kept. Said in /log.
    bool Again(const std::string& name, const ReadResult& result, std::function<void()> takeLater) {
        const std::lock_guard<std::mutex> lock(mutex_);
        Reader& reader = readers_[name];
        const std::optional<std::chrono::milliseconds> pause = RetryPause(result, reader.retries);
        if (!pause) {
            return false;
        }
        if (!desk_.Ask(reader.inserted, *pause)) {
            return false;
        }
        reader.kept = std::move(takeLater);
        TellRetry(events_, result, name, reader.retries + 1);
        if (settings_.log) {
            PrintMessage(kDefaultMessageType, kInfo, "The card in %s is read again (%s)\n",
                         name.c_str(), FailureText(result).c_str());
        }
        return true;
    }

    // What takes each result kept of a read whose card was not read again.
    std::vector<std::function<void()>> Left() {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::function<void()>> left;
        for (auto& [name, reader] : readers_) {
            if (reader.kept) {
                left.push_back(std::move(reader.kept));
                reader.kept = nullptr;
            }
        }
        return left;
    }

  private:
    struct Reader {
        WatchEvent inserted{WatchEvent::Kind::kCardInserted, {}, 0, 0, false};
        uint32_t retries = 0;
        std::function<void()> kept;
    };

    const RunSettings& settings_;
    ReadAgain& desk_;
    RunEvents& events_;
    std::mutex mutex_;
    std::map<std::string, Reader> readers_;
};

// The end of a watch: the highest of the reads' codes (0 when every read succeeded); 1 when the
// timeout came before any read.
int WatchExitCode(const RunSettings& settings, const WatchReaders& readers,
                  const WatchedCards& watched, int highest) {
    const bool timedOut =
        watched.end == WatchEnd::kTimedOut || watched.end == WatchEnd::kReaderNeverCame;
    if (timedOut && watched.reads == 0) {
        SayOnStandardError(
            NoCardWithin(readers.first ? *readers.first : "any reader", settings, watched.end));
        return kExitFailure;
    }
    return highest;
}

// Each card read at once, whatever the other readers do, as a one-shot run in a process of its
// own, and what follows it done when it ends, in the order the reads end. A watch that ends lets
// the reads in progress finish.
int WatchInProcessesOfTheirOwn(const RunSettings& settings, const WatchReaders& readers,
                               AfterReads& after) {
    ReadAgain desk;
    Tries tries(settings, desk, after.Events());
    WatchedCards watched{};
    {
        ParallelReads parallel(
            OwnProgramFile(), ReadArguments(settings, readers), ReadsAtOnce(settings),
            [&](EndedRead read) {
                ReadResult failed;
                failed.exitCode = read.exitCode.value_or(kExitFailure);
                failed.failure = read.result ? read.result->failure : read.failure;
                failed.pcscError = read.result ? read.result->pcscError : std::nullopt;
                failed.abnormalEnd = read.abnormalEnd;
                const bool again =
                    tries.Again(read.reader, failed, [&after, read] { after.Take(read); });
                desk.Ended();
                if (!again) {
                    after.Take(read);
                }
            },
            settings.readTimeout);
        watched = WatchCards(settings, std::nullopt, after, desk, [&](const WatchEvent& event) {
            parallel.Start(event.reader, tries.Inserted(event));
            // Counted when it starts: a card started again is the same read.
            return !event.again;
        });
    }
    // Reads to be made again whose card the watch did not hand out again: their failures.
    for (const std::function<void()>& take : tries.Left()) {
        take();
    }
    after.Finish(watched.end == WatchEnd::kInterrupted);
    return WatchExitCode(settings, readers, watched, after.HighestExitCode());
}

// Whether a watch reads its cards in processes of their own: the program's own wish, for a watch
// of every reader that may read more than one card at once. A read's process never starts reads
// itself.
bool InProcessesOfTheirOwn(ReadPlaces places, const RunSettings& settings,
                           const WatchReaders& readers) {
    return places == ReadPlaces::kProcessesOfTheirOwn && !readers.first &&
           ReadsAtOnce(settings) > 1 && !ReadChannelConnected();
}

}  // namespace

int RunWatch(const RunSettings& settings, ScriptFunction script, ReadPlaces places,
             AfterReads& after) {
    SayFileLossesAtOnce();
    const WatchReaders readers = ReadersToWatch(settings);
    if (InProcessesOfTheirOwn(places, settings, readers)) {
        return WatchInProcessesOfTheirOwn(settings, readers, after);
    }
    // One reader watched, or one read at a time: each read in this process, one after another,
    // its lines written once it is known not to be made again (linesAfterRead).
    ReadAgain desk;
    Tries tries(settings, desk, after.Events());
    const WatchedCards watched =
        WatchCards(settings, readers.first, after, desk, [&](const WatchEvent& event) {
            const uint32_t retries = tries.Inserted(event);
            ReadResult result = ReadOneCard(settings, readers, event.reader, script);
            result.retries = retries;
            desk.Ended();
            // A read given up at a stop is still running: the watch ends here, its files and
            // its hooks' ends complete.
            if (result.abnormalEnd == AbnormalEnd::kInterrupted) {
                TellStopping(after.Events(), WatchEnd::kInterrupted);
                after.Take(result);
                after.Finish(true);
                EndRunNow(after.HighestExitCode());
            }
            if (tries.Again(event.reader, result, [&after, result] { after.Take(result); })) {
                return false;
            }
            after.Take(result);
            return true;
        });
    for (const std::function<void()>& take : tries.Left()) {
        take();
    }
    after.Finish(watched.end == WatchEnd::kInterrupted);
    return WatchExitCode(settings, readers, watched, after.HighestExitCode());
}
