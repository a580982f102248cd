// The one-shot run: the reader of -a, else readers.ini's, else the one chosen from the list; with
// --wait, once a card is in it; one read, and what follows it.
#include <chrono>
#include <thread>

#include "harness/after_read.hpp"
#include "harness/run.hpp"
#include "harness/stop.hpp"
#include "harness/watch.hpp"
#include "output/channel.hpp"
#include "output/current_read.hpp"
#include "output/output.hpp"

namespace {

// --wait: the one card of a watch, in the chosen reader. Nothing to wait for when the reader
// has no name: the read then fails as ever. An exit code when the run ends here.
std::optional<int> WaitForCard(const RunSettings& settings, RunEvents& events) {
    const std::string reader = ReaderContext.current->name;
    if (!settings.wait || reader.empty()) {
        return std::nullopt;
    }
    const WatchEnd end = WatchForCards(
        reader, settings.timeout,
        [](const WatchEvent& event) {
            return event.kind != WatchEvent::Kind::kCardInserted;  // one card
        },
        nullptr, &events);
    if (end == WatchEnd::kTimedOut || end == WatchEnd::kReaderNeverCame) {
        TellStopping(events, end);
        NoteFailure(NoCardWithin(reader, settings, end));
        return kExitFailure;
    }
    if (end == WatchEnd::kInterrupted) {
        TellStopping(events, end);
        NoteFailure("interrupted while waiting for a card");
        CurrentRead.message = CurrentRead.failure;
        CurrentRead.abnormalEnd = AbnormalEnd::kInterrupted;
        return kExitFailure;  // the user ended the run
    }
    return std::nullopt;
}

std::optional<int> SettleTheReader(const RunSettings& settings, RunEvents& events) {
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
    return WaitForCard(settings, events);
}

// --wait: the card read, and read again while a read fails for a reason that passes and the
// card stays in (each try waits for it again: a card held is read once let go); its lines are
// written once it is not to be read again.
ReadResult ReadUntilThrough(const RunSettings& settings, ScriptFunction script, RunEvents& events) {
    for (uint32_t retries = 0;; ++retries) {
        const SinkRegistration sink = CurrentSinkRegistration();
        ReadResult result = ReadWithinStopBound(
            settings, script, [&settings, &events] { return SettleTheReader(settings, events); },
            settings.firstReader);
        result.retries = retries;
        const std::optional<std::chrono::milliseconds> pause = RetryPause(result, retries);
        if (!pause || result.abnormalEnd == AbnormalEnd::kInterrupted) {
            return result;
        }
        TellRetry(events, result, result.reader.value_or(""), retries + 1);
        if (settings.log) {
            PrintMessage(kDefaultMessageType, kInfo, "The card in %s is read again (%s)\n",
                         result.reader.value_or("").c_str(), FailureText(result).c_str());
        }
        PutBackReadState(sink);
        std::this_thread::sleep_for(*pause);
    }
}

}  // namespace

int RunOneShot(const RunSettings& settings, ScriptFunction script, AfterReads& after) {
    RunEvents& events = after.Events();
    const ReadResult result =
        settings.wait ? ReadUntilThrough(settings, script, events)
                      : ReadWithinStopBound(
                            settings, script,
                            [&settings, &events] { return SettleTheReader(settings, events); },
                            settings.firstReader);
    const bool givenUp = result.abnormalEnd == AbnormalEnd::kInterrupted;
    int code = result.exitCode;
    // A read in a process of its own: the watching process takes its result.
    if (ReadChannelConnected()) {
        SendChannelFrame(ChannelStream::kResult, ResultFrameText(result));
    } else {
        code = after.Take(result);
        after.Finish(givenUp);
    }
    // The read given up is still running: the process ends here, its files complete.
    if (givenUp) {
        EndRunNow(code);
    }
    return code;
}
