// The run: the command line read once, its refusals and tool options, what follows the reads
// made ready (the keyboard of --type, the spool of --append, the hooks of --exec), then the
// one-shot run or the watch.
#include <optional>
#include <string>
#include <utility>

#include "harness/command_line.hpp"
#include "harness/harness.hpp"
#include "harness/options.hpp"
#include "harness/platform.hpp"
#include "harness/run.hpp"
#include "harness/stop.hpp"
#include "harness/typing.hpp"
#include "output/channel.hpp"
#include "output/keyboard.hpp"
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

// Each argument and option without effect is named, and the run goes on; a number that was
// refused ends it before any reader is touched.
std::optional<int> RefuseTheRest(const RunSettings& settings) {
    for (const std::string& argument : settings.withoutEffect) {
        SayOnStandardError(argument + " has no effect");
    }
    // A run that is refused does nothing at all: what it would not have done is beside the point.
    if (settings.refused.empty()) {
        for (const std::string& line : OptionsWithoutEffect(settings)) {
            SayOnStandardError(line);
        }
    }
    for (const std::string& refusal : settings.refused) {
        SayOnStandardError(refusal);
    }
    return settings.refused.empty() ? std::nullopt : std::optional(kExitFailure);
}

// A watch's reads in this process and --wait's may be made again, or given up at a stop: their
// lines wait until the read is over. A read in a process of its own marks their place on its
// channel as it goes.
bool LinesAfterRead(const RunSettings& settings) {
    return (settings.watch || settings.wait) && !ReadChannelConnected();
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
        settings.linesAfterRead = LinesAfterRead(settings);
        // What the reads are handed to is ready before any card is touched: the keyboard first,
        // so that a run that cannot type reads nothing and leaves no spool begun.
        TypingStart typing = StartTyping(settings, KeyboardEnvironment::FromSystem());
        if (!typing.refusal.empty()) {
            SayOnStandardError(typing.refusal);
            return kExitFailure;
        }
        AfterReads after(settings, std::move(typing.typing));
        if (std::string refusal; !after.Open(&refusal)) {
            SayOnStandardError(refusal);
            return kExitFailure;
        }
        return settings.watch ? RunWatch(settings, script, places, after)
                              : RunOneShot(settings, script, after);
    } catch (...) {
        return EndedInMain(settings);
    }
}
