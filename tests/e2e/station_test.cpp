// At a station: each read handed on, on the real stack. The program of --exec in a folder with a
// blank, given a hostile record as data; the hooks of a watch in order, waited for at its end,
// ended when Ctrl-C comes; the spool of --append written before anything is printed, whole after
// a kill -9, shared by two watches, refused before any card is touched; the CSV of a watch read
// back by Python's csv module; the bell on the terminal.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/cases.hpp"

namespace {

using namespace e2e;
using Json = nlohmann::json;

constexpr int kPythonMs = 20000;

// The hook of the tests with what it does: its mode and its folder, given by the run's
// environment, as a hook of --exec gets no arguments.
std::vector<std::pair<std::string, std::string>> Probe(const std::string& mode,
                                                       const fs::path& folder) {
    return {{"HOOK_PROBE_MODE", mode}, {"HOOK_PROBE_DIR", folder.string()}};
}

// The variables that the probe found, NAME=value each ended by a zero byte.
std::map<std::string, std::string> ProbeVariables(const fs::path& file) {
    std::map<std::string, std::string> variables;
    const std::string text = ReadFile(file);
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\0', at);
        const std::string entry = text.substr(at, end - at);
        variables[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return variables;
}

// Record 08 holding this ASCII text after its two bytes, answered through 61xx.
std::string Record08Of(const std::string& text) {
    std::string record = "\x02";
    record += static_cast<char>(text.size());
    record += text;
    return support::ToHex(support::Bytes(record.begin(), record.end())) + " 90 00 via61";
}

// Each line of the text that ends with a line feed, parsed; a line that is no JSON object
// fails the test.
std::vector<Json> Records(const std::string& text) {
    std::vector<Json> records;
    for (const std::string& line : Lines(text)) {
        Json record = Json::parse(line, nullptr, false);
        EXPECT_TRUE(record.is_object()) << line;
        records.push_back(record);
    }
    return records;
}

std::string HostName() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// What the card's text and the station's name hold: quotes, a backslash and the syntax of a
// shell that would run something if any shell stood between.
const std::string kHostileText = "\"';$(touch pwned)`touch pwned`|&>x\\";
const std::string kHostileStation = "desk \"7\"; rm -rf $HOME";

// The record reaches a hook in a folder with a blank as its standard input, byte for byte the
// JSON line of standard output, and field by field in its environment; nothing of it is run.
// What the hook writes goes to the tool's standard error.
TEST_F(E2eTest, HookInAFolderWithABlankGetsTheRecordAsData) {
    const fs::path folder = dir_ / "hooks of the desk";
    fs::create_directory(folder);
    const fs::path hook = folder / "hook probe";
    fs::copy_file(NUVAR_HOOK_PROBE, hook);
    RunSpec spec =
        Spec({With(Card{}, &Card::record08, Record08Of(kHostileText))},
             {kAtReader0, "--json", "--exec", hook.string(), "--station", kHostileStation});
    spec.environment = Probe("record", dir_);
    const Outcome run = RunToEnd(spec);
    ASSERT_EQ(run.exitCode, 0) << last_stderr_;
    EXPECT_EQ(ReadFile(dir_ / "stdin"), run.out);
    const Json record = Json::parse(run.out);
    EXPECT_EQ(record["text"], kHostileText);
    EXPECT_EQ(record["station"], kHostileStation);
    const std::map<std::string, std::string> expected = {
        {"NUVAR_SERIAL_NUMBER", "123456789A"},
        {"NUVAR_TEXT", kHostileText},
        {"NUVAR_CHIP_SERIAL", "11223344556677"},
        {"NUVAR_READER", kReader0},
        {"NUVAR_OUTCOME", "read"},
        {"NUVAR_EXIT_CODE", "0"},
        {"NUVAR_STATION", kHostileStation},
        {"NUVAR_SEQUENCE", ""},
        {"NUVAR_ID", record["id"].get<std::string>()},
        // A one-shot run's record has no such fields.
        {"NUVAR_DUPLICATE", ""},
        {"NUVAR_FIRST_SEQUENCE", ""}};
    EXPECT_EQ(ProbeVariables(dir_ / "env"), expected);
    EXPECT_TRUE(std::regex_match(record["id"].get<std::string>(), kUuid4)) << run.out;
    EXPECT_EQ(last_stderr_, "probe out\nprobe err\n");
    for (const fs::path& place : {Work(), folder, dir_}) {
        EXPECT_FALSE(fs::exists(place / "pwned")) << place;
        EXPECT_FALSE(fs::exists(place / "x")) << place;
    }
}

// A hook slower than the reads: one reader's hooks run one at a time in the order of its reads,
// each with its read's sequence, and the watch that reached its count waits for the last.
TEST_F(E2eTest, HooksOfAWatchRunInTheOrderOfTheReadsAndAreWaitedFor) {
    const fs::path hook = dir_ / "slow hook";
    WriteFile(hook,
              "#!/bin/sh\n"
              "read -r record\n"
              "sleep 0.3\n"
              "printf '%s %s\\n' \"$NUVAR_SEQUENCE\" \"$NUVAR_SERIAL_NUMBER\" >> "
              "\"$HOOK_PROBE_DIR/log\"\n");
    fs::permissions(hook, fs::perms::owner_all);
    RunSpec spec =
        Spec({Cycling(4)}, {kAtReader0, "--watch", "--count", "4", "--exec", hook.string()});
    spec.environment = Probe("", dir_);
    const Outcome run = RunToEnd(spec);
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    EXPECT_EQ(run.out, CycledResults(1, 4));
    EXPECT_EQ(ReadFile(dir_ / "log"), "1 123456789A\n2 123456789B\n3 123456789C\n4 123456789D\n");
    EXPECT_EQ(last_stderr_, "");
}

// The processes of the hook probe still running with this folder, not those of other tests.
std::string ProbesRunning(const fs::path& folder) {
    std::string running;
    const fs::path probe = fs::canonical(NUVAR_HOOK_PROBE);
    const std::string variable = "HOOK_PROBE_DIR=" + folder.string() + std::string(1, '\0');
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code error;
        if (fs::read_symlink(entry.path() / "exe", error) == probe &&
            ReadFile(entry.path() / "environ").find(variable) != std::string::npos) {
            running += entry.path().filename().string() + " ";
        }
    }
    return running;
}

// Ctrl-C ends a watch whose hook never ends within the bound of an interrupted watch, far
// below the hook's own limit: the hook is ended with its group, and said.
TEST_F(E2eTest, CtrlCEndsAWatchWhoseHookHangs) {
    RunSpec spec = Spec(
        {Card{}}, {kAtReader0, "--watch", "--exec", NUVAR_HOOK_PROBE, "--exec-timeout", "600"});
    spec.environment = Probe("hang", dir_);
    ProgramRun run(dir_, spec);
    ASSERT_TRUE(run.WaitForOutput(kResult)) << run.Stderr();
    std::string running;
    for (int tries = 0; tries < 500 && running.empty(); ++tries) {
        running = ProbesRunning(dir_);
        usleep(10000);
    }
    ASSERT_NE(running, "") << "the hook did not start";
    const pid_t program = FindProgram(run.SessionId());
    ASSERT_GT(program, 0);
    ASSERT_EQ(kill(program, SIGINT), 0);
    const Outcome outcome = run.Finish();
    EXPECT_EQ(outcome.exitCode, 0) << run.Stderr();
    EXPECT_EQ(outcome.out, kResult);
    EXPECT_EQ(run.Stderr(), "nuvar-read-num: --exec " + std::string(NUVAR_HOOK_PROBE) +
                                " (read 1) was ended when the run ended\n");
    EXPECT_EQ(ProbesRunning(dir_), "");
}

// A watch killed in the middle of its cards: every record it printed is in the spool, every
// line of the spool a whole record; each has the host's name and an id of its own.
TEST_F(E2eTest, KillDuringAppendsLeavesEveryPrintedRecordWhole) {
    constexpr size_t kPrintedBeforeTheKill = 12;
    const fs::path spool = dir_ / "reads.jsonl";
    ProgramRun run(
        dir_, Spec({Cycling(200)}, {kAtReader0, "--watch", "--json", "--append", spool.string()}));
    ASSERT_TRUE(run.WaitForOutputTimes("\n", kPrintedBeforeTheKill)) << run.Stderr();
    const pid_t program = FindProgram(run.SessionId());
    ASSERT_GT(program, 0);
    ASSERT_EQ(kill(program, SIGKILL), 0);
    const Outcome outcome = run.Finish();
    const std::string printed = outcome.out.substr(0, outcome.out.rfind('\n') + 1);
    const std::string spooled = ReadFile(spool);
    ASSERT_FALSE(spooled.empty());
    EXPECT_EQ(spooled.back(), '\n');
    const std::vector<std::string> spooledLines = Lines(spooled);
    ASSERT_GE(spooledLines.size(), kPrintedBeforeTheKill);
    for (const std::string& line : Lines(printed)) {
        EXPECT_NE(std::find(spooledLines.begin(), spooledLines.end(), line), spooledLines.end())
            << "printed, not spooled: " << line;
    }
    std::set<std::string> ids;
    for (const Json& record : Records(spooled)) {
        EXPECT_EQ(record.value("station", ""), HostName());
        EXPECT_TRUE(std::regex_match(record.value("id", ""), kUuid4)) << record;
        ids.insert(record.value("id", ""));
    }
    EXPECT_EQ(ids.size(), spooledLines.size());
}

// Two watches of their own append to one file at once: every line whole, each watch's records
// all there in its order.
TEST_F(E2eTest, TwoWatchesAppendToOneFile) {
    constexpr int kCards = 15;
    const fs::path spool = dir_ / "reads.jsonl";
    RunSpec spec =
        Spec({Cycling(kCards), Cycling(kCards)},
             {"--watch", "--count", std::to_string(kCards), "--json", "--append", spool.string()});
    spec.wrapper = {"bash", "-c",
                    "\"$@\" \"-aVirtual PCD 00 00\" >/dev/null & first=$!\n"
                    "\"$@\" \"-aVirtual PCD 00 01\" >/dev/null & second=$!\n"
                    "wait $first && wait $second",
                    "-"};
    const Outcome run = RunToEnd(spec);
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    std::map<std::string, std::vector<int>> sequences;  // by reader
    const std::vector<Json> records = Records(ReadFile(spool));
    ASSERT_EQ(records.size(), 2u * kCards);
    for (const Json& record : records) {
        sequences[record.value("reader", "")].push_back(record.value("sequence", 0));
    }
    std::vector<int> inOrder(kCards);
    for (int i = 0; i < kCards; ++i) {
        inOrder[static_cast<size_t>(i)] = i + 1;
    }
    EXPECT_EQ(sequences[kReader0], inOrder);
    EXPECT_EQ(sequences[kReader1], inOrder);
}

// A watch of every reader reads in processes of their own: their reads too are appended before
// their lines are written, and handed to the hook, one record each.
TEST_F(E2eTest, ReadsInProcessesOfTheirOwnAreHandedOnToo) {
    const fs::path spool = dir_ / "reads.jsonl";
    RunSpec spec = Spec({Cycling(2), Cycling(2)}, {"--watch", "--count", "4", "--append",
                                                   spool.string(), "--exec", NUVAR_HOOK_PROBE});
    spec.environment = Probe("log", dir_);
    const Outcome run = RunToEnd(spec);
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    EXPECT_EQ(run.out.size(), 4 * CycledResult(1).size()) << run.out;
    std::multiset<std::string> spooled;
    for (const Json& record : Records(ReadFile(spool))) {
        EXPECT_EQ(record.value("outcome", ""), "read") << record;
        spooled.insert(record.value("reader", "") + " " +
                       std::to_string(record.value("sequence", 0)));
    }
    std::multiset<std::string> hooked;
    for (const std::string& line : Lines(ReadFile(dir_ / "log"))) {
        if (line.size() > 4 && line.substr(line.size() - 4) == " end") {
            hooked.insert(line.substr(0, line.size() - 4));
        }
    }
    EXPECT_EQ(spooled.size(), 4u);
    EXPECT_EQ(hooked, spooled);
}

// Anything but a file of its own in the spool's place: refused before any card is touched.
struct RefusedCase {
    const char* name;
    void (*plant)(const fs::path& spool, const fs::path& other);
};

void PrintTo(const RefusedCase& param, std::ostream* out) {
    *out << param.name;
}

class RefusedSpoolTest : public E2eTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedSpoolTest, RefusedBeforeAnyCardIsTouched) {
    const fs::path spool = dir_ / "reads.jsonl";
    const fs::path other = dir_ / "precious";
    WriteFile(other, "precious\n");
    GetParam().plant(spool, other);
    const Outcome run =
        RunToEnd(Spec({Card{}}, {kAtReader0, "--json", "--append", spool.string()}));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    const std::string said = "nuvar-read-num: cannot append to " + spool.string() + ": ";
    EXPECT_EQ(last_stderr_.rfind(said, 0), 0u) << last_stderr_;
    EXPECT_EQ(std::count(last_stderr_.begin(), last_stderr_.end(), '\n'), 1) << last_stderr_;
    EXPECT_EQ(CardLog(0), std::vector<std::string>{});
    EXPECT_EQ(ReadFile(other), "precious\n");
}

INSTANTIATE_TEST_SUITE_P(
    Spool, RefusedSpoolTest,
    ::testing::Values(RefusedCase{"SymbolicLink",
                                  [](const fs::path& spool, const fs::path& other) {
                                      fs::create_symlink(other, spool);
                                  }},
                      RefusedCase{"SecondName",
                                  [](const fs::path& spool, const fs::path& other) {
                                      fs::create_hard_link(other, spool);
                                  }},
                      RefusedCase{"Directory",
                                  [](const fs::path& spool, const fs::path&) {
                                      fs::create_directory(spool);
                                  }},
                      RefusedCase{"Fifo", [](const fs::path& spool,
                                             const fs::path&) { mkfifo(spool.c_str(), 0600); }}),
    support::CaseName{});

// Without --json the result lines come once the read is in the spool, once each.
TEST_F(E2eTest, ResultLinesAfterTheSpool) {
    const fs::path spool = dir_ / "reads.jsonl";
    const Outcome run = RunToEnd(Spec({Card{}}, {kAtReader0, "--append", spool.string()}));
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    EXPECT_EQ(run.out, kResult);
    const std::vector<Json> records = Records(ReadFile(spool));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].value("serial_number", ""), "123456789A");
}

// Reads the rows with Python's csv module, UTF-8 strictly, and prints them as a JSON array; the
// raw bytes' line ends are checked apart.
constexpr char kCsvReader[] = R"(import csv, json, sys
with open(sys.argv[1], newline='', encoding='utf-8', errors='strict') as f:
    rows = list(csv.reader(f, strict=True))
assert all(len(row) == len(rows[0]) for row in rows), rows
print(json.dumps(rows))
)";

// The CSV of a real watch as a spreadsheet or a script takes it: one header, the JSON record's
// fields in its order, a row per read with its outcome and exit code; texts with commas and
// quotes arrive whole.
TEST_F(E2eTest, CsvOfAWatchReadsBackInPython) {
    const std::string text = "A,\"B\"";
    const std::string station = "desk, \"7\"";
    const Outcome run =
        RunToEnd(Spec({With(Cycling(3), &Card::record08, Record08Of(text))},
                      {kAtReader0, "--watch", "--count=3", "--csv", "--station", station}));
    ASSERT_EQ(run.exitCode, 0) << last_stderr_;
    EXPECT_EQ(run.out.find('\n'), run.out.find("\r\n") + 1);
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'),
              std::count(run.out.begin(), run.out.end(), '\r'));
    WriteFile(dir_ / "reads.csv", run.out);
    WriteFile(dir_ / "read.py", kCsvReader);
    const support::ProgramRun python = support::RunToEnd(
        {{"/usr/bin/python3", (dir_ / "read.py").string(), (dir_ / "reads.csv").string()},
         dir_.string(),
         (dir_ / "python.err").string(),
         {}},
        kPythonMs);
    ASSERT_EQ(python.exitCode, 0) << ReadFile(dir_ / "python.err");
    const Json rows = Json::parse(python.output);
    ASSERT_EQ(rows.size(), 4u) << run.out;
    EXPECT_EQ(rows[0], Json::parse(R"(["schema_version","sequence","time","station","id",
        "reader","atr","protocol","serial_number","text","chip_serial","outcome","message",
        "pcsc_error_code","pcsc_error_name","exit_code","retryable","retries","duplicate",
        "first_sequence"])"));
    const std::vector<std::string> serials = {"123456789A", "123456789B", "123456789C"};
    for (size_t i = 1; i < rows.size(); ++i) {
        const Json& row = rows[i];
        EXPECT_EQ(row[0], "1.4");
        EXPECT_EQ(row[1], std::to_string(i));
        EXPECT_EQ(row[3], station);
        EXPECT_TRUE(std::regex_match(row[4].get<std::string>(), kUuid4)) << row;
        EXPECT_EQ(row[5], kReader0);
        EXPECT_EQ(row[8], serials[i - 1]);
        EXPECT_EQ(row[9], text);
        EXPECT_EQ(row[11], "read");
        EXPECT_EQ(row[12], "");
        EXPECT_EQ(row[15], "0");
    }
}

// The bell on the terminal after the read: once for a read, twice for a failure, never
// without --bell.
struct BellCase {
    const char* name;
    RunSpec spec;
    size_t bells;
};

void PrintTo(const BellCase& param, std::ostream* out) {
    *out << param.name;
}

class BellTest : public E2eTest, public ::testing::WithParamInterface<BellCase> {};

TEST_P(BellTest, RingsAfterTheRead) {
    const Outcome run = RunToEnd(GetParam().spec);
    EXPECT_EQ(static_cast<size_t>(std::count(run.rawConsole.begin(), run.rawConsole.end(), '\a')),
              GetParam().bells)
        << run.rawConsole;
    // After the read, before the closing text.
    if (GetParam().bells > 0) {
        EXPECT_EQ(run.console.substr(run.console.find('\a')),
                  std::string(GetParam().bells, '\a') + " \n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bell, BellTest,
    ::testing::Values(BellCase{"Read", Spec({Card{}}, {kAtReader0, "--bell"}), 1},
                      BellCase{"Failed", Spec({std::nullopt}, {kAtReader0, "--bell"}), 2},
                      BellCase{
                          "WatchOfTwoCards",
                          Spec({With(Cycling(2), &Card::record07, "01 05 12 34 56 78 9A 6A 83")},
                               {kAtReader0, "--watch", "--count", "2", "--bell"}),
                          4},
                      BellCase{"WithoutBell", Spec({Card{}}, {kAtReader0}), 0}),
    support::CaseName{});

}  // namespace
