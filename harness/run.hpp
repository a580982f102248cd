// The parts of a run, for the harness's own sources: a read inside its guards (read.cpp), the
// one-shot run (one_shot.cpp) and the watch's run (watch_run.cpp). RunMain (run.cpp) reads the
// command line and runs one of the two.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "harness/after_read.hpp"
#include "harness/command_line.hpp"
#include "harness/events.hpp"
#include "harness/harness.hpp"
#include "harness/watch.hpp"
#include "output/read_result.hpp"

// Settles the reader state for a read; an exit code when the read ends there already. It may
// fail by throwing, as a run's choice of reader does.
using SettleReaders = std::function<std::optional<int>()>;

// One read as a run of its own makes it: begun, its readers settled, the script inside its
// guard with the card's status and the close after it, every session closed; its result, made
// once it has ended.
ReadResult ReadGuarded(const RunSettings& settings, ScriptFunction script,
                       const SettleReaders& settle);

// The same on a thread of its own, and given up once a stop's bound for the reads has passed:
// then its result says it was interrupted (abnormalEnd), the read is left running, and the
// caller ends the process (EndRunNow) once the result is taken. `reader`: the reader read, as
// far as the caller knows it.
ReadResult ReadWithinStopBound(const RunSettings& settings, ScriptFunction script,
                               const SettleReaders& settle, std::optional<std::string> reader);

// Whether a read that ended so is to be made again while its card stays in, after its `retries`
// tries before, and after what pause: one that failed for a reason that passes (PC/SC's code
// says a card not ready, or its process could not start) up to kMostRetries times within about
// a second; one that found its card held by another program for as long as it stays in, once
// let go (no pause). None when it is not to be made again.
inline constexpr uint32_t kMostRetries = 3;
std::optional<std::chrono::milliseconds> RetryPause(const ReadResult& result, uint32_t retries);

// Why a read that is made again failed, in a word for the retry event: "not_ready" (PC/SC's
// code says a card not ready), "card_busy" (held by another program), "not_started" (its process
// could not start).
const char* RetryReason(const ReadResult& result);

// Tells the retry of the read that ended so (--events): its reader, why, and the retries of its
// card so far, this one counted.
void TellRetry(RunEvents& events, const ReadResult& result, const std::string& reader,
               uint32_t retries);

// Tells that the watch or the wait ends, and why (--events): "count", "timeout", or "signal"
// with the signal's name.
void TellStopping(RunEvents& events, WatchEnd end);

// The reason of a wait that ended without a card: none came, or the reader named never did.
std::string NoCardWithin(const std::string& where, const RunSettings& settings, WatchEnd end);

// What the outer guard does with a failure that reached it: the run's exit code.
int EndedInMain(const RunSettings& settings);

// One read of the reader the settings give (else readers.ini's, else the one chosen), and what
// follows it (`after`, the run's, opened); the exit code.
int RunOneShot(const RunSettings& settings, ScriptFunction script, AfterReads& after);

// --watch: every card, until Ctrl-C, --count reads or --timeout, each read handed to `after`
// (the run's, opened); the exit code.
int RunWatch(const RunSettings& settings, ScriptFunction script, ReadPlaces places,
             AfterReads& after);
