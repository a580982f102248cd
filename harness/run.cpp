#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "command/command.hpp"
#include "harness/command_line.hpp"
#include "harness/harness.hpp"
#include "harness/options.hpp"
#include "harness/parallel_reads.hpp"
#include "harness/watch.hpp"
#include "output/channel.hpp"
#include "output/output.hpp"
#include "output/read_record.hpp"

namespace {

// Lets the user read the console before the window or the terminal goes; end of input ends the
// wait as well.
void PauseIfAsked(const RunSettings& settings) {
    if (settings.pauseOnError) {
        std::getchar();
    }
}

// What the script is handed: the key /log, and whether it writes its lines itself.
ScriptSettings ScriptSettingsOf(const RunSettings& settings) {
    return {settings.log, !settings.json};
}

// The read's end: its record on standard output when asked for, and why it failed on standard
// error. Returns the exit code, which a record that cannot be written turns into a failure.
int ReportRead(const RunSettings& settings, int code) {
    CurrentRead.exitCode = code;
    // Whatever made the result lines, a run that failed afterwards has not read the card.
    if (code != kExitSuccess && CurrentRead.outcome == ReadOutcome::kRead) {
        CurrentRead.outcome = ReadOutcome::kFailed;
    }
    if (settings.json && !WriteStandardOutput(ReadRecordJson(CurrentRead))) {
        NoteFailure("cannot write to standard output");
        code = kExitFailure;
    }
    if (code != kExitSuccess) {
        SayOnStandardError(FailureText(CurrentRead));
    }
    return code;
}

std::string NoCardWithin(const std::string& where, const RunSettings& settings) {
    return "no card in " + where + " within " + std::to_string(settings.timeout->count()) + " s";
}

// The script inside its guard; then the card's status and the close. A failure of the guard's
// own status check or close leaves it for the outer guard.
int RunScriptGuarded(const RunSettings& settings, ScriptFunction script) {
    try {
        script(ScriptSettingsOf(settings));
        if (IsCardActive()) {
            CloseReader();
        }
    } catch (...) {
        // The failure has explained itself already; the handler only ends the run.
        PrintMessage(kDefaultMessageType, kInfo, "Exception in Script\n");
        PauseIfAsked(settings);
        if (IsCardActive()) {
            CloseReader();
        }
        return kExitScriptFailed;
    }
    return kExitSuccess;
}

// What the outer guard does with a failure that reached it.
int EndedInMain(const RunSettings& settings) {
    PrintMessage(kDefaultMessageType, kInfo, "Exception in main\n");
    PauseIfAsked(settings);
    return kExitFailure;
}

// --wait: the one card of the watch, in the chosen reader. Nothing to wait for when the reader
// has no name: the run then reports that as ever. An exit code when the run ends here.
std::optional<int> WaitForCard(const RunSettings& settings) {
    const std::string reader = ReaderContext.current->name;
    if (!settings.wait || reader.empty()) {
        return std::nullopt;
    }
    const WatchEnd end = WatchForCards(reader, settings.timeout, [](const WatchEvent& event) {
        return event.kind != WatchEvent::Kind::kCardInserted;  // one card
    });
    if (end == WatchEnd::kTimedOut) {
        NoteFailure(NoCardWithin(reader, settings));
        return kExitFailure;
    }
    if (end == WatchEnd::kInterrupted) {
        NoteFailure("interrupted while waiting for a card");
        return kExitFailure;  // the user ended the run
    }
    return std::nullopt;
}

// Keys, reader, the script inside its two guards, and the exit code.
int RunGuarded(const RunSettings& settings, ScriptFunction script) {
    try {
        if (settings.firstReader) {
            SelectFirstReader(settings.firstReader->c_str());
        } else if (ReadReaderSettings() == 0) {
            ChooseReader();
        }
        if (settings.secondReader) {
            SelectSecondReader(settings.secondReader->c_str());
        }
        // The script always starts on the first reader.
        SelectFirstReader(nullptr);
        CurrentRead.reader = ReaderContext.current->name;
        if (const std::optional<int> code = WaitForCard(settings)) {
            return *code;
        }
        return RunScriptGuarded(settings, script);
    } catch (...) {
        // No status check here: whatever failed may have left the reader in any state. What
        // the reader state holds is released once the run has ended.
        return EndedInMain(settings);
    }
}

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
        ReadReaderSettings();
        readers.first = ReaderContext.slots[0].name;
        readers.second = ReaderContext.slots[1].name;
        ForgetReaders();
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

// One read of a watch, as a run of its own with the reader of the card: the same guards, and
// afterwards nothing left of it that the next read could meet (sessions, reader state, the
// last command, the sink the script registered).
int ReadOneCard(const RunSettings& settings, const std::string& reader, const std::string& second,
                uint32_t sequence, ScriptFunction script) {
    const SinkRegistration sink = CurrentSinkRegistration();
    CurrentRead = ReadRecord{};
    CurrentRead.reader = reader;
    CurrentRead.watch = WatchPlace{sequence, std::chrono::system_clock::now()};
    int code = kExitSuccess;
    try {
        SelectFirstReader(reader.c_str());
        if (!second.empty()) {
            SelectSecondReader(second.c_str());
        }
        SelectFirstReader(nullptr);
        code = RunScriptGuarded(settings, script);
    } catch (...) {
        code = EndedInMain(settings);
    }
    ReleaseReaders();
    code = ReportRead(settings, code);
    ForgetReaders();
    LastApdu = Apdu{};
    SetMessageSink(sink.sink, sink.level);
    return code;
}

// What each read in a process of its own is given after its -a: the options of the command
// line that it is given, and the second reader of readers.ini, which a run with -a does not read.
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

// The end of a watch: the highest of the reads' codes (0 when every read succeeded); 1 when the
// timeout came before any read.
int WatchExitCode(const RunSettings& settings, const WatchReaders& readers, WatchEnd end,
                  uint32_t reads, int highest) {
    if (end == WatchEnd::kTimedOut && reads == 0) {
        SayOnStandardError(NoCardWithin(readers.first ? *readers.first : "any reader", settings));
        return kExitFailure;
    }
    return highest;
}

// With --json, a read's record as the watch's: its place among the records as they are written
// (reads that overlap end in their own order) and the time it began.
void GiveWatchPlace(const RunSettings& settings, EndedRead& read) {
    if (!settings.json) {
        return;
    }
    for (ChannelFrame& frame : read.output) {
        if (frame.stream == ChannelStream::kStandardOutput) {
            frame.text = WithWatchPlace(frame.text, WatchPlace{read.number, read.began});
        }
    }
}

// --watch of every reader: each card read at once, whatever the other readers do, as a one-shot
// run in a process of its own, and its output written whole when it ends, in the order the
// reads end. A watch that ends lets the reads in progress finish.
int RunParallelWatch(const RunSettings& settings, const WatchReaders& readers) {
    int highest = kExitSuccess;
    uint32_t reads = 0;
    WatchEnd end = WatchEnd::kStopped;
    {
        ParallelReads parallel(ProgramFilePath(), ReadArguments(settings, readers),
                               ReadsAtOnce(settings), [&highest, &settings](EndedRead read) {
                                   GiveWatchPlace(settings, read);
                                   highest = std::max(highest, WriteEndedRead(read));
                               });
        end = WatchForCards(std::nullopt, settings.timeout, [&](const WatchEvent& event) {
            if (event.kind != WatchEvent::Kind::kCardInserted) {
                return true;
            }
            parallel.Start(event.reader);
            ++reads;
            return !settings.count || reads < *settings.count;
        });
    }
    return WatchExitCode(settings, readers, end, reads, highest);
}

// Whether a watch reads its cards in processes of their own: the program's own wish, for a watch
// of every reader that may read more than one card at once. A read's process never starts reads
// itself.
bool InProcessesOfTheirOwn(ReadPlaces places, const RunSettings& settings,
                           const WatchReaders& readers) {
    return places == ReadPlaces::kProcessesOfTheirOwn && !readers.first &&
           ReadsAtOnce(settings) > 1 && std::getenv(kReadChannelVariable) == nullptr;
}

// --watch: every card, until Ctrl-C, --count reads or --timeout. One reader watched, or one read
// at a time: each read in this process, one after another.
int RunWatch(const RunSettings& settings, ScriptFunction script, ReadPlaces places) {
    const WatchReaders readers = ReadersToWatch(settings);
    if (InProcessesOfTheirOwn(places, settings, readers)) {
        return RunParallelWatch(settings, readers);
    }
    int highest = kExitSuccess;
    uint32_t reads = 0;
    const WatchEnd end =
        WatchForCards(readers.first, settings.timeout, [&](const WatchEvent& event) {
            if (event.kind != WatchEvent::Kind::kCardInserted) {
                return true;
            }
            ++reads;
            highest = std::max(highest,
                               ReadOneCard(settings, event.reader, readers.second, reads, script));
            return !settings.count || reads < *settings.count;
        });
    return WatchExitCode(settings, readers, end, reads, highest);
}

// What the command line holds that the program does not take, said on standard error: an
// unknown option ends the run at once, before a tool option; an argument without effect does
// not; a refused number ends it before any reader is touched. An exit code when the run ends here.
std::optional<int> RefuseUnknownOption(const RunSettings& settings) {
    if (!settings.unknownOption) {
        return std::nullopt;
    }
    SayOnStandardError("unknown option " + *settings.unknownOption + " (see --help)");
    return kExitFailure;
}

std::optional<int> RefuseTheRest(const RunSettings& settings) {
    for (const std::string& argument : settings.withoutEffect) {
        SayOnStandardError(argument + " has no effect");
    }
    for (const std::string& refusal : settings.refused) {
        SayOnStandardError(refusal);
    }
    return settings.refused.empty() ? std::nullopt : std::optional(kExitFailure);
}

// The command line's checks and tool options, then one read or the watch. `reading` ends true
// when one read was made, whose record the caller writes; a watch writes each read's own.
int RunCommandLine(int count, const char* const* vector, ScriptFunction script, ReadPlaces places,
                   RunSettings& settings, bool& reading) {
    try {
        ParseCommandLine(count, vector);
        settings = ReadRunSettings(count, vector);
        if (const std::optional<int> code = RefuseUnknownOption(settings)) {
            return *code;
        }
        if (settings.instead != nullptr) {
            return RunToolOption(*settings.instead);
        }
        if (const std::optional<int> code = RefuseTheRest(settings)) {
            return *code;
        }
    } catch (...) {
        return EndedInMain(settings);
    }
    if (!settings.watch) {
        reading = true;
        return RunGuarded(settings, script);
    }
    try {
        return RunWatch(settings, script, places);
    } catch (...) {
        return EndedInMain(settings);
    }
}

}  // namespace

int RunMain(int count, const char* const* vector, ScriptFunction script, ReadPlaces places) {
    RunSettings settings;
    bool reading = false;
    const int code = RunCommandLine(count, vector, script, places, settings, reading);
    // Whichever way the run ended (a card found removed or unpowered at the end, a failure
    // after the result, a failed status check), no connection or context is left open.
    ReleaseReaders();
    return reading ? ReportRead(settings, code) : code;
}
