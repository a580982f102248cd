#include "harness/after_read.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "harness/harness.hpp"
#include "output/channel.hpp"
#include "output/output.hpp"

namespace {

// Standard output did not take the read in full: it failed with this code after all, and its
// reason stays the first failure's.
void OutputLost(ReadResult& result, int exitCode) {
    result.exitCode = exitCode;
    if (result.failure.empty()) {
        result.failure = kOutputLost;
    }
}

}  // namespace

int AfterReads::Take(const ReadResult& taken) {
    ReadResult result = taken;
    ++results_;
    WriteJsonLine(result);
    if (result.exitCode != kExitSuccess) {
        SayOnStandardError(FailureText(result));
    }
    TypeTheRead(result);
    return Count(result.exitCode);
}

int AfterReads::Take(const EndedRead& read) {
    const std::string lines = !settings_.json && read.result ? ResultLines(*read.result) : "";
    const bool written = WriteReadOutput(read.output, lines);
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
    // As the script of a one-shot run fails when its result does not get out in full.
    if (!written && result.exitCode == kExitSuccess) {
        OutputLost(result, kExitScriptFailed);
    }
    return std::max(Take(result), Count(*read.exitCode));
}

void AfterReads::WriteJsonLine(ReadResult& result) const {
    if (!settings_.json) {
        return;
    }
    // As a one-shot run whose record cannot be written: a failure outside the script.
    if (!WriteStandardOutput(ReadResultJson(result, Sequence()))) {
        OutputLost(result, kExitFailure);
    }
}

// The same record as the JSON line's, its sequence too.
void AfterReads::TypeTheRead(const ReadResult& result) const {
    if (!typing_ || result.exitCode != kExitSuccess) {
        return;
    }
    const std::string failure = typing_->Type(ReadResultObject(result, Sequence()));
    if (!failure.empty()) {
        SayOnStandardError("--type did not type the read of " + result.reader.value_or("") + ": " +
                           failure);
    }
}

std::optional<uint32_t> AfterReads::Sequence() const {
    return settings_.watch ? std::optional(results_) : std::nullopt;
}

int AfterReads::Count(int exitCode) {
    highest_ = std::max(highest_, exitCode);
    return exitCode;
}
