#include "harness/after_read.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "harness/harness.hpp"
#include "output/channel.hpp"
#include "output/output.hpp"

namespace {

// Standard output did not take the read in full: it failed with this code after all, and its
// reason stays the first failure's.
void MarkOutputLost(ReadResult& result, int exitCode) {
    result.outputLost = true;
    result.exitCode = exitCode;
    if (result.failure.empty()) {
        result.failure = kOutputLost;
    }
}

// A read that the watch ended, or could not follow to its end: one result all the same, failed
// for the reason it ended so.
ReadResult AbnormalResult(const EndedRead& read) {
    ReadResult result;
    result.reader = read.reader;
    result.outcome = ReadOutcome::kFailed;
    result.failure = "the read of " + read.reader + " " + read.failure;
    result.exitCode = kExitFailure;
    result.abnormalEnd = read.abnormalEnd;
    result.retries = read.retries;
    result.began = read.began;
    result.ended = std::chrono::system_clock::now();
    return result;
}

}  // namespace

int AfterReads::Take(const ReadResult& taken) {
    ReadResult result = taken;
    ++results_;
    WriteLines(result);
    WriteJsonLine(result);
    // A watch or a wait whose output is lost says so once, for all its reads, and fails.
    if (result.outputLost && (settings_.watch || settings_.wait)) {
        if (!outputLost_.exchange(true)) {
            SayOnStandardError(kOutputLostForGood);
        }
        return Count(kExitFailure);
    }
    if (result.exitCode != kExitSuccess) {
        SayOnStandardError(FailureText(result));
    }
    return Count(result.exitCode);
}

int AfterReads::Take(const EndedRead& read) {
    const std::string lines = !settings_.json && read.result ? ResultLines(*read.result) : "";
    const bool written = WriteReadOutput(read.output, lines);
    std::fwrite(read.errors.data(), 1, read.errors.size(), stderr);
    std::fflush(stderr);
    if (read.errorsLeftOut > 0) {
        SayOnStandardError("the read of " + read.reader + " wrote " +
                           std::to_string(read.errorsLeftOut) +
                           " bytes more on standard error, left out");
    }
    if (!read.exitCode) {
        return Take(AbnormalResult(read));
    }
    if (!read.result) {
        return Count(*read.exitCode);
    }
    ReadResult result = *read.result;
    // The read began when the watch started it, which counts its tries too.
    result.began = read.began;
    result.retries = read.retries;
    // As the script of a one-shot run fails when its result does not get out in full.
    if (!written && result.exitCode == kExitSuccess) {
        MarkOutputLost(result, kExitScriptFailed);
    } else if (!written) {
        result.outputLost = true;
    }
    return std::max(Take(result), Count(*read.exitCode));
}

void AfterReads::WriteLines(ReadResult& result) const {
    if (!settings_.linesAfterRead || settings_.json) {
        return;
    }
    // As the script's own lines: a result not written in full fails the read.
    if (!WriteStandardOutput(ResultLines(result))) {
        if (result.exitCode == kExitSuccess) {
            MarkOutputLost(result, kExitScriptFailed);
        } else {
            result.outputLost = true;
        }
    }
}

void AfterReads::WriteJsonLine(ReadResult& result) const {
    if (!settings_.json) {
        return;
    }
    const std::optional<uint32_t> sequence =
        settings_.watch ? std::optional(results_) : std::nullopt;
    // As a one-shot run whose record cannot be written: a failure outside the script.
    if (!WriteStandardOutput(ReadResultJson(result, sequence))) {
        MarkOutputLost(result, kExitFailure);
    }
}

int AfterReads::Count(int exitCode) {
    highest_ = std::max(highest_, exitCode);
    return exitCode;
}
