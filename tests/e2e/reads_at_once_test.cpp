// Reads at once on the real stack: reads in processes of their own through nuvar-parallel-reads,
// and a watch of every reader whose cards are read at once.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/bytes.hpp"

#include "tests/e2e/e2e_support.hpp"
#include "tests/support/cases.hpp"

namespace {

using namespace e2e;

// Reads in processes of their own, several at once, through nuvar-parallel-reads: the reads
// alone, without a watch around them. Every card answers after a delay, as a real one does, so
// that the reads overlap.
constexpr const char* kRigReaders[] = {"Virtual PCD 00 00", "Virtual PCD 00 01",
                                       "Virtual PCD 2 00 00", "Virtual PCD 2 00 01"};
constexpr int kCardDelayMs = 20;
constexpr const char* kParallelReport = "nuvar-parallel-reads.rep.txt";
constexpr const char* kParallelPlan = "nuvar-parallel-reads.plan.txt";

constexpr uint8_t kFirstSerialEnd = 0x90;

// The card in reader `number` (from 0): its card serial ends in kFirstSerialEnd + number.
Card NumberedCard(size_t number) {
    Card card;
    const std::string last = support::ToHex({static_cast<uint8_t>(kFirstSerialEnd + number)});
    card.record07 = "01 05 12 34 56 78 " + last + " 90 00 via61";
    card.delayMs = kCardDelayMs;
    return card;
}

std::string NumberedResult(size_t number) {
    return "\nSerial Number: 12345678" +
           support::ToHex({static_cast<uint8_t>(kFirstSerialEnd + number)}) +
           "\nNUVAR: ABC.11223344556677\n";
}

// The program run on each of the first `readers` readers, `bound` at once, with `args`.
RunSpec ParallelSpec(size_t readers, size_t bound, std::vector<std::string> args) {
    RunSpec spec;
    spec.cards.clear();
    spec.wrapper = {NUVAR_PARALLEL_READS, "--bound", std::to_string(bound)};
    for (size_t i = 0; i < readers; ++i) {
        spec.cards.push_back(NumberedCard(i));
        spec.wrapper.insert(spec.wrapper.end(), {"--reader", kRigReaders[i]});
    }
    spec.wrapper.push_back("--");
    spec.args = std::move(args);
    return spec;
}

struct ReadEnd {
    size_t reader;  // its place in kRigReaders
    int exitCode;
};

// What nuvar-parallel-reads said of each read's end, in the order of the ends.
std::vector<ReadEnd> ReadEnds(const std::string& stderrText) {
    std::vector<ReadEnd> ends;
    for (const std::string& line : Lines(stderrText)) {
        if (line.rfind("ended ", 0) != 0) {
            continue;
        }
        const size_t space = line.rfind(' ');
        const std::string reader = line.substr(6, space - 6);
        const auto* found = std::find(std::begin(kRigReaders), std::end(kRigReaders), reader);
        EXPECT_NE(found, std::end(kRigReaders)) << line;
        ends.push_back({static_cast<size_t>(found - std::begin(kRigReaders)),
                        std::stoi(line.substr(space + 1))});
    }
    return ends;
}

std::string MostAtOnce(const std::string& stderrText) {
    const size_t at = stderrText.find("most at once ");
    return at == std::string::npos ? "" : Lines(stderrText.substr(at + 13))[0];
}

struct ParallelCase {
    const char* name;
    size_t readers;
    size_t bound;
};

void PrintTo(const ParallelCase& c, std::ostream* out) {
    *out << c.name;
}

class ParallelReadsTest : public E2eTest, public ::testing::WithParamInterface<ParallelCase> {};

// Every card read once, each read's lines whole, in the order the reads ended, never more
// reads at once than the bound.
TEST_P(ParallelReadsTest, ReadsEveryCardOnceWithItsLinesWhole) {
    const ParallelCase& c = GetParam();
    const Outcome run = RunToEnd(ParallelSpec(c.readers, c.bound, {}));
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    const std::vector<ReadEnd> ends = ReadEnds(last_stderr_);
    ASSERT_EQ(ends.size(), c.readers) << last_stderr_;
    std::string expected;
    std::set<size_t> read;
    for (const ReadEnd& end : ends) {
        EXPECT_EQ(end.exitCode, 0);
        EXPECT_TRUE(read.insert(end.reader).second) << "read twice: " << end.reader;
        expected += NumberedResult(end.reader);
    }
    EXPECT_EQ(run.out, expected);
    for (size_t i = 0; i < c.readers; ++i) {
        EXPECT_EQ(CardLog(i).size(), 9u) << "card " << i;
    }
    EXPECT_EQ(MostAtOnce(last_stderr_), std::to_string(c.bound));
    EXPECT_EQ(run.console, " \n");
    EXPECT_FALSE(fs::exists(Work() / kParallelReport));
}

INSTANTIATE_TEST_SUITE_P(Parallel, ParallelReadsTest,
                         ::testing::Values(ParallelCase{"TwoAtOnce", 2, 2},
                                           ParallelCase{"FourAtOnce", 4, 4},
                                           ParallelCase{"FourTwoAtATime", 4, 2},
                                           ParallelCase{"FourOneAtATime", 4, 1}),
                         support::CaseName{});

// With /log the console and the report hold each read's messages as one block, in the order
// the reads ended: the same blocks as one-shot runs of the same cards, one after the other.
TEST_F(E2eTest, LogBlocksOfParallelReadsAreThoseOfOneShotRunsWhole) {
    std::vector<std::string> reports;
    std::vector<std::string> consoles;
    for (size_t number = 0; number < 2; ++number) {
        RunSpec alone;
        alone.cards = {NumberedCard(number)};
        alone.args = {kAtReader0, "/log"};
        const Outcome run = RunToEnd(alone);
        ASSERT_EQ(run.exitCode, 0) << last_stderr_;
        reports.push_back(ReadFile(Work() / kReportFile));
        ASSERT_GE(run.console.size(), 2u);
        consoles.push_back(run.console.substr(0, run.console.size() - 2));
        fs::remove_all(Work());
    }

    const Outcome run = RunToEnd(ParallelSpec(2, 2, {"/log"}));
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    const std::vector<ReadEnd> ends = ReadEnds(last_stderr_);
    ASSERT_EQ(ends.size(), 2u) << last_stderr_;
    std::string report;
    std::string console;
    std::string out;
    for (const ReadEnd& end : ends) {
        report += reports[end.reader];
        console += consoles[end.reader];
        out += NumberedResult(end.reader);
    }
    EXPECT_EQ(ReadFile(Work() / kParallelReport), report);
    EXPECT_EQ(run.console, console + " \n");
    EXPECT_EQ(run.out, out);
    EXPECT_TRUE(fs::exists(Work() / kParallelPlan));
    EXPECT_EQ(ReadFile(Work() / kParallelPlan), "");
    // The reads wrote no file of their own.
    EXPECT_FALSE(fs::exists(Work() / kReportFile));
    EXPECT_FALSE(fs::exists(Work() / kPlanFile));
}

// Each read's outcome is its own: its lines and its exit code as a one-shot run's, whatever
// the others do at the same time; a card pulled in one reader while another is read fails that
// read alone.
TEST_F(E2eTest, ParallelReadsCarryEachReadsLinesAndExitCode) {
    RunSpec spec = ParallelSpec(4, 4, {});
    Card pulled = ClosingAfter(5);
    pulled.delayMs = kCardDelayMs;
    spec.cards[1] = With(NumberedCard(1), &Card::selectDf, "6A 82");
    spec.cards[2] = std::nullopt;
    spec.cards[3] = pulled;
    const std::string outs[] = {NumberedResult(0), "Error! Wrong card inserted!\n",
                                "Error! Can not open reader!\n", kWarning};
    const int codes[] = {0, 2, 2, 2};

    const Outcome run = RunToEnd(spec);
    EXPECT_EQ(run.exitCode, 2) << last_stderr_;
    const std::vector<ReadEnd> ends = ReadEnds(last_stderr_);
    ASSERT_EQ(ends.size(), 4u) << last_stderr_;
    std::string out;
    for (const ReadEnd& end : ends) {
        EXPECT_EQ(end.exitCode, codes[end.reader]) << "reader " << end.reader;
        out += outs[end.reader];
    }
    EXPECT_EQ(run.out, out);
    EXPECT_EQ(CardLog(0).size(), 9u);
}

// With --json each read's one line, whole, names its reader; a read's reason line on standard
// error comes with its end, not in the middle of another's.
TEST_F(E2eTest, ParallelReadsWithJsonGiveEachReadsLineWhole) {
    RunSpec spec = ParallelSpec(3, 3, {"--json"});
    spec.cards[2] = std::nullopt;
    const Outcome run = RunToEnd(spec);
    EXPECT_EQ(run.exitCode, 2) << last_stderr_;
    const std::vector<ReadEnd> ends = ReadEnds(last_stderr_);
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(ends.size(), 3u) << last_stderr_;
    ASSERT_EQ(lines.size(), 3u) << run.out;
    for (size_t i = 0; i < ends.size(); ++i) {
        const nlohmann::json record = nlohmann::json::parse(lines[i]);
        const size_t reader = ends[i].reader;
        EXPECT_EQ(record["reader"], kRigReaders[reader]);
        EXPECT_EQ(record["exit_code"], ends[i].exitCode);
        if (reader == 2) {
            EXPECT_EQ(record["outcome"], "cannot_open_reader");
            EXPECT_EQ(ends[i].exitCode, 2);
        } else {
            EXPECT_EQ(
                record["serial_number"],
                "12345678" + support::ToHex({static_cast<uint8_t>(kFirstSerialEnd + reader)}));
            EXPECT_EQ(ends[i].exitCode, 0);
        }
    }
    const std::string reason =
        "nuvar-read-num: cannot open reader \"" + std::string(kRigReaders[2]) +
        "\": SCARD_E_NO_SMARTCARD (0x8010000C) No smart card in the reader\n";
    EXPECT_NE(last_stderr_.find(reason + "ended " + kRigReaders[2] + " 2\n"), std::string::npos)
        << last_stderr_;
}

// --watch of every reader with cards in several readers: each card read at once in a process of
// its own, its lines whole.
RunSpec WatchOfReaders(size_t readers, std::vector<std::string> args) {
    RunSpec spec;
    spec.cards.clear();
    for (size_t i = 0; i < readers; ++i) {
        spec.cards.push_back(NumberedCard(i));
    }
    spec.args = {"--watch", "--count", std::to_string(readers)};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    return spec;
}

// The readers whose results standard output holds, in its order; every line a whole result.
std::vector<size_t> ResultsInOrder(const std::string& out, size_t readers) {
    std::vector<std::pair<size_t, size_t>> found;  // place, reader
    for (size_t reader = 0; reader < readers; ++reader) {
        const std::string result = NumberedResult(reader);
        for (size_t at = out.find(result); at != std::string::npos; at = out.find(result, at + 1)) {
            found.emplace_back(at, reader);
        }
    }
    std::sort(found.begin(), found.end());
    std::vector<size_t> order;
    std::string whole;
    for (const auto& [at, reader] : found) {
        order.push_back(reader);
        whole += NumberedResult(reader);
    }
    EXPECT_EQ(out, whole) << "lines that are no whole result";
    return order;
}

class WatchOfReadersTest : public E2eTest, public ::testing::WithParamInterface<size_t> {};

// Cards in two or four readers at the start: every card read once, each read's lines whole.
TEST_P(WatchOfReadersTest, ReadsEveryCardOnceItsLinesWhole) {
    const size_t readers = GetParam();
    const Outcome run = RunToEnd(WatchOfReaders(readers, {}));
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    std::vector<size_t> order = ResultsInOrder(run.out, readers);
    std::sort(order.begin(), order.end());
    std::vector<size_t> each(readers);
    for (size_t i = 0; i < readers; ++i) {
        each[i] = i;
        EXPECT_EQ(CardLog(i).size(), 9u) << "card " << i;
    }
    EXPECT_EQ(order, each);
    EXPECT_EQ(last_stderr_, "");
    EXPECT_EQ(run.console, " \n");
}

INSTANTIATE_TEST_SUITE_P(Parallel, WatchOfReadersTest, ::testing::Values(2, 4));

// With /log the watch alone writes the console and the files: each read's block as a one-shot
// run of its card writes it, the blocks in the order of the results.
TEST_F(E2eTest, WatchOfReadersWritesEachReadsLogBlockWhole) {
    std::vector<std::string> reports;
    for (size_t number = 0; number < 2; ++number) {
        RunSpec alone;
        alone.cards = {NumberedCard(number)};
        alone.args = {kAtReader0, "/log"};
        ASSERT_EQ(RunToEnd(alone).exitCode, 0) << last_stderr_;
        reports.push_back(ReadFile(Work() / kReportFile));
        fs::remove_all(Work());
    }
    const Outcome run = RunToEnd(WatchOfReaders(2, {"/log"}));
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    std::string report;
    for (size_t reader : ResultsInOrder(run.out, 2)) {
        report += reports[reader];
    }
    EXPECT_EQ(ReadFile(Work() / kReportFile), report);
    ASSERT_GE(run.console.size(), 2u);
    EXPECT_EQ(run.console.substr(0, run.console.size() - 2), report);
    EXPECT_EQ(ReadFile(Work() / kPlanFile), "");
}

// A card pulled in one reader while another is read: that read fails as a run of its own
// would, the other's lines come whole, the exit code is the failed read's.
TEST_F(E2eTest, WatchOfReadersACardPulledWhileAnotherIsRead) {
    RunSpec spec = WatchOfReaders(2, {});
    Card pulled = ClosingAfter(5);
    pulled.delayMs = kCardDelayMs;
    spec.cards[1] = pulled;
    const Outcome run = RunToEnd(spec);
    EXPECT_EQ(run.exitCode, 2) << last_stderr_;
    EXPECT_TRUE(run.out == NumberedResult(0) + kWarning || run.out == kWarning + NumberedResult(0))
        << run.out;
    EXPECT_EQ(CardLog(0).size(), 9u);
}

// Ctrl-C while two reads are in progress: both finish, their lines and blocks whole, the
// files complete, and the watch ends with their exit code.
TEST_F(E2eTest, WatchOfReadersInterruptedLetsTheReadsInProgressFinish) {
    constexpr int kSlowCardMs = 150;
    RunSpec spec = WatchOfReaders(2, {"/log"});
    spec.args = {"--watch", "/log"};
    for (std::optional<Card>& card : spec.cards) {
        card->delayMs = kSlowCardMs;
    }
    ProgramRun run(dir_, spec);
    // Both reads have begun once both cards have had their first command.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((CardLog(0).empty() || CardLog(1).empty()) && std::chrono::steady_clock::now() < until) {
        usleep(10000);
    }
    ASSERT_FALSE(CardLog(0).empty() || CardLog(1).empty()) << run.Stderr();
    const pid_t program = FindProgram(run.SessionId());
    ASSERT_GT(program, 0);
    ASSERT_EQ(kill(program, SIGINT), 0);
    const Outcome outcome = run.Finish();
    EXPECT_EQ(outcome.exitCode, 0) << run.Stderr();
    const std::vector<size_t> order = ResultsInOrder(outcome.out, 2);
    EXPECT_EQ(order.size(), 2u) << outcome.out;
    EXPECT_EQ(CardLog(0).size(), 9u);
    EXPECT_EQ(CardLog(1).size(), 9u);
    const std::string report = ReadFile(Work() / kReportFile);
    size_t blocks = 0;
    for (size_t at = report.find("Card connected with T=0\n"); at != std::string::npos;
         at = report.find("Card connected with T=0\n", at + 1)) {
        ++blocks;
    }
    EXPECT_EQ(blocks, 2u) << report;
    // The last trace ends as every trace does.
    const std::string traceEnd = std::string(32, '>') + "\n";
    ASSERT_GE(report.size(), traceEnd.size());
    EXPECT_EQ(report.substr(report.size() - traceEnd.size()), traceEnd) << report;
}

// pcscd stopped and started again between the reads of a watch of two readers: the watch says
// so, carries on, and reads every card once.
TEST_F(E2eTest, WatchOfReadersSurvivesAServiceRestart) {
    constexpr int kCards = 3;
    constexpr int kPauseMs = 1500;
    RunSpec spec = Spec({Cycling(kCards, kPauseMs), Cycling(kCards, kPauseMs)},
                        {"--watch", "--count", std::to_string(2 * kCards)});
    spec.wrapper = {"bash",
                    "-c",
                    "first=$1 second=$2; shift 2\n"
                    "env --default-signal=INT \"$@\" 0<&0 & program=$!\n"
                    "until grep -qx 'card 2 out' \"$first\" 2>/dev/null &&\n"
                    "      grep -qx 'card 2 out' \"$second\" 2>/dev/null; do sleep 0.05; done\n"
                    "\"$NUVAR_RIG_CONTROL\" stop; sleep 1; \"$NUVAR_RIG_CONTROL\" start\n"
                    "wait \"$program\"",
                    "-",
                    (dir_ / "card0.log").string(),
                    (dir_ / "card1.log").string()};
    const Outcome run = RunToEnd(spec);
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    // Both readers' card K has the same numbers: the second of each two is a card read before.
    static const std::regex readBefore(
        "nuvar-read-num: card 12345678(9A|9B|9C) was read before "
        "\\(read [1-5]\\)\n");
    const std::string others = std::regex_replace(last_stderr_, readBefore, "");
    EXPECT_EQ(last_stderr_.size() - others.size(), 3 * std::string("nuvar-read-num: card "
                                                                   "123456789A was read before "
                                                                   "(read 1)\n")
                                                           .size())
        << last_stderr_;
    EXPECT_EQ(others,
              "nuvar-read-num: lost the PC/SC service: SCARD_E_NO_SERVICE (0x8010001D) Smart card "
              "service not running; waiting for it to come back\n"
              "nuvar-read-num: the PC/SC service is back\n");
    for (size_t reader = 0; reader < 2; ++reader) {
        EXPECT_EQ(ReadsPerCard(CardLog(reader), kCards), std::vector<size_t>(kCards, 1))
            << "reader " << reader;
    }
    EXPECT_EQ(run.out.size(), 2 * kCards * CycledResult(1).size()) << run.out;
}

// With --json, four reads at once: one whole line each, naming its reader, numbered in the order
// of the lines, with the time its read began.
TEST_F(E2eTest, WatchOfReadersWithJsonGivesEachReadsRecordWhole) {
    constexpr size_t kReaders = 4;
    const Outcome run = RunToEnd(WatchOfReaders(kReaders, {"--json"}));
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    const std::regex utcMilliseconds(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), kReaders) << run.out;
    std::set<size_t> readers;
    for (size_t i = 0; i < lines.size(); ++i) {
        const nlohmann::ordered_json record = nlohmann::ordered_json::parse(lines[i]);
        EXPECT_EQ(record["schema_version"], "1.4") << lines[i];
        EXPECT_EQ(record["sequence"], i + 1) << lines[i];
        EXPECT_TRUE(std::regex_match(record["time"].get<std::string>(), utcMilliseconds))
            << lines[i];
        const auto* reader = std::find(std::begin(kRigReaders), std::end(kRigReaders),
                                       record["reader"].get<std::string>());
        ASSERT_NE(reader, std::end(kRigReaders)) << lines[i];
        const size_t number = static_cast<size_t>(reader - std::begin(kRigReaders));
        readers.insert(number);
        EXPECT_EQ(record["serial_number"],
                  "12345678" + support::ToHex({static_cast<uint8_t>(kFirstSerialEnd + number)}));
        EXPECT_EQ(record["exit_code"], 0);
    }
    EXPECT_EQ(readers.size(), kReaders);
}

}  // namespace

namespace {

// Sixteen readers, as many as pcscd 1.9 takes, each with a card: a watch of every reader reads
// each card once, though a wait on all of them and the PnP reader is more than the service
// takes at once.
TEST_F(E2eTest, AWatchOfSixteenReadersReadsEveryCardOnce) {
    constexpr size_t kReaders = 16;
    RunSpec spec;
    spec.cards.clear();
    for (size_t i = 0; i < kReaders; ++i) {
        spec.cards.push_back(NumberedCard(i));
    }
    spec.args = {"--watch", "--count", "16", "--json", "--timeout", "30"};
    const Outcome run = RunToEnd(spec);
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    EXPECT_EQ(last_stderr_, "");
    std::set<std::string> serials;
    std::set<std::string> readers;
    for (const std::string& line : Lines(run.out)) {
        const nlohmann::json record = nlohmann::json::parse(line);
        EXPECT_EQ(record["outcome"], "read") << line;
        serials.insert(record["serial_number"].get<std::string>());
        readers.insert(record["reader"].get<std::string>());
    }
    EXPECT_EQ(serials.size(), kReaders) << run.out;
    EXPECT_EQ(readers.size(), kReaders) << run.out;
    for (size_t i = 0; i < kReaders; ++i) {
        EXPECT_EQ(CardLog(i).size(), 9u) << "card " << i;
    }
}

}  // namespace
