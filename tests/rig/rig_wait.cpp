// nuvar-rig-wait: waits, bounded, until pcscd is up and lists the named readers and, unless
// --readers-only is given, until each of them holds a card. Used by tools/pcsc-rig so that a
// run starts as soon as the stack is ready instead of after a fixed sleep.
//
// Usage: nuvar-rig-wait [--readers-only] TIMEOUT_MS [READER...]
// Exit: 0 ready, 1 not ready in time (what is missing goes to stderr), 2 usage.

#include <PCSC/winscard.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/rig/pcsc_util.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Polling is needed while readers are missing; this pause also bounds roughly how far past the
// deadline a sleeping pass can run.
constexpr auto kRetryPause = std::chrono::milliseconds(20);

// Clamps a passed deadline to 0, because a negative count cast to the unsigned DWORD would become
// an enormous wait. Fractions are cut off, so 0.9 ms left also gives 0.
DWORD MillisecondsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<DWORD>(left) : 0;
}

}  // namespace

// Works in two phases under one deadline: it polls until the service lists the wanted readers,
// then blocks on status changes until each holds a card. The context opened in the first phase
// carries over into the second.
int main(int argc, char** argv) {
    int arg = 1;
    bool readersOnly = false;
    if (arg < argc && std::string(argv[arg]) == "--readers-only") {
        readersOnly = true;
        ++arg;
    }
    if (arg >= argc) {
        std::fprintf(stderr, "usage: nuvar-rig-wait [--readers-only] TIMEOUT_MS [READER...]\n");
        return 2;
    }
    char* end = nullptr;
    const long timeoutMs = std::strtol(argv[arg], &end, 10);
    // Trailing text is refused: "500ms" stops at the "m". Zero is valid and still allows one
    // attempt.
    if (*end != '\0' || timeoutMs < 0) {
        std::fprintf(stderr, "nuvar-rig-wait: bad timeout '%s'\n", argv[arg]);
        return 2;
    }
    const std::vector<std::string> wanted(argv + arg + 1, argv + argc);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);

    SCARDCONTEXT context = 0;
    bool haveContext = false;
    LONG lastRc = SCARD_S_SUCCESS;
    // Starts full so that a timeout before the first successful listing names each wanted reader.
    std::vector<std::string> missing = wanted;
    for (;;) {
        if (!haveContext) {
            lastRc = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
            haveContext = lastRc == SCARD_S_SUCCESS;
        }
        if (haveContext) {
            std::vector<std::string> names;
            lastRc = rig::ListReaders(context, names);
            // ListReaders reports an empty reader list as success, so having no readers yet keeps
            // the context and just polls again.
            if (lastRc == SCARD_S_SUCCESS) {
                missing.clear();
                for (const auto& name : wanted) {
                    if (std::find(names.begin(), names.end(), name) == names.end()) {
                        missing.push_back(name);
                    }
                }
                // With no readers named, the first successful listing ends the loop.
                if (missing.empty()) {
                    break;
                }
            } else {
                // A context whose listing failed is given up, and the next pass establishes a new
                // one, which lets the wait outlast a service that goes away and returns.
                SCardReleaseContext(context);
                haveContext = false;
            }
        }
        // Checked after the attempt, not before it, so the state reported is the one just seen.
        if (Clock::now() >= deadline) {
            if (!haveContext) {
                std::fprintf(stderr, "nuvar-rig-wait: no PC/SC service: 0x%08lX\n",
                             static_cast<unsigned long>(lastRc));
            }
            for (const auto& name : missing) {
                std::fprintf(stderr, "nuvar-rig-wait: no reader '%s'\n", name.c_str());
            }
            return 1;
        }
        std::this_thread::sleep_for(kRetryPause);
    }
    if (readersOnly || wanted.empty()) {
        SCardReleaseContext(context);
        return 0;
    }

    std::vector<SCARD_READERSTATE> states(wanted.size());
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        // The state keeps a bare pointer into the string, so wanted must stay unchanged while
        // states is in use.
        states[i].szReader = wanted[i].c_str();
        states[i].dwCurrentState = SCARD_STATE_UNAWARE;
    }
    DWORD waitMs = 0;  // the first call only learns the present state
    for (;;) {
        const LONG rc =
            SCardGetStatusChange(context, waitMs, states.data(), static_cast<DWORD>(states.size()));
        // A timeout means that nothing changed, not that the call failed; the states are still
        // examined below.
        if (rc != SCARD_S_SUCCESS && rc != SCARD_E_TIMEOUT) {
            std::fprintf(stderr, "nuvar-rig-wait: SCardGetStatusChange: 0x%08lX\n",
                         static_cast<unsigned long>(rc));
            SCardReleaseContext(context);
            return 1;
        }
        bool allPresent = true;
        for (auto& state : states) {
            // Handing back the state just seen makes the next call block until something differs
            // from it; left at UNAWARE, it would return at once and the loop would spin.
            state.dwCurrentState = state.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
            // Judged afresh in each pass: if the card leaves the first reader before the second
            // gets one, the wait goes on.
            allPresent = allPresent && (state.dwEventState & SCARD_STATE_PRESENT) != 0;
        }
        if (allPresent) {
            SCardReleaseContext(context);
            return 0;
        }
        // Recomputed after each wake-up so that events cannot stretch the total: with 5000 ms
        // allowed and a change at 3000, the next wait is at most 2000.
        waitMs = MillisecondsLeft(deadline);
        if (waitMs == 0) {
            for (const auto& state : states) {
                if ((state.dwEventState & SCARD_STATE_PRESENT) == 0) {
                    std::fprintf(stderr, "nuvar-rig-wait: no card in '%s' (state 0x%lX)\n",
                                 state.szReader, static_cast<unsigned long>(state.dwEventState));
                }
            }
            SCardReleaseContext(context);
            return 1;
        }
    }
}
