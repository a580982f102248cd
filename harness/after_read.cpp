#include "harness/after_read.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "harness/harness.hpp"
#include "output/channel.hpp"
#include "output/output.hpp"

namespace {

constexpr char kOutputLost[] = "cannot write to standard output";

// The read failed after all, with this code; its reason stays the first failure's.
void Fail(ReadResult& result, int exitCode) {
    result.exitCode = exitCode;
    if (result.failure.empty()) {
        result.failure = kOutputLost;
    }
}

}  // namespace

int AfterReads::Take(const ReadResult& taken) {
    ReadResult result = taken;
    ++results_;
    if (!settings_.json && reads_ == ReadsIn::kProcessesOfTheirOwn) {
        const std::string lines = ResultLines(result);
        // As the script of a one-shot run fails when its result does not get out in full.
        if (!lines.empty() && !WriteStandardOutput(lines) && result.exitCode == kExitSuccess) {
            Fail(result, kExitScriptFailed);
        }
    }
    if (settings_.json) {
        const std::optional<uint32_t> sequence =
            settings_.watch ? std::optional(results_) : std::nullopt;
        if (!WriteStandardOutput(ReadResultJson(result, sequence))) {
            Fail(result, kExitFailure);
        }
    }
    if (result.exitCode != kExitSuccess) {
        SayOnStandardError(FailureText(result));
    }
    return Count(result.exitCode);
}

int AfterReads::Take(const EndedRead& read) {
    // A read's process writes nothing on standard output of its own: its lines come with its
    // result.
    WriteReadOutput(read.output);
    std::fwrite(read.errors.data(), 1, read.errors.size(), stderr);
    std::fflush(stderr);
    if (!read.exitCode) {
        SayOnStandardError("the read of " + read.reader + " " + read.failure);
        return Count(kExitFailure);
    }
    if (!read.result) {
        return Count(*read.exitCode);
    }
    ReadResult result = *read.result;
    // The read began when the watch started it.
    result.began = read.began;
    return std::max(Take(result), Count(*read.exitCode));
}

int AfterReads::Count(int exitCode) {
    highest_ = std::max(highest_, exitCode);
    return exitCode;
}
