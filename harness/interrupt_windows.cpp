// The stop signals on Windows: the console calls the handler on a thread of its own. For a
// console that closes, a log-off or a shut-down the system ends the process when the handler
// returns, or some five seconds after it asked: the handler waits for the run to end first.
#include <windows.h>

#include <mutex>
#include <utility>

#include "harness/platform.hpp"

namespace {

// A little longer than a closing run needs: its reads' bound and the grace after it.
constexpr DWORD kClosingWaitMs = 4500;
// What a process ended by Ctrl-C exits with (STATUS_CONTROL_C_EXIT).
constexpr UINT kControlCExit = 0xC000013AU;

std::function<void(const StopSignal&)> handler;

const char* NameOf(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
            return "CTRL_C_EVENT";
        case CTRL_BREAK_EVENT:
            return "CTRL_BREAK_EVENT";
        case CTRL_CLOSE_EVENT:
            return "CTRL_CLOSE_EVENT";
        case CTRL_LOGOFF_EVENT:
            return "CTRL_LOGOFF_EVENT";
        default:
            return "CTRL_SHUTDOWN_EVENT";
    }
}

BOOL WINAPI OnControl(DWORD event) {
    const bool closing =
        event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
    if (!closing && event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        return FALSE;
    }
    handler(StopSignal{NameOf(event), closing ? kClosingReadsBound : kReadsBound,
                       static_cast<int>(event)});
    if (closing) {
        // The run ends the process meanwhile; returning would let the system end it now.
        Sleep(kClosingWaitMs);
    }
    return TRUE;
}

}  // namespace

void TakeStopSignals(std::function<void(const StopSignal&)> onStop) {
    static std::once_flag once;
    std::call_once(once, [&onStop] {
        handler = std::move(onStop);
        SetConsoleCtrlHandler(OnControl, TRUE);
    });
}

void EndAsTheSignalWould(const StopSignal& /*signal*/) {
    ExitProcess(kControlCExit);
}
