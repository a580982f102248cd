// One read inside the guards of the run: the script's guard with the card's status and the
// close after the script, and the outer guard around it all.
#include <chrono>
#include <cstdio>
#include <memory>

#include "cardio/readers.hpp"
#include "harness/run.hpp"
#include "harness/stop.hpp"
#include "output/current_read.hpp"
#include "output/output.hpp"

namespace {

// Lets the user read the console before the window or the terminal goes; end of input ends the
// wait as well.
void PauseIfAsked(const RunSettings& settings) {
    if (settings.pauseOnError) {
        const UserWait pausing;
        std::getchar();
    }
}

// What the script is handed: the key /log, and whether it writes the read's lines as it goes.
ScriptSettings ScriptSettingsOf(const RunSettings& settings) {
    return {settings.log, ScriptWritesResultLines(settings)};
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

}  // namespace

int EndedInMain(const RunSettings& settings) {
    PrintMessage(kDefaultMessageType, kInfo, "Exception in main\n");
    PauseIfAsked(settings);
    return kExitFailure;
}

std::string NoCardWithin(const std::string& where, const RunSettings& settings, WatchEnd end) {
    const std::string within = " within " + std::to_string(settings.timeout->count()) + " s";
    if (end == WatchEnd::kReaderNeverCame) {
        std::string text = "reader \"";
        text += where;
        text += "\" did not appear";
        return text + within;
    }
    return "no card in " + where + within;
}

ReadResult ReadGuarded(const RunSettings& settings, ScriptFunction script,
                       const SettleReaders& settle) {
    BeginRead();
    int code = kExitSuccess;
    try {
        const std::optional<int> settled = settle();
        code = settled ? *settled : RunScriptGuarded(settings, script);
    } catch (...) {
        // No status check here: whatever failed may have left the reader in any state.
        code = EndedInMain(settings);
    }
    // Whichever way the read ended (a card found removed or unpowered at the end, a failure
    // after the result, a failed status check), no connection or context is left open.
    ReleaseReaders();
    return EndRead(code);
}

ReadResult ReadWithinStopBound(const RunSettings& settings, ScriptFunction script,
                               const SettleReaders& settle, std::optional<std::string> reader) {
    const auto began = std::chrono::system_clock::now();
    // Shared with the read's thread, which may outlive this call when the read is given up.
    auto ended = std::make_shared<std::optional<ReadResult>>();
    if (RunWithinStopBound([ended, &settings, script, settle] {
            *ended = ReadGuarded(settings, script, settle);
        })) {
        return std::move(**ended);
    }
    ReadResult interrupted;
    interrupted.reader = std::move(reader);
    interrupted.outcome = ReadOutcome::kFailed;
    const std::optional<StopSignal> signal = StopAsked();
    const std::string name = signal ? signal->name : std::string("a stop");
    interrupted.failure = "the read";
    if (interrupted.reader) {
        interrupted.failure += " of " + *interrupted.reader;
    }
    interrupted.failure += " did not end within ";
    interrupted.failure += std::to_string(signal ? signal->readsBound.count() : 0);
    interrupted.failure += " ms of " + name + ": interrupted";
    interrupted.message = interrupted.failure;
    interrupted.exitCode = kExitFailure;
    interrupted.abnormalEnd = AbnormalEnd::kInterrupted;
    interrupted.began = began;
    interrupted.ended = std::chrono::system_clock::now();
    return interrupted;
}

namespace {

// Why a read's failure passes while its card stays in; kNone: it does not.
cardio::PassingFailure WhyItPasses(const ReadResult& result) {
    if (result.abnormalEnd == AbnormalEnd::kNotStarted) {
        return cardio::PassingFailure::kNotReady;
    }
    if (result.abnormalEnd == AbnormalEnd::kNone && result.pcscError) {
        return cardio::PassingFailureOf(*result.pcscError);
    }
    return cardio::PassingFailure::kNone;
}

}  // namespace

// Named as the outcome that the read would have had, where one says the same; a card not
// ready yet has no outcome of its own.
const char* RetryReason(const ReadResult& result) {
    static constexpr char kNotReady[] = "not_ready";
    if (result.abnormalEnd == AbnormalEnd::kNotStarted) {
        return OutcomeName(ReadOutcome::kNotStarted);
    }
    return WhyItPasses(result) == cardio::PassingFailure::kHeld
               ? OutcomeName(ReadOutcome::kCardBusy)
               : kNotReady;
}

void TellRetry(RunEvents& events, const ReadResult& result, const std::string& reader,
               uint32_t retries) {
    nlohmann::ordered_json fields = ReaderField(reader);
    fields["reason"] = RetryReason(result);
    fields["retries"] = retries;
    fields["pcsc_error"] = PcscErrorObject(result.pcscError);
    fields["message"] = FailureText(result);
    events.Tell(EventKind::kRetry, fields);
}

void TellStopping(RunEvents& events, WatchEnd end) {
    nlohmann::ordered_json fields;
    const std::optional<StopSignal> signal = StopAsked();
    if (end == WatchEnd::kInterrupted || signal) {
        fields["reason"] = "signal";
        fields["signal"] = signal ? nlohmann::ordered_json(signal->name) : nlohmann::ordered_json();
    } else if (end == WatchEnd::kTimedOut || end == WatchEnd::kReaderNeverCame) {
        fields["reason"] = "timeout";
        fields["signal"] = nullptr;
    } else {
        fields["reason"] = "count";
        fields["signal"] = nullptr;
    }
    events.Tell(EventKind::kStopping, fields);
}

std::optional<std::chrono::milliseconds> RetryPause(const ReadResult& result, uint32_t retries) {
    // The pauses before the tries of a card not ready: some 1 s in all.
    static constexpr std::chrono::milliseconds kPauses[kMostRetries] = {
        std::chrono::milliseconds{100}, std::chrono::milliseconds{300},
        std::chrono::milliseconds{600}};
    if (result.exitCode == kExitSuccess || Interrupted() || result.outputLost) {
        return std::nullopt;
    }
    switch (WhyItPasses(result)) {
        case cardio::PassingFailure::kHeld:
            return std::chrono::milliseconds{0};
        case cardio::PassingFailure::kNotReady:
            if (retries < kMostRetries) {
                return kPauses[retries];
            }
            return std::nullopt;
        case cardio::PassingFailure::kNone:
            break;
    }
    return std::nullopt;
}
