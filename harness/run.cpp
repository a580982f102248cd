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
void PauseIfAsked() {
    if (HasOption(option::kPauseOnError)) {
        std::getchar();
    }
}

// The read's end: its record on standard output when asked for, and why it failed on standard
// error. Returns the exit code, which a record that cannot be written turns into a failure.
int ReportRead(int code) {
    CurrentRead.exitCode = code;
    // Whatever made the result lines, a run that failed afterwards has not read the card.
    if (code != kExitSuccess && CurrentRead.outcome == ReadOutcome::kRead) {
        CurrentRead.outcome = ReadOutcome::kFailed;
    }
    if (HasOption(option::kJson) && !WriteStandardOutput(ReadRecordJson(CurrentRead))) {
        NoteFailure("cannot write to standard output");
        code = kExitFailure;
    }
    if (code != kExitSuccess) {
        SayOnStandardError(FailureText(CurrentRead));
    }
    return code;
}

std::string NoCardWithin(const std::string& where, const WatchSettings& settings) {
    return "no card in " + where + " within " + std::to_string(settings.timeout->count()) + " s";
}

// The script inside its guard; then the card's status and the close. A failure of the guard's
// own status check or close leaves it for the outer guard.
int RunScriptGuarded(ScriptFunction script) {
    try {
        script();
        if (IsCardActive()) {
            CloseReader();
        }
    } catch (...) {
        // The failure has explained itself already; the handler only ends the run.
        PrintMessage(kDefaultMessageType, kInfo, "Exception in Script\n");
        PauseIfAsked();
        if (IsCardActive()) {
            CloseReader();
        }
        return kExitScriptFailed;
    }
    return kExitSuccess;
}

// What the outer guard does with a failure that reached it.
int EndedInMain() {
    PrintMessage(kDefaultMessageType, kInfo, "Exception in main\n");
    PauseIfAsked();
    return kExitFailure;
}

// --wait: the one card of the watch, in the chosen reader. Nothing to wait for when the reader
// has no name: the run then reports that as ever. An exit code when the run ends here.
std::optional<int> WaitForCard(const WatchSettings& settings) {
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
int RunGuarded(const WatchSettings& settings, ScriptFunction script) {
    try {
        if (HasOption(option::kFirstReader)) {
            SelectFirstReader(OptionValue(option::kFirstReader).c_str());
        } else if (ReadReaderSettings() == 0) {
            ChooseReader();
        }
        if (HasOption(option::kSecondReader)) {
            SelectSecondReader(OptionValue(option::kSecondReader).c_str());
        }
        // The script always starts on the first reader.
        SelectFirstReader(nullptr);
        CurrentRead.reader = ReaderContext.current->name;
        if (const std::optional<int> code = WaitForCard(settings)) {
            return *code;
        }
        return RunScriptGuarded(script);
    } catch (...) {
        // No status check here: whatever failed may have left the reader in any state. What
        // the reader state holds is released once the run has ended.
        return EndedInMain();
    }
}

// The readers of a watch: the reader of -a, else #First of readers.ini, else none (every
// reader); and the second reader's name that each read stores, as a run of its own would.
struct WatchReaders {
    std::optional<std::string> first;
    std::string second;
};

WatchReaders ReadersToWatch() {
    WatchReaders readers;
    if (HasOption(option::kFirstReader)) {
        readers.first = OptionValue(option::kFirstReader);
    } else {
        ReadReaderSettings();
        readers.first = ReaderContext.slots[0].name;
        readers.second = ReaderContext.slots[1].name;
        ForgetReaders();
    }
    if (HasOption(option::kSecondReader)) {
        readers.second = OptionValue(option::kSecondReader);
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
int ReadOneCard(const std::string& reader, const std::string& second, uint32_t sequence,
                ScriptFunction script) {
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
        code = RunScriptGuarded(script);
    } catch (...) {
        code = EndedInMain();
    }
    ReleaseReaders();
    code = ReportRead(code);
    ForgetReaders();
    LastApdu = Apdu{};
    SetMessageSink(sink.sink, sink.level);
    return code;
}

// The options of a watch, which its reads in processes of their own leave out: each read is a
// one-shot run.
bool IsWatchOption(const OptionRow& row) {
    for (const OptionRow* own : {&option::kFirstReader, &option::kWait, &option::kWatch,
                                 &option::kCount, &option::kTimeout, &option::kParallel}) {
        if (&row == own) {
            return true;
        }
    }
    return false;
}

// What each read in a process of its own is given after its -a: every other reading option of
// this run, once, as the table writes it, and the second reader of readers.ini, which a run with
// -a does not read. Arguments without effect stay out: the watch has named them once.
std::vector<std::string> ReadArguments(const WatchReaders& readers) {
    std::vector<std::string> arguments;
    for (const OptionRow* row : kCommandLine) {
        if (row->use != OptionUse::kReading || IsWatchOption(*row) || !HasOption(*row)) {
            continue;
        }
        std::string argument = row->spelling;
        if (row->value != nullptr) {
            argument += (IsDashDash(*row) ? "=" : "") + OptionValue(*row);
        }
        arguments.push_back(argument);
    }
    if (!HasOption(option::kSecondReader) && !readers.second.empty()) {
        arguments.push_back(option::kSecondReader.spelling + readers.second);
    }
    return arguments;
}

// Reads at once: --parallel, else one per reader.
size_t ReadsAtOnce(const WatchSettings& settings) {
    return settings.parallel ? *settings.parallel : std::numeric_limits<size_t>::max();
}

// The end of a watch: the highest of the reads' codes (0 when every read succeeded); 1 when the
// timeout came before any read.
int WatchExitCode(const WatchSettings& settings, const WatchReaders& readers, WatchEnd end,
                  uint32_t reads, int highest) {
    if (end == WatchEnd::kTimedOut && reads == 0) {
        SayOnStandardError(NoCardWithin(readers.first ? *readers.first : "any reader", settings));
        return kExitFailure;
    }
    return highest;
}

// With --json, a read's record as the watch's: its place among the records as they are written
// (reads that overlap end in their own order) and the time it began.
void GiveWatchPlace(EndedRead& read) {
    if (!HasOption(option::kJson)) {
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
int RunParallelWatch(const WatchSettings& settings, const WatchReaders& readers) {
    int highest = kExitSuccess;
    uint32_t reads = 0;
    WatchEnd end = WatchEnd::kStopped;
    {
        ParallelReads parallel(ProgramFilePath(), ReadArguments(readers), ReadsAtOnce(settings),
                               [&highest](EndedRead read) {
                                   GiveWatchPlace(read);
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
bool InProcessesOfTheirOwn(ReadPlaces places, const WatchSettings& settings,
                           const WatchReaders& readers) {
    return places == ReadPlaces::kProcessesOfTheirOwn && !readers.first &&
           ReadsAtOnce(settings) > 1 && std::getenv(kReadChannelVariable) == nullptr;
}

// --watch: every card, until Ctrl-C, --count reads or --timeout. One reader watched, or one read
// at a time: each read in this process, one after another.
int RunWatch(const WatchSettings& settings, ScriptFunction script, ReadPlaces places) {
    const WatchReaders readers = ReadersToWatch();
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
            highest = std::max(highest, ReadOneCard(event.reader, readers.second, reads, script));
            return !settings.count || reads < *settings.count;
        });
    return WatchExitCode(settings, readers, end, reads, highest);
}

// The command line's checks and tool options, then one read or the watch. `reading` ends true
// when one read was made, whose record the caller writes; a watch writes each read's own.
int RunCommandLine(int count, const char* const* vector, ScriptFunction script, ReadPlaces places,
                   bool& reading) {
    try {
        ParseCommandLine(count, vector);
        if (const std::optional<int> code = RefuseUnknownOption(count, vector)) {
            return *code;
        }
        if (const std::optional<int> code = RunToolOption()) {
            return *code;
        }
        NameArgumentsWithoutEffect(count, vector);
    } catch (...) {
        return EndedInMain();
    }
    const std::optional<WatchSettings> settings = ReadWatchSettings();
    if (!settings) {
        return kExitFailure;
    }
    if (!settings->watch) {
        reading = true;
        return RunGuarded(*settings, script);
    }
    try {
        return RunWatch(*settings, script, places);
    } catch (...) {
        return EndedInMain();
    }
}

}  // namespace

int RunMain(int count, const char* const* vector, ScriptFunction script, ReadPlaces places) {
    bool reading = false;
    const int code = RunCommandLine(count, vector, script, places, reading);
    // Whichever way the run ended (a card found removed or unpowered at the end, a failure
    // after the result, a failed status check), no connection or context is left open.
    ReleaseReaders();
    return reading ? ReportRead(code) : code;
}
