#include <cstdio>

#include "harness/command_line.hpp"
#include "harness/harness.hpp"
#include "harness/options.hpp"
#include "output/output.hpp"

namespace {

// Lets the user read the console before the window or the terminal goes; end of input ends the
// wait as well.
void PauseIfAsked() {
    if (HasOption(option::kPauseOnError)) {
        std::getchar();
    }
}

// Keys, reader, the script inside its two guards, and the exit code.
int RunGuarded(int count, const char* const* vector, ScriptFunction script) {
    try {
        ParseCommandLine(count, vector);
        if (const std::optional<int> code = RefuseUnknownOption(count, vector)) {
            return *code;
        }
        if (const std::optional<int> code = RunToolOption()) {
            return *code;
        }
        NameArgumentsWithoutEffect(count, vector);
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
        if (!WaitForCardIfAsked(ReaderContext.current->name)) {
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

}  // namespace

int RunMain(int count, const char* const* vector, ScriptFunction script) {
    const int code = RunGuarded(count, vector, script);
    // Whichever way the run ended (a card found removed or unpowered at the end, a failure
    // after the result, a failed status check), no connection or context is left open.
    ReleaseReaders();
    return code;
}
