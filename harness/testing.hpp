// Seams for the harness's own tests; the program never calls these.
#pragma once

#include <chrono>
#include <functional>

// Empties the argument list and puts back the read's state (PutBackReadState) with the sink
// registered now. Open sessions are not closed: the test that opened them owns them.
void ResetHarnessForTests();
void ResetArgumentsForTests();

// The card watch's clock and pauses: a test gives its own, so that no test waits for time to
// pass. Empty functions: the real ones.
struct WatchTimeForTests {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> pause;
};
void SetWatchTimeForTests(WatchTimeForTests time);
