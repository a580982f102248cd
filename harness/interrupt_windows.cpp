// The Ctrl-C watch on Windows: the console calls the handler on a thread of its own, which
// cancels the wait.
#include <windows.h>

#include <atomic>
#include <utility>

#include "harness/platform.hpp"

namespace {

std::function<void()> cancel;
std::atomic<bool> interrupted{false};

BOOL WINAPI OnControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        return FALSE;
    }
    interrupted = true;
    cancel();
    return TRUE;
}

}  // namespace

void StartInterruptWatch(std::function<void()> cancelWait) {
    cancel = std::move(cancelWait);
    interrupted = false;
    SetConsoleCtrlHandler(OnControl, TRUE);
}

bool Interrupted() {
    return interrupted;
}

void EndInterruptWatch() {
    SetConsoleCtrlHandler(OnControl, FALSE);
}
