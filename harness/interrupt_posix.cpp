// The Ctrl-C watch on Linux: SIGINT is blocked in the waiting thread and taken by a watcher
// thread, which cancels the wait. pcsc-lite itself retries its wait after a signal, so a
// handler alone could not end it.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "harness/platform.hpp"

namespace {

// A cancel ends only a wait in progress: one that falls between two waits of the loop is lost,
// so the watcher cancels again until the waiting thread has left.
constexpr std::chrono::milliseconds kCancelAgainAfter{10};

struct Watch {
    std::function<void()> cancel;
    sigset_t interrupt{};
    sigset_t previous{};
    std::atomic<bool> done{false};
    std::atomic<bool> interrupted{false};
    std::thread watcher;
};

Watch watch;

void WatchForInterrupt() {
    int received = 0;
    sigwait(&watch.interrupt, &received);
    if (watch.done) {
        return;
    }
    watch.interrupted = true;
    while (!watch.done) {
        watch.cancel();
        std::this_thread::sleep_for(kCancelAgainAfter);
    }
}

}  // namespace

void StartInterruptWatch(std::function<void()> cancel) {
    watch.cancel = std::move(cancel);
    watch.done = false;
    watch.interrupted = false;
    sigemptyset(&watch.interrupt);
    sigaddset(&watch.interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &watch.interrupt, &watch.previous);
    watch.watcher = std::thread(WatchForInterrupt);
}

bool Interrupted() {
    return watch.interrupted;
}

void EndInterruptWatch() {
    watch.done = true;
    pthread_kill(watch.watcher.native_handle(), SIGINT);
    watch.watcher.join();
    pthread_sigmask(SIG_SETMASK, &watch.previous, nullptr);
}
