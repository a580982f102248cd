/*
 * Turns the first stop signal into state shared by the whole process, which waits either poll or
 * are woken by. OnStop records the signal and the reads' deadline under one mutex, wakes the
 * bounded waits and starts two detached threads: one repeats the registered cancel, the other ends
 * the process if the run outlasts its grace. StopCancel and UserWait change what a stop does while
 * they live; PauseWithinStopBound and RunWithinStopBound sleep on the same condition variable.
 */
#include "harness/stop.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "harness/harness.hpp"
#include "output/output.hpp"
#include "output/registration.hpp"

namespace {

// A cancel between two waits of a loop is lost: it is repeated until the wait's scope ends.
constexpr std::chrono::milliseconds kCancelAgainAfter{10};

// The mutex guards every other field. `signal` and `readsDeadline` are set together, once, and
// never cleared.
struct Stop {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<StopSignal> signal;
    std::optional<StopClock::time_point> readsDeadline;
    std::function<void()> cancel;
    bool userWaits = false;
};

// Never destroyed: the signals' thread may use it while the process exits.
Stop& TheStop() {
    static Stop* stop = new Stop;
    return *stop;
}

// Atomic rather than under the mutex: the card watch calls Interrupted holding its pause mutex,
// while its cancel takes that mutex with Stop's held. Locking here would allow a deadlock.
std::atomic<bool> asked{false};

void SayWithoutWaiting(const std::string& text) {
    // Standard error may be a pipe nobody reads: this line must not hold the end up.
    MakeStandardErrorNonBlocking();
    SayOnStandardError(text);
}

// The last resort: a run that has not ended a grace after its reads' bound is ended.
void EndAfterGrace(StopClock::time_point deadline, std::string name) {
    // With a reads' bound of 5 s, the process ends 8 s after the signal.
    std::this_thread::sleep_until(deadline + kStopGrace);
    SayWithoutWaiting("the run did not end in time after " + name + ": ended, what it had not " +
                      "written yet is lost");
    std::_Exit(kExitFailure);
}

// The stop's own thread: cancels the wait in progress, again and again, until the run ends.
void CancelWaits() {
    Stop& stop = TheStop();
    for (;;) {
        {
            const std::lock_guard<std::mutex> lock(stop.mutex);
            if (stop.cancel) {
                // Runs with the mutex held, so the callback must not call anything here that locks
                // it, such as StopAsked.
                stop.cancel();
            }
        }
        std::this_thread::sleep_for(kCancelAgainAfter);
    }
}

void OnStop(const StopSignal& signal) {
    Stop& stop = TheStop();
    std::unique_lock<std::mutex> lock(stop.mutex);
    if (stop.userWaits) {
        lock.unlock();
        EndAsTheSignalWould(signal);
    }
    if (stop.signal) {
        return;
    }
    stop.signal = signal;
    stop.readsDeadline = StopClock::now() + signal.readsBound;
    // Set before the cancelling thread starts, so that a wait it wakes already finds Interrupted
    // true.
    asked = true;
    stop.changed.notify_all();
    std::thread(EndAfterGrace, *stop.readsDeadline, signal.name).detach();
    std::thread(CancelWaits).detach();
}

}  // namespace

void WatchForStops() {
    TakeStopSignals(OnStop);
}

bool Interrupted() {
    return asked;
}

std::optional<StopSignal> StopAsked() {
    Stop& stop = TheStop();
    const std::lock_guard<std::mutex> lock(stop.mutex);
    return stop.signal;
}

std::optional<StopClock::time_point> ReadsDeadline() {
    Stop& stop = TheStop();
    const std::lock_guard<std::mutex> lock(stop.mutex);
    return stop.readsDeadline;
}

StopCancel::StopCancel(std::function<void()> cancel) {
    WatchForStops();
    Stop& stop = TheStop();
    const std::lock_guard<std::mutex> lock(stop.mutex);
    // If a stop came earlier, CancelWaits is already looping and picks this up at its next turn.
    stop.cancel = std::move(cancel);
}

StopCancel::~StopCancel() {
    Stop& stop = TheStop();
    const std::lock_guard<std::mutex> lock(stop.mutex);
    // Taking the mutex waits out a cancel in progress; afterwards, what the callback captured may
    // be destroyed.
    stop.cancel = nullptr;
}

UserWait::UserWait() {
    Stop& stop = TheStop();
    std::unique_lock<std::mutex> lock(stop.mutex);
    // Checked and set under one lock: a stop is either seen here or finds `userWaits` true in
    // OnStop.
    if (stop.signal) {
        const StopSignal signal = *stop.signal;
        lock.unlock();
        EndAsTheSignalWould(signal);
    }
    stop.userWaits = true;
}

UserWait::~UserWait() {
    Stop& stop = TheStop();
    const std::lock_guard<std::mutex> lock(stop.mutex);
    stop.userWaits = false;
}

bool PauseWithinStopBound(std::chrono::milliseconds pause) {
    const StopClock::time_point until = StopClock::now() + pause;
    Stop& stop = TheStop();
    std::unique_lock<std::mutex> lock(stop.mutex);
    for (;;) {
        if (stop.readsDeadline && StopClock::now() >= *stop.readsDeadline) {
            return false;
        }
        if (StopClock::now() >= until) {
            return true;
        }
        // Worked out anew after each wake, since a stop may arrive mid-pause: with 500 ms left and
        // a deadline in 200 ms, it wakes at 200 and returns false.
        const StopClock::time_point wake =
            stop.readsDeadline ? std::min(until, *stop.readsDeadline) : until;
        stop.changed.wait_until(lock, wake);
    }
}

bool RunWithinStopBound(std::function<void()> read) {
    struct Shared {
        std::function<void()> read;
        bool done = false;
    };
    // Shared ownership, because a detached reader goes on using this after the function has
    // returned.
    auto shared = std::make_shared<Shared>();
    shared->read = std::move(read);
    Stop& stop = TheStop();
    std::thread reader;
    try {
        reader = std::thread([shared, &stop] {
            shared->read();
            // Without the lock, the notification could fall between the waiter's check of `done`
            // and its wait, and be lost.
            const std::lock_guard<std::mutex> lock(stop.mutex);
            shared->done = true;
            stop.changed.notify_all();
        });
    } catch (const std::system_error&) {
        // No thread for it: read here, without the bound.
        shared->read();
        return true;
    }
    std::unique_lock<std::mutex> lock(stop.mutex);
    for (;;) {
        // Tested before the deadline, so a read that ended just as the bound passed still counts.
        if (shared->done) {
            lock.unlock();
            reader.join();
            return true;
        }
        if (stop.readsDeadline && StopClock::now() >= *stop.readsDeadline) {
            // Destroying a thread still joinable would terminate the process.
            reader.detach();
            return false;
        }
        if (stop.readsDeadline) {
            stop.changed.wait_until(lock, *stop.readsDeadline);
        } else {
            stop.changed.wait(lock);
        }
    }
}

void EndRunNow(int code) {
    OutputCleanUpAtExit();
    std::fflush(nullptr);
    // Skips exit handlers and static destructors, which a read still running could collide with;
    // hence the explicit clean-up and flush before it.
    std::_Exit(code);
}
