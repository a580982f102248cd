// The Ctrl-C watch on Windows: the console calls the handler on a thread of its own, which
// cancels the wait.
#include <windows.h>

#include <atomic>

#include "harness/platform.hpp"

namespace {

cardio::platform::Context watched = 0;
std::atomic<bool> interrupted{false};

BOOL WINAPI OnControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        return FALSE;
    }
    interrupted = true;
    cardio::platform::Cancel(watched);
    return TRUE;
}

}  // namespace

void StartInterruptWatch(cardio::platform::Context context) {
    watched = context;
    interrupted = false;
    SetConsoleCtrlHandler(OnControl, TRUE);
}

bool Interrupted() {
    return interrupted;
}

void EndInterruptWatch() {
    SetConsoleCtrlHandler(OnControl, FALSE);
}
