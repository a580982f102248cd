// Waiting for cards: --wait (one card) and --watch (every card, one after another), with
// --count and --timeout. One loop serves both; it survives a PC/SC service that stops or
// restarts and readers that are unplugged or plugged in, and never spins.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

struct WatchSettings {
    bool watch = false;  // --watch
    bool wait = false;   // --wait
    std::optional<uint32_t> count;
    std::optional<std::chrono::seconds> timeout;
    std::optional<uint32_t> parallel;  // --parallel: reads at once
};

// The largest --count and --timeout: the seconds whose milliseconds one PC/SC wait can take.
inline constexpr uint32_t kMaxCount = 1000000000u;
inline constexpr uint32_t kMaxTimeoutSeconds = 2147483u;

// --watch, --wait, --count, --timeout and --parallel as the command line gives them; none when a
// number was refused, which has been said on standard error.
std::optional<WatchSettings> ReadWatchSettings();

enum class WatchEnd {
    kStopped,      // the card handler asked to stop
    kInterrupted,  // Ctrl-C
    kTimedOut,     // no card came within the timeout
};

// Called for each card that is due, with its reader's name; returns whether to go on.
using CardHandler = std::function<bool(const std::string& reader)>;

// Watches `reader`, or when it is null every reader that PC/SC lists and every reader plugged
// in later, and hands each card to `handler`: a card already in a reader first, then each
// insertion once (a reader is due again only after it lost its card), cards in several readers
// one after another (a handler that starts a read elsewhere and returns lets them overlap). The
// timeout counts from the start and again from the end of each card. Waits block in PC/SC; a wait
// that returns without a change of state is followed by a pause.
WatchEnd WatchForCards(const std::string* reader, std::optional<std::chrono::seconds> timeout,
                       const CardHandler& handler);
