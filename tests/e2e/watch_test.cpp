// --wait and --watch on the real stack: a card inserted later, Ctrl-C, cycled cards, several
// readers, pcscd stopped and started again, a card pulled mid-read or held by another program, a
// long watch's descriptors and memory, and the CPU an idle wait costs.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.hpp"
#include "tests/support/cases.hpp"

namespace {

using namespace e2e;

// Threads of the process.
size_t ThreadCount(pid_t pid) {
    size_t count = 0;
    std::error_code error;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
         !error && it != end; it.increment(error)) {
        ++count;
    }
    return count;
}

// The program of the run once it waits for a card, or -1: its threads are then the one of the
// stop signals, the watch's (the main one) and, with --wait, the read's, which waits.
pid_t WaitingProgram(ProgramRun& run, size_t threads = 3) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until && !run.Exited()) {
        const pid_t program = FindProgram(run.SessionId());
        if (program > 0 && ThreadCount(program) == threads) {
            return program;
        }
        usleep(20000);
    }
    return -1;
}

TEST_F(E2eTest, WaitReadsTheCardOnceItIsInserted) {
    // The reader is empty until the test says so; then the wrapper starts the card.
    const fs::path go = dir_ / "insert";
    const fs::path config = dir_ / "inserted.conf";
    WriteFile(config, Card{}.Config(dir_ / "inserted.log"));
    RunSpec spec;
    spec.cards = {std::nullopt};
    spec.args = {"--wait", kAtReader0};
    spec.wrapper = {"bash",
                    "-c",
                    "go=$1 vcard=$2 conf=$3; shift 3\n"
                    "env --default-signal=INT \"$@\" 0<&0 & program=$!\n"
                    "while [ ! -e \"$go\" ]; do sleep 0.05; done\n"
                    "\"$vcard\" --port \"$NUVAR_RIG_PORT\" \"$conf\" >/dev/null 2>&1 &\n"
                    "wait \"$program\"",
                    "-",
                    go.string(),
                    NUVAR_VCARD,
                    config.string()};
    ProgramRun run(dir_, spec);
    ASSERT_GT(WaitingProgram(run), 0) << "the program does not wait: " << run.Stderr();
    EXPECT_FALSE(run.Exited());
    WriteFile(go, "");
    const Outcome outcome = run.Finish();
    EXPECT_EQ(outcome.exitCode, 0) << run.Stderr();
    EXPECT_EQ(outcome.out, kResult);
    EXPECT_EQ(Lines(ReadFile(dir_ / "inserted.log")).size(), 9u);
}

TEST_F(E2eTest, InterruptWhileWaitingEndsCleanlyWithExitCode1) {
    RunSpec spec;
    spec.cards = {std::nullopt};
    spec.args = {kAtReader0, "--wait", "/log"};
    ProgramRun run(dir_, spec);
    const pid_t program = WaitingProgram(run);
    ASSERT_GT(program, 0) << "the program does not wait: " << run.Stderr();
    ASSERT_EQ(kill(program, SIGINT), 0);
    const Outcome outcome = run.Finish();
    EXPECT_EQ(outcome.exitCode, 1) << run.Stderr();
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(run.Stderr(), "nuvar-read-num: interrupted while waiting for a card\n");
    // The exit clean-up ran (its closing text reached the console), and nothing was said
    // before, so no file was begun.
    EXPECT_EQ(outcome.console, " \n");
    EXPECT_FALSE(fs::exists(Work() / kReportFile));
    EXPECT_FALSE(fs::exists(Work() / kPlanFile));
}
using WatchE2eTest = E2eTest;

TEST_F(WatchE2eTest, FortyCycledCardsAreReadOnceEachInOrder) {
    constexpr size_t kCards = 40;
    const Outcome run = RunToEnd(Spec({Cycling(kCards)}, {kAtReader0, "--watch", "--count", "40"}));
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    EXPECT_EQ(run.out, CycledResults(1, kCards));
    EXPECT_EQ(last_stderr_, "");
    EXPECT_EQ(CardsServed(CardLog(0)), kCards);
    EXPECT_EQ(ReadsPerCard(CardLog(0), kCards), std::vector<size_t>(kCards, 1));
}

TEST_F(WatchE2eTest, TwoReadersWithCardsInTurnAreEachWatched) {
    Card other = Cycling(3);
    other.record07 = "01 05 AA 00 00 00 00 90 00 via61";
    const Outcome run = RunToEnd(Spec({Cycling(3), other}, {"--watch", "--count", "6"}));
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    EXPECT_EQ(CardsServed(CardLog(0)), 3u);
    EXPECT_EQ(CardsServed(CardLog(1)), 3u);
    // Each reader's cards in their order, the two readers' reads in any order.
    size_t at = 0;
    for (unsigned long long card = 1; card <= 3; ++card) {
        at = run.out.find(CycledResult(card), at);
        ASSERT_NE(at, std::string::npos) << run.out;
    }
    EXPECT_EQ(run.out.size(), 6 * CycledResult(1).size()) << run.out;
}

// With --json each read is one line of its own, parsed here: its place in the watch (sequence in
// the order of the lines; the times in order for each reader, whose reads never overlap, while
// two readers' reads may), and each reader's cards in their order with nothing of another card.
TEST_F(WatchE2eTest, TwoReadersInTurnWithJsonGiveOneRecordPerRead) {
    Card other = Cycling(3);
    other.record07 = "01 05 AA 00 00 00 00 90 00 via61";
    const Outcome run = RunToEnd(Spec({Cycling(3), other}, {"--watch", "--count=6", "--json"}));
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    EXPECT_EQ(last_stderr_, "");
    const std::regex utcMilliseconds(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
    std::istringstream lines(run.out);
    std::map<std::string, std::vector<std::string>> serials;  // by reader
    std::map<std::string, std::string> lastTime;              // by reader
    int sequence = 0;
    for (std::string line; std::getline(lines, line);) {
        const nlohmann::ordered_json record = nlohmann::ordered_json::parse(line);
        ++sequence;
        EXPECT_EQ(record["schema_version"], "1.4") << line;
        EXPECT_EQ(record["sequence"], sequence) << line;
        const std::string time = record["time"].get<std::string>();
        EXPECT_TRUE(std::regex_match(time, utcMilliseconds)) << line;
        const std::string reader = record["reader"].get<std::string>();
        EXPECT_LE(lastTime[reader], time) << line;
        lastTime[reader] = time;
        EXPECT_EQ(record["outcome"], "read") << line;
        EXPECT_EQ(record["exit_code"], 0) << line;
        EXPECT_EQ(record["message"], nullptr) << line;
        EXPECT_EQ(record["pcsc_error"], nullptr) << line;
        serials[record["reader"].get<std::string>()].push_back(
            record["serial_number"].get<std::string>());
    }
    EXPECT_EQ(sequence, 6) << run.out;
    EXPECT_EQ(serials[kReader0],
              (std::vector<std::string>{"123456789A", "123456789B", "123456789C"}));
    ASSERT_EQ(serials[kReader1].size(), 3u) << run.out;
    for (const std::string& serial : serials[kReader1]) {
        EXPECT_EQ(serial.rfind("AA", 0), 0u) << serial;
    }
    EXPECT_EQ(std::set<std::string>(serials[kReader1].begin(), serials[kReader1].end()).size(), 3u);
}

TEST_F(WatchE2eTest, PcscdStoppedAndStartedAgainMidWatch) {
    RunSpec spec = Spec({Cycling(5, 1000)}, {kAtReader0, "--watch", "--count", "5"});
    spec.wrapper =
        AfterLogLine(dir_ / "card0.log", "card 2 out",
                     "\"$NUVAR_RIG_CONTROL\" stop; sleep 1; \"$NUVAR_RIG_CONTROL\" start");
    const Outcome run = RunToEnd(spec);
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    EXPECT_EQ(run.out, CycledResults(1, 5));
    EXPECT_EQ(last_stderr_,
              "nuvar-read-num: lost the PC/SC service: SCARD_E_NO_SERVICE (0x8010001D) Smart card "
              "service not running; "
              "waiting for it to come back\n"
              "nuvar-read-num: the PC/SC service is back\n");
    EXPECT_EQ(ReadsPerCard(CardLog(0), 5), std::vector<size_t>(5, 1));
}

// One read at a time, so that the reads end in the readers' order; the same with reads at once
// is WatchOfReadersACardPulledWhileAnotherIsRead.
TEST_F(WatchE2eTest, ACardPulledMidReadFailsThatReadAndTheWatchGoesOn) {
    const Outcome run = RunToEnd(
        Spec({ClosingAfter(3), Cycling(2)}, {"--watch", "--count", "3", "--parallel", "1"}));
    EXPECT_EQ(run.exitCode, 2) << last_stderr_;
    EXPECT_EQ(run.out, "Error! Wrong card inserted!\n" + CycledResults(1, 2));
    EXPECT_EQ(CardsServed(CardLog(1)), 2u);
}

struct HoldCase {
    const char* name;
    int holdMs;
    int exitCode;
    std::string out;
    std::string err;
};

void PrintTo(const HoldCase& param, std::ostream* out) {
    *out << param.name;
}

class HeldCardE2eTest : public E2eTest, public ::testing::WithParamInterface<HoldCase> {};

const std::string kHeldLine = std::string("nuvar-read-num: the card in ") + kReader0 +
                              " is held by another program: it is read once let go\n";

// A second client holds the card exclusively: the watch says so once and reads the card as soon
// as it is let go, however long that takes.
TEST_P(HeldCardE2eTest, WaitsForTheHolderThenReads) {
    const HoldCase& param = GetParam();
    RunSpec spec = Spec({Card{}}, {kAtReader0, "--watch", "--count", "1"});
    spec.wrapper = HoldingTheCard(param.holdMs);
    const Outcome run = RunToEnd(spec);
    EXPECT_EQ(run.exitCode, param.exitCode) << last_stderr_;
    EXPECT_EQ(run.out, param.out);
    EXPECT_EQ(last_stderr_, param.err);
}

INSTANTIATE_TEST_SUITE_P(
    Watch, HeldCardE2eTest,
    ::testing::Values(HoldCase{"ReleasedWithinTwoSeconds", 700, 0, kResult, kHeldLine},
                      HoldCase{"HeldForFourSeconds", 4000, 0, kResult, kHeldLine}),
    support::CaseName{});

// Ctrl-C ends a watch as it is: the exit code of its reads, every file complete.
TEST_F(WatchE2eTest, InterruptEndsTheWatchWithTheReadsCodeAndCompleteFiles) {
    RunSpec spec = Spec({Cycling(3)}, {kAtReader0, "--watch", "/log"});
    ProgramRun run(dir_, spec);
    ASSERT_TRUE(run.WaitForOutputTimes("Serial Number: ", 3)) << run.Stderr();
    const pid_t program = FindProgram(run.SessionId());
    ASSERT_GT(program, 0);
    ASSERT_EQ(kill(program, SIGINT), 0);
    const Outcome outcome = run.Finish();
    EXPECT_EQ(outcome.exitCode, 0) << run.Stderr();
    EXPECT_EQ(outcome.out, CycledResults(1, 3));
    EXPECT_EQ(run.Stderr(), "");
    // One report for the whole watch, with every card's trace, ended by the exit clean-up.
    const std::string report = ReadFile(Work() / kReportFile);
    size_t traces = 0;
    for (size_t at = report.find("READ RECORD 07"); at != std::string::npos;
         at = report.find("READ RECORD 07", at + 1)) {
        ++traces;
    }
    EXPECT_EQ(traces, 3u) << report;
    EXPECT_TRUE(fs::exists(Work() / kPlanFile));
    EXPECT_NE(outcome.console.find("Card connected with T=0"), std::string::npos);
}

// The fewest descriptors the process holds over a few looks: a read in progress holds the
// socket of its own context for a moment.
size_t DescriptorCount(pid_t pid) {
    constexpr int kLooks = 10;
    constexpr useconds_t kBetweenLooks = 20000;
    size_t fewest = SIZE_MAX;
    for (int look = 0; look < kLooks; ++look) {
        size_t count = 0;
        std::error_code error;
        for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
             !error && it != end; it.increment(error)) {
            ++count;
        }
        fewest = std::min(fewest, count);
        usleep(kBetweenLooks);
    }
    return fewest;
}

// VmRSS of /proc/PID/status, in kB.
long ResidentKb(pid_t pid) {
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(std::strlen("VmRSS:")));
        }
    }
    return -1;
}

// A long watch leaves nothing behind: descriptors and resident memory at card 190 as at card
// 20, within a bound that only a leak per card would pass (not a measure of speed).
TEST_F(WatchE2eTest, TwoHundredCardsLeaveDescriptorsAndMemoryFlat) {
    constexpr size_t kPerReader = 50;
    constexpr long kMemoryGrowthKb = 1024;
    const Card card = Cycling(kPerReader);
    RunSpec spec = Spec({card, card, card, card}, {"--watch", "--count", "200"});
    // AddressSanitizer keeps freed memory in a quarantine, which grows any long run's resident
    // memory; without it the figure is what the program holds (LeakSanitizer checks at exit).
    for (const auto& [name, value] : SanitizerOptions()) {
        if (name == "ASAN_OPTIONS") {
            spec.environment.emplace_back(name, value + ":quarantine_size_mb=0");
        }
    }
    ProgramRun run(dir_, spec);
    ASSERT_TRUE(run.WaitForOutputTimes("Serial Number: ", 20)) << run.Stderr();
    const pid_t program = FindProgram(run.SessionId());
    ASSERT_GT(program, 0);
    const size_t descriptors20 = DescriptorCount(program);
    const long resident20 = ResidentKb(program);
    ASSERT_TRUE(run.WaitForOutputTimes("Serial Number: ", 190)) << run.Stderr();
    const size_t descriptors190 = DescriptorCount(program);
    const long resident190 = ResidentKb(program);
    const Outcome outcome = run.Finish();
    EXPECT_EQ(outcome.exitCode, 0) << run.Stderr();
    // A descriptor left per card would add 170; one read in progress at a look adds one.
    constexpr size_t kDescriptorSlack = 1;
    EXPECT_LE(descriptors190, descriptors20 + kDescriptorSlack);
    // Even without its quarantine, AddressSanitizer keeps a record of every thread that ran, and
    // a watch of several readers runs two for each read: there the bound would measure the
    // sanitizer, and LeakSanitizer's check at exit stands in for it.
    if (!NUVAR_SANITIZED) {
        EXPECT_LE(resident190, resident20 + kMemoryGrowthKb)
            << "resident memory at card 20: " << resident20 << " kB";
    }
    for (size_t reader = 0; reader < 4; ++reader) {
        EXPECT_EQ(CardsServed(CardLog(reader)), kPerReader) << "reader " << reader;
    }
}

// User and system CPU time of a process so far, from /proc/PID/stat.
double CpuSeconds(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    constexpr int kFieldsBeforeUserTime = 11;  // state ... majflt ... cmajflt
    for (int i = 0; i < kFieldsBeforeUserTime; ++i) {
        fields >> field;
    }
    unsigned long long user = 0;
    unsigned long long system = 0;
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class IdleE2eTest : public E2eTest, public ::testing::WithParamInterface<const char*> {};

// An idle wait costs almost nothing: at most 0.1 s of CPU over 5 s in the tool (a bound on
// resources, not on time: load on the machine does not make an idle wait spend more).
TEST_P(IdleE2eTest, CostsAlmostNoCpu) {
    constexpr int kIdleSeconds = 5;
    constexpr double kMostCpuSeconds = 0.1;
    RunSpec spec = Spec({std::nullopt}, {kAtReader0, GetParam()});
    ProgramRun run(dir_, spec);
    const pid_t program = WaitingProgram(run, std::string(GetParam()) == "--wait" ? 3 : 2);
    ASSERT_GT(program, 0) << "the program does not wait: " << run.Stderr();
    const double before = CpuSeconds(program);
    sleep(kIdleSeconds);
    const double spent = CpuSeconds(program) - before;
    EXPECT_LE(spent, kMostCpuSeconds);
    ASSERT_EQ(kill(program, SIGINT), 0);
    run.Finish();
}

INSTANTIATE_TEST_SUITE_P(Watch, IdleE2eTest, ::testing::Values("--watch", "--wait"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             return std::string(param.param).substr(2);
                         });

}  // namespace

namespace {

// Listings that fail (SCARD_F_INTERNAL_ERROR, three in a row) after a first one that left the
// second reader out: the watch keeps the readers it had and lists again after its pause, so the
// card already in, the one put in after the failures and the other reader's are all read.
TEST_F(E2eTest, AFailedListingKeepsTheReadersAndListsAgain) {
    RunSpec spec = Spec({Cycling(2, 1500), Card{}}, {"--watch", "--count", "3", "--timeout", "10"});
    spec.environment = {{"NUVAR_LIST_FAILS", "3"}};
    spec.wrapper = {"env", std::string("LD_PRELOAD=") + NUVAR_LIST_FAILS};
    const Outcome run = RunToEnd(spec);
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    for (const std::string& result : {CycledResult(1), CycledResult(2), kResult}) {
        EXPECT_NE(run.out.find(result), std::string::npos) << run.out;
    }
    EXPECT_EQ(CardsServed(CardLog(0)), 2u);
    EXPECT_EQ(CardLog(1).size(), 9u);
}

}  // namespace
