// The run: the command line read once, its refusals and tool options, then the one-shot run or
// the watch.
#include <optional>
#include <string>

#include "harness/command_line.hpp"
#include "harness/harness.hpp"
#include "harness/options.hpp"
#include "harness/platform.hpp"
#include "harness/run.hpp"
#include "harness/stop.hpp"
#include "output/output.hpp"

namespace {

// An unknown option ends the run at once, before anything else of the command line is done.
std::optional<int> RefuseUnknownOption(const RunSettings& settings) {
    if (!settings.unknownOption) {
        return std::nullopt;
    }
    SayOnStandardError("unknown option " + *settings.unknownOption + " (see --help)");
    return kExitFailure;
}

// Each argument without effect is named, and the run goes on; a number that was refused ends it
// before any reader is touched.
std::optional<int> RefuseTheRest(const RunSettings& settings) {
    for (const std::string& argument : settings.withoutEffect) {
        SayOnStandardError(argument + " has no effect");
    }
    for (const std::string& refusal : settings.refused) {
        SayOnStandardError(refusal);
    }
    return settings.refused.empty() ? std::nullopt : std::optional(kExitFailure);
}

}  // namespace

int RunMain(int count, const char* const* vector, ScriptFunction script, ReadPlaces places) {
    // Ctrl-C and the signals of a service manager are the run's from here on.
    WatchForStops();
    // The file that reads in processes of their own run: the one this run started from, whatever
    // takes its place later.
    if (places == ReadPlaces::kProcessesOfTheirOwn) {
        OwnProgramFile();
    }
    RunSettings settings;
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
        return settings.watch ? RunWatch(settings, script, places) : RunOneShot(settings, script);
    } catch (...) {
        return EndedInMain(settings);
    }
}
