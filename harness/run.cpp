#include <cstdio>

#include "harness/command_line.hpp"
#include "harness/harness.hpp"
#include "harness/options.hpp"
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

// Keys, reader, the script inside its two guards, and the exit code. `reading` ends true
// unless a tool option did its job instead of a reading.
int RunGuarded(int count, const char* const* vector, ScriptFunction script, bool& reading) {
    try {
        ParseCommandLine(count, vector);
        if (const std::optional<int> code = RefuseUnknownOption(count, vector)) {
            return *code;
        }
        if (const std::optional<int> code = RunToolOption()) {
            return *code;
        }
        NameArgumentsWithoutEffect(count, vector);
        reading = true;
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
        if (!WaitForCardIfAsked(ReaderContext.current->name)) {
            NoteFailure("interrupted while waiting for a card");
            return kExitFailure;  // interrupted: the user ended the run
        }

        try {
            script();
            if (IsCardActive()) {
                CloseReader();
            }
        } catch (...) {
            // The failure has explained itself already; the handler only ends the run. Its own
            // status check or close may fail in turn, which the outer guard takes.
            PrintMessage(kDefaultMessageType, kInfo, "Exception in Script\n");
            PauseIfAsked();
            if (IsCardActive()) {
                CloseReader();
            }
            return kExitScriptFailed;
        }
        return kExitSuccess;
    } catch (...) {
        // No status check here: whatever failed may have left the reader in any state. What
        // the reader state holds is released once the run has ended.
        PrintMessage(kDefaultMessageType, kInfo, "Exception in main\n");
        PauseIfAsked();
        return kExitFailure;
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
        std::fputs(FailureLine(CurrentRead).c_str(), stderr);
    }
    return code;
}

}  // namespace

int RunMain(int count, const char* const* vector, ScriptFunction script) {
    bool reading = false;
    const int code = RunGuarded(count, vector, script, reading);
    // Whichever way the run ended (a card found removed or unpowered at the end, a failure
    // after the result, a failed status check), no connection or context is left open.
    ReleaseReaders();
    return reading ? ReportRead(code) : code;
}
