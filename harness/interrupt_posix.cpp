// The stop signals on Linux: SIGINT, SIGTERM and SIGHUP blocked in every thread and taken by
// one thread of their own with sigwait. pcsc-lite itself retries its wait after a signal, so a
// handler could not end a wait; the run's stop cancels it (stop.cpp).
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <utility>

#include "harness/platform.hpp"

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

const char* NameOf(int number) {
    switch (number) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        default:
            return "SIGHUP";
    }
}

sigset_t StopSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int number : kStopSignals) {
        sigaddset(&set, number);
    }
    return set;
}

}  // namespace

void TakeStopSignals(std::function<void(const StopSignal&)> onStop) {
    // Once per process: a child made by fork alone (a test's) has no thread of the parent's, and
    // takes them anew.
    static std::mutex mutex;
    static pid_t takenBy = 0;
    const std::lock_guard<std::mutex> lock(mutex);
    if (takenBy == getpid()) {
        return;
    }
    takenBy = getpid();
    {
        const sigset_t set = StopSet();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        // A reader of our output that went away is said, not a reason to die unseen.
        signal(SIGPIPE, SIG_IGN);
        std::thread([set, handler = std::move(onStop)] {
            for (;;) {
                int received = 0;
                if (sigwait(&set, &received) == 0) {
                    handler(StopSignal{NameOf(received), kReadsBound, received});
                }
            }
        }).detach();
    }
}

void EndAsTheSignalWould(const StopSignal& signal) {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigaction(signal.number, &standard, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal.number);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal.number);
    _exit(128 + signal.number);
}
