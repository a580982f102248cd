// What the layers learn of the read in progress, where they learn it: the reader, what the card
// answered, the outcome, and the first failure with its PC/SC code. The run begins a read and
// ends it; the end makes the read's result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "output/read_result.hpp"

// The read in progress, as far as it has come; its exit code and end come when it ends.
extern ReadResult CurrentRead;

// Record what failed and, when known, its PC/SC code. Only the read's first failure is kept:
// what its handlers meet afterwards is not its reason.
void NoteFailure(const std::string& what, std::optional<uint32_t> pcscError = std::nullopt);
// The PC/SC code of a failure that its caller will name.
void NotePcscError(uint32_t code);

// The card was found gone from its reader (its status check said so).
void NoteCardLeft();

// A read begins now: nothing is known of it yet.
void BeginRead();
// The read has ended with this exit code: its result, made from what was gathered; the read in
// progress is none again. A read that failed after its numbers were read has not read the card.
ReadResult EndRead(int exitCode);
