// The fixture of the harness tests: the fake PC/SC, a clean harness, and the recording sink
// registered as start-up registers the output sink.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "harness/harness.hpp"
#include "output/output.hpp"
#include "tests/fakepcsc/fake_pcsc.hpp"
#include "tests/support/child.hpp"
#include "tests/support/recording_sink.hpp"
#include "tests/support/scratch.hpp"

using support::RestOfInput;
using support::RunInChild;
// The harness reads readers.ini in the working directory.
using ScratchDirectory = support::ScratchWorkingDirectory;

// The harness's messages, "I:" for information and "E:" for errors.
inline std::string HarnessLines() {
    return support::FlaggedLines(kHarnessMessage);
}

// Calls of one fake PC/SC function.
inline size_t CountOf(const std::string& function) {
    return fake::CallsOf(function).size();
}

// The card watch's time in these tests: a clock that moves only by the watch's pauses, which
// are recorded; a test may have something happen at a pause (the nth from the front of
// `atPause`, one per pause).
struct WatchTime {
    std::chrono::steady_clock::time_point now;
    std::vector<std::chrono::milliseconds> pauses;
    std::deque<std::function<void()>> atPause;
};
extern WatchTime watchTime;

// Another program that holds the card of `reader` exclusively and lets go just before the nth
// wait for a change; its context, in `other`, is the test's to release.
void HoldCardUntilWait(const char* reader, int nth, SCARDCONTEXT& other);

class HarnessTest : public FakePcscTest {
  protected:
    void SetUp() override;
    void TearDown() override;
};

// The script that whole runs of these tests host: a test may give it a body, and how often it
// ran is counted.
extern std::function<void()> scriptBody;
extern int scriptRuns;
void TestScript(const ScriptSettings& settings);

// One whole run with these arguments (the program's name first) and TestScript.
int RunWith(std::vector<const char*> vector);

// A harness test of whole runs: no script body or count left over from an earlier test.
class RunHarnessTest : public HarnessTest {
  protected:
    void SetUp() override;
    void TearDown() override;
};
