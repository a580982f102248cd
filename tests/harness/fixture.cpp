/*
 * Gives each harness test a fresh harness over the fake PC/SC and a clock that moves only when the
 * watch pauses. Set-up starts the fake first and teardown ends it last, so sessions left open are
 * closed while it is still up. Whole runs go through RunMain with a script that counts its calls
 * and hands over to the test's body.
 */
#include "tests/harness/fixture.hpp"

#include "harness/harness.hpp"
#include "harness/testing.hpp"
#include "tests/support/message_recording.hpp"

WatchTime watchTime;

void HarnessTest::SetUp() {
    FakePcscTest::SetUp();
    ResetHarnessForTests();
    support::RecordMessages();
    watchTime = WatchTime{};
    SetWatchTimeForTests({[] { return watchTime.now; },
                          [](std::chrono::milliseconds pause) {
                              watchTime.pauses.push_back(pause);
                              watchTime.now += pause;
                              if (!watchTime.atPause.empty()) {
                                  // Copied and popped before it runs, so the action outlives its
                                  // queue entry and may queue more; the clock already includes
                                  // this pause.
                                  const auto action = watchTime.atPause.front();
                                  watchTime.atPause.pop_front();
                                  action();
                              }
                          }});
}

void HarnessTest::TearDown() {
    SetWatchTimeForTests({});
    // Sessions that a run leaves behind by design (the listing session) or after a failure.
    for (ReaderSlot& slot : ReaderContext.slots) {
        if (slot.session != nullptr) {
            try {
                CIOClose(slot.session);
            } catch (...) {
                ADD_FAILURE() << "a session of the test could not be closed";
            }
            // Cleared even when the close threw, so the slot keeps no stale session.
            slot.session = nullptr;
        }
    }
    FakePcscTest::TearDown();
}

std::function<void()> scriptBody;
int scriptRuns = 0;

void TestScript(const ScriptSettings& /*settings*/) {
    ++scriptRuns;
    if (scriptBody) {
        scriptBody();
    }
}

int RunWith(std::vector<const char*> vector) {
    return RunMain(static_cast<int>(vector.size()), vector.data(), TestScript);
}

void RunHarnessTest::SetUp() {
    HarnessTest::SetUp();
    scriptBody = nullptr;
    scriptRuns = 0;
}

void RunHarnessTest::TearDown() {
    // The body may capture locals of the test that has just ended.
    scriptBody = nullptr;
    HarnessTest::TearDown();
}

void HoldCardUntilWait(const char* reader, int nth, SCARDCONTEXT& other) {
    SCARDHANDLE held = 0;
    DWORD protocol = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &other), SCARD_S_SUCCESS);
    ASSERT_EQ(
        SCardConnect(other, reader, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0, &held, &protocol),
        SCARD_S_SUCCESS);
    // Captures the handle by value, as this function has returned by then.
    fake::Before("SCardGetStatusChange", nth, [held] { SCardDisconnect(held, SCARD_LEAVE_CARD); });
}
