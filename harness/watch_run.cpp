// The watch's run: every card of the reader of -a, else of #First of readers.ini, else of every
// reader, each read as a run of its own: in this process, one after another, or in a process of
// its own, several at once. What follows each read is AfterReads's.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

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
// the watch ends; the number of reads started and the watch's end.
struct WatchedCards {
    WatchEnd end;
    uint32_t reads;
};

WatchedCards WatchCards(const RunSettings& settings, const std::optional<std::string>& reader,
                        const AfterReads& after,
                        const std::function<void(const std::string&)>& read) {
    uint32_t reads = 0;
    const WatchEnd end = WatchForCards(reader, settings.timeout, [&](const WatchEvent& event) {
        if (event.kind != WatchEvent::Kind::kCardInserted) {
            return true;
        }
        // Asked to stop, or nowhere to write what is read: no new read.
        if (Interrupted() || after.OutputLost()) {
            return false;
        }
        read(event.reader);
        ++reads;
        return !after.OutputLost() && (!settings.count || reads < *settings.count);
    });
    return {end, reads};
}

// The end of a watch: the highest of the reads' codes (0 when every read succeeded); 1 when the
// timeout came before any read.
int WatchExitCode(const RunSettings& settings, const WatchReaders& readers,
                  const WatchedCards& watched, int highest) {
    if (watched.end == WatchEnd::kTimedOut && watched.reads == 0) {
        SayOnStandardError(NoCardWithin(readers.first ? *readers.first : "any reader", settings));
        return kExitFailure;
    }
    return highest;
}

// Each card read at once, whatever the other readers do, as a one-shot run in a process of its
// own, and what follows it done when it ends, in the order the reads end. A watch that ends lets
// the reads in progress finish.
int WatchInProcessesOfTheirOwn(const RunSettings& settings, const WatchReaders& readers) {
    AfterReads after(settings);
    WatchedCards watched{};
    {
        ParallelReads parallel(
            OwnProgramFile(), ReadArguments(settings, readers), ReadsAtOnce(settings),
            [&after](EndedRead read) { after.Take(read); }, settings.readTimeout);
        watched = WatchCards(settings, std::nullopt, after,
                             [&parallel](const std::string& reader) { parallel.Start(reader); });
    }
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

int RunWatch(const RunSettings& settings, ScriptFunction script, ReadPlaces places) {
    SayFileLossesAtOnce();
    const WatchReaders readers = ReadersToWatch(settings);
    if (InProcessesOfTheirOwn(places, settings, readers)) {
        return WatchInProcessesOfTheirOwn(settings, readers);
    }
    // One reader watched, or one read at a time: each read in this process, one after another.
    AfterReads after(settings);
    const WatchedCards watched =
        WatchCards(settings, readers.first, after, [&](const std::string& reader) {
            const ReadResult result = ReadOneCard(settings, readers, reader, script);
            after.Take(result);
            // A read given up at a stop is still running: the watch ends here, its files complete.
            if (result.abnormalEnd == AbnormalEnd::kInterrupted) {
                EndRunNow(after.HighestExitCode());
            }
        });
    return WatchExitCode(settings, readers, watched, after.HighestExitCode());
}
