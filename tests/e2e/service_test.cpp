// A watch as a service manager runs it, on the real stack: the program file replaced or deleted
// while it runs, a channel variable from elsewhere, descriptors it inherited.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.hpp"
#include "tests/support/cases.hpp"

namespace {

using namespace e2e;

using ServiceE2eTest = E2eTest;

constexpr char kIgnoredChannel[] =
    "nuvar-read-num: NUVAR_READ_CHANNEL names no read channel of this program's: ignored\n";

size_t Occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// A card of reader 1 that tells its reads from reader 0's.
Card Other(Card card) {
    card.record07 = "01 05 AA 00 00 00 00 90 00 via61";
    return card;
}

// The first read's process of the watch, once it runs; -1 when none came.
pid_t ReadProcessOf(ProgramRun& run) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until && !run.Exited()) {
        const pid_t watch = FindProgram(run.SessionId());
        if (watch > 0) {
            const std::vector<pid_t> children = ChildrenOf(watch);
            if (!children.empty()) {
                return children.front();
            }
        }
        usleep(20000);
    }
    return -1;
}

struct ProgramFileCase {
    const char* name;
    const char* act;  // run in the work directory once reader 0's first card has left
};

void PrintTo(const ProgramFileCase& c, std::ostream* out) {
    *out << c.name;
}

class ProgramFileE2eTest : public E2eTest, public ::testing::WithParamInterface<ProgramFileCase> {};

// A copy of the program watches every reader; its file is replaced by a program that forges
// results, or deleted, after the first read: every read runs the file the watch started from,
// and the report keeps the name it had at the start.
TEST_P(ProgramFileE2eTest, ReadsRunTheFileTheWatchStartedFrom) {
    RunSpec spec =
        Spec({Cycling(3, 300), Other(Cycling(3, 300))}, {"--watch", "--count", "6", "/log"});
    spec.program = "./nuvar-read-num";
    spec.prepareWork = [](const fs::path& work) {
        fs::copy_file(NUVAR_PROGRAM, work / "nuvar-read-num");
        WriteFile(work / "forged",
                  "#!/bin/sh\nprintf '\\nSerial Number: 0000000000\\nNUVAR: FORGED.0\\n'\n");
        fs::permissions(work / "forged", fs::perms::owner_all);
    };
    spec.wrapper = AfterLogLine(dir_ / "card0.log", "card 1 out", GetParam().act);
    const Outcome run = RunToEnd(spec);
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    EXPECT_EQ(last_stderr_, "");
    EXPECT_EQ(Occurrences(run.out, "Serial Number: 123456789"), 3u) << run.out;
    EXPECT_EQ(Occurrences(run.out, "Serial Number: AA0000000"), 3u) << run.out;
    EXPECT_EQ(run.out.find("FORGED"), std::string::npos) << run.out;
    EXPECT_EQ(Occurrences(ReadFile(Work() / kReportFile), "Card connected"), 6u);
    EXPECT_FALSE(fs::exists(Work() / "nuvar-read-num (deleted).rep.txt"));
}

INSTANTIATE_TEST_SUITE_P(Service, ProgramFileE2eTest,
                         ::testing::Values(ProgramFileCase{"Replaced", "mv forged nuvar-read-num"},
                                           ProgramFileCase{"Deleted", "rm nuvar-read-num"}),
                         support::CaseName{});

// A descriptor that the watch inherited goes to no read: the read's process holds its standard
// streams, its channel, and what it opens itself (its PC/SC socket) only.
TEST_F(ServiceE2eTest, AReadsProcessGetsOnlyItsStandardStreamsAndChannel) {
    Card slow;
    slow.delayMs = 400;
    RunSpec spec = Spec({slow, std::nullopt}, {"--watch", "--count", "1"});
    spec.redirection = "7</dev/null 8>>" + (dir_ / "inherited").string();
    ProgramRun run(dir_, spec);
    const pid_t read = ReadProcessOf(run);
    ASSERT_GT(read, 0) << run.Stderr();
    const std::vector<int> descriptors = DescriptorsOf(read);
    const Outcome outcome = run.Finish();
    EXPECT_EQ(outcome.exitCode, 0) << run.Stderr();
    EXPECT_EQ(outcome.out, kResult);
    ASSERT_GE(descriptors.size(), 4u);
    EXPECT_EQ(std::vector<int>(descriptors.begin(), descriptors.begin() + 4),
              (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(std::count(descriptors.begin(), descriptors.end(), 7), 0);
    EXPECT_EQ(std::count(descriptors.begin(), descriptors.end(), 8), 0);
}

// The channel's variable set from elsewhere changes nothing of a one-shot run's lines (on a
// pipe, where frames would pass unnoticed) nor of how a watch reads: one line says it is
// ignored.
TEST_F(ServiceE2eTest, AChannelVariableFromElsewhereIsIgnoredInAOneShotRun) {
    RunSpec spec;
    spec.environment = {{"NUVAR_READ_CHANNEL", "1"}};
    const Outcome run = RunToEnd(spec);
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    EXPECT_EQ(run.out, kResult);
    EXPECT_EQ(last_stderr_, kIgnoredChannel);
}

TEST_F(ServiceE2eTest, AChannelVariableFromElsewhereLeavesAWatchReadingAtOnce) {
    Card slow;
    slow.delayMs = 200;
    RunSpec spec = Spec({slow, Other(slow)}, {"--watch", "--count", "2"});
    spec.environment = {{"NUVAR_READ_CHANNEL", "3"}};
    ProgramRun run(dir_, spec);
    EXPECT_GT(ReadProcessOf(run), 0) << "the watch reads in its own process";
    const Outcome outcome = run.Finish();
    EXPECT_EQ(outcome.exitCode, 0) << run.Stderr();
    EXPECT_EQ(Occurrences(outcome.out, "Serial Number: "), 2u) << outcome.out;
    EXPECT_EQ(run.Stderr(), kIgnoredChannel);
}

}  // namespace

namespace {

struct LostOutputCase {
    const char* name;
    std::vector<std::string> args;
    size_t readers;  // each with three cycled cards
    bool sigpipeIgnored;
};

void PrintTo(const LostOutputCase& c, std::ostream* out) {
    *out << c.name;
}

class LostOutputE2eTest : public E2eTest, public ::testing::WithParamInterface<LostOutputCase> {};

// A reader of the output that goes away at once: whatever SIGPIPE's disposition, the watch (or
// the wait) says once that its output is lost, starts no more reads and ends with exit code 1.
TEST_P(LostOutputE2eTest, EndsTheWatchWithOneLine) {
    const LostOutputCase& c = GetParam();
    RunSpec spec;
    spec.cards.assign(c.readers, Cycling(3, 100));
    spec.args = c.args;
    spec.wrapper = {"bash", "-c",
                    std::string(c.sigpipeIgnored ? "trap '' PIPE\n" : "") +
                        "env --default-signal=INT \"$@\" 0<&0 | true\n"
                        "exit \"${PIPESTATUS[0]}\"",
                    "-"};
    const Outcome run = RunToEnd(spec);
    EXPECT_EQ(run.exitCode, 1) << last_stderr_;
    EXPECT_EQ(last_stderr_,
              "nuvar-read-num: standard output is closed or broken: what was read "
              "from here on is lost, and no more cards are read\n");
    size_t served = 0;
    for (size_t reader = 0; reader < c.readers; ++reader) {
        served += CardsServed(CardLog(reader));
    }
    // The read that met the loss, and those already in progress beside it.
    EXPECT_LE(served, c.readers) << "more reads after the output was lost";
}

const std::string kAtFirst = std::string("-a") + kReader0;

INSTANTIATE_TEST_SUITE_P(
    Service, LostOutputE2eTest,
    ::testing::Values(
        LostOutputCase{"OneReaderLines", {kAtFirst, "--watch", "--count", "3"}, 1, false},
        LostOutputCase{"OneReaderLinesPipeIgnored", {kAtFirst, "--watch", "--count", "3"}, 1, true},
        LostOutputCase{"OneReaderJson", {kAtFirst, "--watch", "--count", "3", "--json"}, 1, false},
        LostOutputCase{"EveryReaderLines", {"--watch", "--count", "6"}, 2, false},
        LostOutputCase{
            "EveryReaderJsonPipeIgnored", {"--watch", "--count", "6", "--json"}, 2, true},
        LostOutputCase{"WaitJson", {kAtFirst, "--wait", "--json"}, 1, false},
        LostOutputCase{"WaitLinesPipeIgnored", {kAtFirst, "--wait"}, 1, true}),
    support::CaseName{});

}  // namespace

namespace {

// A report that loses text during a watch (a disk that has run full) is said when it happens,
// while the watch goes on, and again at its end.
TEST_F(ServiceE2eTest, AReportThatLosesTextIsSaidWhenItHappens) {
    RunSpec spec = Spec({Cycling(2, 2000)}, {kAtFirst, "--watch", "--count", "2", "/log"});
    spec.wrapper = {NUVAR_FULL_DIRECTORY};
    const std::string lost =
        "nuvar-read-num: the report file nuvar-read-num.rep.txt could not be "
        "written: No space left on device\n";
    ProgramRun run(dir_, spec);
    ASSERT_TRUE(run.WaitForOutput("Serial Number: ")) << run.Stderr();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (run.Stderr().find(lost) == std::string::npos && !run.Exited() &&
           std::chrono::steady_clock::now() < until) {
        usleep(20000);
    }
    EXPECT_FALSE(run.Exited()) << "said only at the end";
    EXPECT_EQ(run.Stderr(), lost);
    const Outcome outcome = run.Finish();
    EXPECT_EQ(outcome.exitCode, 0) << run.Stderr();
    EXPECT_EQ(run.Stderr(), lost + lost);
}

// Outside text in the program's own lines (here a reader's name) shows its control bytes
// escaped: an escape sequence does not reach the terminal.
TEST_F(ServiceE2eTest, ControlBytesInAReadersNameAreShownEscaped) {
    const Outcome run = RunToEnd(Spec({Card{}}, {"-aNo\x1b[31mSuch\tReader"}));
    EXPECT_EQ(run.exitCode, 2) << last_stderr_;
    EXPECT_EQ(last_stderr_, UnknownReader("No\\x1b[31mSuch\\x09Reader"));
}

}  // namespace

namespace {

struct RetryCase {
    const char* name;
    std::vector<std::string> args;
    size_t readers;
    int notReady;  // the connections that find the card not ready
    int exitCode;
    std::string out;
    size_t readAgainLines;
};

void PrintTo(const RetryCase& c, std::ostream* out) {
    *out << c.name;
}

class RetryE2eTest : public E2eTest, public ::testing::WithParamInterface<RetryCase> {};

// A card that is not ready when it is first connected to (SCARD_W_UNPOWERED_CARD, as right
// after a swap or a service restart) while it stays in: read again, up to three times in about a
// second, each time said in /log; only the read that got through, or the last, has its lines.
TEST_P(RetryE2eTest, ACardNotReadyIsReadAgainWhileItStaysIn) {
    const RetryCase& c = GetParam();
    RunSpec spec;
    spec.cards = {Card{}};
    spec.cards.resize(c.readers);
    spec.args = c.args;
    const fs::path count = dir_ / "not-ready";
    WriteFile(count, std::string(static_cast<size_t>(c.notReady), 'x'));
    spec.environment = {{"NUVAR_NOT_READY", count.string()}};
    spec.wrapper = {"env", std::string("LD_PRELOAD=") + NUVAR_NOT_READY};
    const Outcome run = RunToEnd(spec);
    EXPECT_EQ(run.exitCode, c.exitCode) << last_stderr_;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(Occurrences(ReadFile(Work() / kReportFile),
                          std::string("The card in ") + kReader0 + " is read again ("),
              c.readAgainLines);
    EXPECT_EQ(CardLog(0).size(), c.exitCode == 0 ? 9u : 0u);
}

const std::string kNotReadyReason =
    std::string("nuvar-read-num: cannot open reader \"") + kReader0 + "\": SCARD_W_UNPOWERED_CARD";

INSTANTIATE_TEST_SUITE_P(
    Service, RetryE2eTest,
    ::testing::Values(
        RetryCase{"OneReader", {kAtFirst, "--watch", "--count", "1", "/log"}, 1, 2, 0, kResult, 2},
        RetryCase{"EveryReader", {"--watch", "--timeout", "3", "/log"}, 2, 1, 0, kResult, 1},
        RetryCase{"Wait", {kAtFirst, "--wait", "/log"}, 1, 2, 0, kResult, 2},
        RetryCase{"NotReadyForGood",
                  {kAtFirst, "--watch", "--count", "1", "/log"},
                  1,
                  9,
                  2,
                  "Error! Can not open reader!\n",
                  3}),
    support::CaseName{});

}  // namespace
