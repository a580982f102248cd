// Stopping a run: Ctrl-C, and what a service manager, a closed terminal or the end of a Windows
// session sends (platform.hpp). From the run's start they are the program's: the first one asks
// the run to stop as Ctrl-C ends a watch. No new read starts and every wait ends; the reads in
// progress have the signal's bound to end, then they are ended and count as interrupted; every
// record of a read that ended is written, the files are completed, and the exit code is the
// run's own. Should the run itself not end within a grace after that (its output blocked, for
// one), the process ends with exit code 1 and a line that says so.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "harness/platform.hpp"

using StopClock = std::chrono::steady_clock;

// How long after the reads' bound the run may still take before the process is ended.
inline constexpr std::chrono::milliseconds kStopGrace{3000};

// Takes the stop signals from now on; once per process, before any other thread is made.
void WatchForStops();

// Whether a stop was asked, and by what.
bool Interrupted();
std::optional<StopSignal> StopAsked();
// When the reads in progress are to have ended; none before a stop.
std::optional<StopClock::time_point> ReadsDeadline();

// While it lives, a stop calls `cancel` to end a wait in progress: from another thread, and
// again every few milliseconds until the scope ends (a cancel between two waits is lost). One
// at a time.
class StopCancel {
  public:
    explicit StopCancel(std::function<void()> cancel);
    ~StopCancel();
    StopCancel(const StopCancel&) = delete;
    StopCancel& operator=(const StopCancel&) = delete;
};

// While it lives, the run waits for its user (a typed answer, the pause after a failure): a
// stop ends the process at once, as the signal would have.
class UserWait {
  public:
    UserWait();
    ~UserWait();
    UserWait(const UserWait&) = delete;
    UserWait& operator=(const UserWait&) = delete;
};

// Waits `pause`, or until a stop's deadline for the reads when that comes first: false then
// (and at once when the deadline has passed already).
bool PauseWithinStopBound(std::chrono::milliseconds pause);

// Runs `read` on a thread of its own and waits for it: true once it has returned; false when a
// stop's deadline for the reads passed first. The read is then left where it is, and the
// caller ends the process (EndRunNow) once it has said what became of it.
bool RunWithinStopBound(std::function<void()> read);

// Completes the output (as at exit) and ends the process with `code`, for a run that leaves a
// read behind that cannot be waited for.
[[noreturn]] void EndRunNow(int code);
