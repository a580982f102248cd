// Stopping on the real stack: SIGTERM, SIGHUP and Ctrl-C during a read, in each mode of the
// watch, a wait and a one-shot run; a read's process stopped with SIGSTOP; the watch killed.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.hpp"
#include "tests/support/cases.hpp"

namespace {

using namespace e2e;
using std::chrono::steady_clock;

constexpr int kSlowAnswerMs = 300;  // nine answers: a read of some three seconds

Card Slow(int delayMs = kSlowAnswerMs) {
    Card card;
    card.delayMs = delayMs;
    return card;
}

// Waits until the card's log holds `lines` lines (commands received); false past the bound.
bool CardLogReaches(const fs::path& log, size_t lines) {
    const auto until = steady_clock::now() + std::chrono::seconds(30);
    while (Lines(ReadFile(log)).size() < lines) {
        if (steady_clock::now() > until) {
            return false;
        }
        usleep(20000);
    }
    return true;
}

// The first read's process of the watch, once it runs; -1 when none came.
pid_t ReadProcessOf(ProgramRun& run) {
    const auto until = steady_clock::now() + std::chrono::seconds(30);
    while (steady_clock::now() < until && !run.Exited()) {
        const pid_t watch = FindProgram(run.SessionId());
        if (watch > 0 && !ChildrenOf(watch).empty()) {
            return ChildrenOf(watch).front();
        }
        usleep(20000);
    }
    return -1;
}

bool Dead(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t nameEnd = stat.rfind(')');
    return stat.empty() || (nameEnd != std::string::npos && stat.compare(nameEnd + 2, 1, "Z") == 0);
}

struct StopCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::optional<Card>> cards;
    int signal;
};

void PrintTo(const StopCase& c, std::ostream* out) {
    *out << c.name;
}

class StopE2eTest : public E2eTest, public ::testing::WithParamInterface<StopCase> {};

// A stop that comes while a card is read lets the read finish: its record is written, the report
// holds its whole trace, the exit code is the read's, and no read's process is left.
TEST_P(StopE2eTest, LetsTheReadInProgressFinishAndWritesItsRecord) {
    const StopCase& c = GetParam();
    RunSpec spec = Spec(c.cards, c.args);
    ProgramRun run(dir_, spec);
    ASSERT_TRUE(CardLogReaches(run.CardLog(0), 2)) << run.Stderr();
    const pid_t program = FindProgram(run.SessionId());
    ASSERT_GT(program, 0);
    ASSERT_EQ(kill(program, c.signal), 0);
    const Outcome outcome = run.Finish();
    EXPECT_EQ(outcome.exitCode, 0) << run.Stderr();
    EXPECT_EQ(run.Stderr(), "");
    const nlohmann::json record = nlohmann::json::parse(outcome.out);
    EXPECT_EQ(record["outcome"], "read") << outcome.out;
    EXPECT_EQ(record["serial_number"], "123456789A") << outcome.out;
    const std::string report = ReadFile(Work() / kReportFile);
    EXPECT_NE(report.find("READ RECORD 07"), std::string::npos) << report;
    EXPECT_EQ(Lines(ReadFile(run.CardLog(0))).size(), 9u);
}

const std::string kAtReader0Arg = std::string("-a") + kReader0;

INSTANTIATE_TEST_SUITE_P(
    Stop, StopE2eTest,
    ::testing::Values(
        StopCase{"WatchOfEveryReaderTerm",
                 {"--watch", "--json", "/log"},
                 {Slow(), std::nullopt},
                 SIGTERM},
        StopCase{"WatchOfOneReaderTerm",
                 {kAtReader0Arg, "--watch", "--json", "/log"},
                 {Slow()},
                 SIGTERM},
        StopCase{"WatchOfOneReaderHangUp",
                 {kAtReader0Arg, "--watch", "--json", "/log"},
                 {Slow()},
                 SIGHUP},
        StopCase{"WaitTerm", {kAtReader0Arg, "--wait", "--json", "/log"}, {Slow()}, SIGTERM},
        StopCase{"OneShotTerm", {kAtReader0Arg, "--json", "/log"}, {Slow()}, SIGTERM},
        StopCase{"OneShotHangUp", {kAtReader0Arg, "--json", "/log"}, {Slow()}, SIGHUP}),
    support::CaseName{});

struct HungCase {
    const char* name;
    std::vector<std::string> args;
    int signal;
};

void PrintTo(const HungCase& c, std::ostream* out) {
    *out << c.name;
}

class HungReadE2eTest : public E2eTest, public ::testing::WithParamInterface<HungCase> {};

// A read that does not end (a card that answers after 30 s) holds the stop up for the bound
// only: then it is ended, its record says so, the watch ends with exit code 1 well within its
// bound and the grace after it.
TEST_P(HungReadE2eTest, EndsWithinTheBoundWhateverTheReadDoes) {
    const HungCase& c = GetParam();
    ProgramRun run(dir_, Spec({Slow(30000)}, c.args));
    ASSERT_TRUE(CardLogReaches(run.CardLog(0), 1)) << run.Stderr();
    const pid_t program = FindProgram(run.SessionId());
    ASSERT_GT(program, 0);
    const auto signalled = steady_clock::now();
    ASSERT_EQ(kill(program, c.signal), 0);
    const Outcome outcome = run.Finish();
    const auto took = steady_clock::now() - signalled;
    EXPECT_EQ(outcome.exitCode, 1) << run.Stderr();
    EXPECT_LT(took, std::chrono::seconds(8));
    const nlohmann::json record = nlohmann::json::parse(outcome.out);
    EXPECT_EQ(record["outcome"], "interrupted") << outcome.out;
    EXPECT_EQ(record["retryable"], true) << outcome.out;
    EXPECT_NE(run.Stderr().find("did not end within 5000 ms of SIG"), std::string::npos)
        << run.Stderr();
}

INSTANTIATE_TEST_SUITE_P(
    Stop, HungReadE2eTest,
    ::testing::Values(HungCase{"WatchOfOneReader", {kAtReader0Arg, "--watch", "--json"}, SIGTERM},
                      HungCase{"WatchOfEveryReader", {"--watch", "--json"}, SIGTERM},
                      HungCase{"OneShot", {kAtReader0Arg, "--json"}, SIGINT}),
    support::CaseName{});

using StoppedReadE2eTest = E2eTest;

// A read's process stopped with SIGSTOP is ended at its time limit: a failed read with its line,
// and the watch goes on with the other reader's cards.
TEST_F(StoppedReadE2eTest, IsEndedAtTheReadTimeLimit) {
    ProgramRun run(
        dir_, Spec({Slow(), std::nullopt}, {"--watch", "--read-timeout", "2", "--count", "1"}));
    const pid_t read = ReadProcessOf(run);
    ASSERT_GT(read, 0) << run.Stderr();
    ASSERT_EQ(kill(read, SIGSTOP), 0);
    const Outcome outcome = run.Finish();
    EXPECT_EQ(outcome.exitCode, 1) << run.Stderr();
    EXPECT_EQ(run.Stderr(), std::string("nuvar-read-num: the read of ") + kReader0 +
                                " took longer than 2 s: ended\n");
    EXPECT_TRUE(Dead(read));
}

// Ctrl-C and SIGTERM end a watch whose read's process is stopped within the bound.
TEST_F(StoppedReadE2eTest, DoesNotHoldAStopUp) {
    ProgramRun run(dir_, Spec({Slow(), std::nullopt}, {"--watch"}));
    const pid_t read = ReadProcessOf(run);
    ASSERT_GT(read, 0) << run.Stderr();
    ASSERT_EQ(kill(read, SIGSTOP), 0);
    const pid_t program = FindProgram(run.SessionId());
    const auto signalled = steady_clock::now();
    ASSERT_EQ(kill(program, SIGTERM), 0);
    const Outcome outcome = run.Finish();
    EXPECT_LT(steady_clock::now() - signalled, std::chrono::seconds(8));
    EXPECT_EQ(outcome.exitCode, 1) << run.Stderr();
    EXPECT_EQ(run.Stderr(), std::string("nuvar-read-num: the read of ") + kReader0 +
                                " did not end within 5000 ms of SIGTERM: interrupted\n");
    EXPECT_TRUE(Dead(read));
}

// No read's process outlives its watch, even one killed outright (here one that would write
// nothing for seconds, and so would not meet the closed channel soon).
TEST_F(StoppedReadE2eTest, NoReadOutlivesAKilledWatch) {
    RunSpec spec = Spec({Slow(1000), std::nullopt}, {"--watch"});
    // The rig's command outlives the watch, so that the rig's own end does not end the read.
    spec.wrapper = {"bash", "-c", "\"$@\"; sleep 3", "-"};
    ProgramRun run(dir_, spec);
    const pid_t read = ReadProcessOf(run);
    ASSERT_GT(read, 0) << run.Stderr();
    ASSERT_EQ(kill(FindProgram(run.SessionId()), SIGKILL), 0);
    const auto until = steady_clock::now() + std::chrono::seconds(1);
    while (!Dead(read) && steady_clock::now() < until) {
        usleep(20000);
    }
    EXPECT_TRUE(Dead(read));
    run.Finish();
}

}  // namespace

namespace {

// A reader of the output that takes nothing more (a pipe that is full): SIGTERM still ends the
// watch within its bound and the grace after it, and a line says what was lost.
TEST_F(StoppedReadE2eTest, AFullOutputDoesNotHoldAStopUp) {
    RunSpec spec = Spec({Cycling(40), Cycling(40)}, {"--watch", "--json"});
    spec.wrapper = {"bash", "-c",
                    "\"$@\" | python3 -c 'import fcntl, time; fcntl.fcntl(0, 1031, 4096); "
                    "time.sleep(15)'",
                    "-"};
    ProgramRun run(dir_, spec);
    // Its output fills, however long its records are: the reads stall.
    const auto until = steady_clock::now() + std::chrono::seconds(12);
    size_t served = 0;
    auto lastServed = steady_clock::now();
    while (steady_clock::now() < until) {
        const size_t now = CardsServed(Lines(ReadFile(run.CardLog(0)))) +
                           CardsServed(Lines(ReadFile(run.CardLog(1))));
        if (now != served) {
            served = now;
            lastServed = steady_clock::now();
        } else if (served > 0 && steady_clock::now() - lastServed > std::chrono::seconds(1)) {
            break;
        }
        usleep(20000);
    }
    const pid_t program = FindProgram(run.SessionId());
    ASSERT_GT(program, 0);
    const auto signalled = steady_clock::now();
    ASSERT_EQ(kill(program, SIGTERM), 0);
    while (!Dead(program) && steady_clock::now() - signalled < std::chrono::seconds(15)) {
        usleep(20000);
    }
    EXPECT_LT(steady_clock::now() - signalled, std::chrono::milliseconds(8800));
    EXPECT_NE(run.Stderr().find("nuvar-read-num: the run did not end in time after SIGTERM: "
                                "ended, what it had not written yet is lost"),
              std::string::npos)
        << run.Stderr();
    run.Finish();
}

}  // namespace

namespace {

// The hook of the tests that never reads and never ends (tests/harness/hook_probe.cpp).
RunSpec HangingHook(std::vector<std::string> args) {
    args.insert(args.end(), {"--exec", NUVAR_HOOK_PROBE, "--exec-timeout", "600"});
    RunSpec spec = Spec({Card{}}, std::move(args));
    spec.environment = {{"HOOK_PROBE_MODE", "hang"}};
    return spec;
}

// The hook's process, once the read was printed and its hook runs; -1 when none came.
pid_t HookOf(ProgramRun& run) {
    if (!run.WaitForOutput(kResult)) {
        return -1;
    }
    return ReadProcessOf(run);
}

// A stop during a hook that would run for ten minutes ends the run within the reads' bound,
// with the hook ended and said; a watch of one reader and a one-shot run alike.
TEST_F(StoppedReadE2eTest, AHangingHookDoesNotHoldASigtermUp) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{kAtReader0Arg, "--watch"},
                                                 std::vector<std::string>{kAtReader0Arg}}) {
        SCOPED_TRACE(args.size() > 1 ? "watch" : "one-shot");
        ProgramRun run(dir_, HangingHook(args));
        const pid_t hook = HookOf(run);
        ASSERT_GT(hook, 0) << run.Stderr();
        const auto signalled = steady_clock::now();
        ASSERT_EQ(kill(FindProgram(run.SessionId()), SIGTERM), 0);
        const Outcome outcome = run.Finish();
        EXPECT_LT(steady_clock::now() - signalled, std::chrono::seconds(8));
        EXPECT_EQ(outcome.exitCode, 0) << run.Stderr();
        EXPECT_EQ(run.Stderr(), "nuvar-read-num: --exec " + std::string(NUVAR_HOOK_PROBE) +
                                    (args.size() > 1 ? " (read 1)" : "") +
                                    " was ended when the run ended\n");
        EXPECT_TRUE(Dead(hook));
    }
}

// A hook's process does not outlive a watch that was killed outright.
TEST_F(StoppedReadE2eTest, NoHookOutlivesAKilledWatch) {
    RunSpec spec = HangingHook({kAtReader0Arg, "--watch"});
    // The rig's command outlives the watch, so that the rig's own end does not end the hook.
    spec.wrapper = {"bash", "-c", "\"$@\"; sleep 3", "-"};
    ProgramRun run(dir_, spec);
    const pid_t hook = HookOf(run);
    ASSERT_GT(hook, 0) << run.Stderr();
    ASSERT_EQ(kill(FindProgram(run.SessionId()), SIGKILL), 0);
    const auto until = steady_clock::now() + std::chrono::seconds(1);
    while (!Dead(hook) && steady_clock::now() < until) {
        usleep(20000);
    }
    EXPECT_TRUE(Dead(hook));
    run.Finish();
}

}  // namespace
