/*
 * Gathers the facts of one read in a single global record: BeginRead resets it, the Note functions
 * fill it in, and EndRead moves it out and leaves a blank one behind.
 */
#include "output/current_read.hpp"

#include <chrono>
#include <utility>

ReadResult CurrentRead;

void NoteFailure(const std::string& what, std::optional<uint32_t> pcscError) {
    if (!CurrentRead.failure.empty()) {
        return;
    }
    // The code goes in before the text, because NotePcscError ignores codes once a failure is
    // named.
    if (pcscError) {
        NotePcscError(*pcscError);
    }
    CurrentRead.failure = what;
}

void NotePcscError(uint32_t code) {
    if (CurrentRead.failure.empty() && !CurrentRead.pcscError) {
        CurrentRead.pcscError = code;
    }
}

void NoteCardLeft() {
    CurrentRead.cardLeft = true;
}

void BeginRead() {
    CurrentRead = ReadResult{};
    CurrentRead.began = std::chrono::system_clock::now();
}

ReadResult EndRead(int exitCode) {
    ReadResult result = std::exchange(CurrentRead, ReadResult{});
    result.exitCode = exitCode;
    result.ended = std::chrono::system_clock::now();
    if (exitCode != 0 && result.outcome == ReadOutcome::kRead) {
        result.outcome = ReadOutcome::kFailed;
    }
    return result;
}
