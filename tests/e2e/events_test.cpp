// --events on the real stack: pcscd stopped and started again, a card that leaves, a holder
// for 4 s, a card kept back by --unique, a reader that does not exist (with and without a
// terminal), SIGTERM, the count and the timeout, a failing hook, a lost output. Every line of
// standard output is parsed and checked: one sequence for records and events, and each event's
// fields.
#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.hpp"
#include "tests/support/cases.hpp"

namespace {

using namespace e2e;
using Json = nlohmann::ordered_json;

const std::regex kUtcTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");

// Standard output's lines, each a JSON object whose sequence is one more than the line's
// before; an event with "schema_version" "1.0", "event", "sequence" and "time" first.
std::vector<Json> Stream(const std::string& out) {
    std::vector<Json> lines;
    std::istringstream in(out);
    uint32_t sequence = 0;
    for (std::string line; std::getline(in, line);) {
        Json object = Json::parse(line, nullptr, false);
        EXPECT_TRUE(object.is_object()) << line;
        if (!object.is_object()) {
            continue;
        }
        EXPECT_EQ(object.value("sequence", 0u), ++sequence) << line;
        if (object.contains("event")) {
            const auto first = object.begin();
            EXPECT_EQ(first.key(), "schema_version") << line;
            EXPECT_EQ(object["schema_version"], "1.0") << line;
            EXPECT_EQ(std::next(first).key(), "event") << line;
            EXPECT_EQ(std::next(first, 2).key(), "sequence") << line;
            EXPECT_EQ(std::next(first, 3).key(), "time") << line;
            EXPECT_TRUE(std::regex_match(object["time"].get<std::string>(), kUtcTime)) << line;
        } else {
            EXPECT_EQ(object.value("reader", ""), kReader0) << line;
        }
        lines.push_back(std::move(object));
    }
    return lines;
}

// Each line's kind: the event's name, "record" for a record.
std::vector<std::string> Kinds(const std::vector<Json>& stream) {
    std::vector<std::string> kinds;
    for (const Json& line : stream) {
        kinds.push_back(line.contains("event") ? line["event"].get<std::string>() : "record");
    }
    return kinds;
}

// The first line of this kind from `from` on; stream.size() when there is none.
size_t Find(const std::vector<Json>& stream, const std::string& kind, size_t from = 0) {
    const std::vector<std::string> kinds = Kinds(stream);
    return static_cast<size_t>(
        std::find(kinds.begin() + static_cast<std::ptrdiff_t>(from), kinds.end(), kind) -
        kinds.begin());
}

// An event without the four fields every event has.
Json Fields(Json event) {
    for (const char* name : {"schema_version", "event", "sequence", "time"}) {
        event.erase(name);
    }
    return event;
}

const Json kAtReader0Fields = {{"reader", kReader0}};
const Json kStoppedByCount = {{"reason", "count"}, {"signal", nullptr}};

using EventsE2eTest = E2eTest;

const std::vector<std::string> kWatchEvents = {kAtReader0, "--watch", "--json", "--events"};

std::vector<std::string> WatchArgs(std::vector<std::string> more) {
    std::vector<std::string> args = kWatchEvents;
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// pcscd stopped and started again between two cards: the service lost and back, the reader
// listed again, every card read once, and the stream numbered on without a gap.
TEST_F(EventsE2eTest, PcscdStoppedAndStartedAgainIsToldAndTheStreamGoesOn) {
    RunSpec spec = Spec({Cycling(3, 1000)}, WatchArgs({"--count", "3"}));
    spec.wrapper =
        AfterLogLine(dir_ / "card0.log", "card 1 out",
                     "\"$NUVAR_RIG_CONTROL\" stop; sleep 1; \"$NUVAR_RIG_CONTROL\" start");
    const Outcome run = RunToEnd(spec);
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    const std::vector<Json> stream = Stream(run.out);
    const std::vector<std::string> kinds = Kinds(stream);
    ASSERT_FALSE(stream.empty()) << last_stderr_;
    EXPECT_EQ(kinds.front(), "ready");
    EXPECT_EQ(stream.front()["readers"], Json::array({kReader0}));
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "record"), 3) << run.out;
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "card_inserted"), 3) << run.out;
    const size_t lost = Find(stream, "service_lost");
    ASSERT_LT(lost, stream.size()) << run.out;
    EXPECT_EQ(
        Fields(stream[lost]),
        (Json{{"pcsc_error", {{"code", "0x8010001D"}, {"name", "SCARD_E_NO_SERVICE"}}},
              {"message", "SCARD_E_NO_SERVICE (0x8010001D) Smart card service not running"}}));
    const size_t back = Find(stream, "service_back", lost);
    ASSERT_LT(back, stream.size()) << run.out;
    EXPECT_EQ(Fields(stream[back]), Json::object());
    const size_t added = Find(stream, "reader_added", back);
    ASSERT_LT(added, stream.size()) << run.out;
    EXPECT_EQ(Fields(stream[added]), kAtReader0Fields);
    // Each record follows its card's insertion.
    for (size_t i = 0; i < stream.size(); ++i) {
        if (kinds[i] == "record") {
            EXPECT_EQ(kinds[i - 1], "card_inserted") << run.out;
        }
    }
    EXPECT_EQ(kinds.back(), "stopping");
    EXPECT_EQ(Fields(stream.back()), kStoppedByCount);
    EXPECT_EQ(ReadsPerCard(CardLog(0), 3), std::vector<size_t>(3, 1));
}

// A card that leaves after its read, and the next one put in.
TEST_F(EventsE2eTest, ACardTakenOutIsToldRemoved) {
    const Outcome run = RunToEnd(Spec({Cycling(2, 1000)}, WatchArgs({"--count", "2"})));
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    const std::vector<Json> stream = Stream(run.out);
    EXPECT_EQ(Kinds(stream),
              (std::vector<std::string>{"ready", "card_inserted", "record", "card_removed",
                                        "card_inserted", "record", "stopping"}))
        << run.out;
    ASSERT_EQ(stream.size(), 7u);
    for (size_t i : {1u, 3u, 4u}) {
        EXPECT_EQ(Fields(stream[i]), kAtReader0Fields);
    }
    EXPECT_EQ(stream[2]["serial_number"], "123456789A");
    EXPECT_EQ(stream[5]["serial_number"], "123456789B");
}

// Another program holds the card for 4 s: busy, then inserted once let go, and read.
TEST_F(EventsE2eTest, ACardHeldFourSecondsIsBusyThenRead) {
    RunSpec spec = Spec({Card{}}, WatchArgs({"--count", "1"}));
    spec.wrapper = HoldingTheCard(4000);
    const Outcome run = RunToEnd(spec);
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    const std::vector<Json> stream = Stream(run.out);
    EXPECT_EQ(Kinds(stream), (std::vector<std::string>{"ready", "card_busy", "card_inserted",
                                                       "record", "stopping"}))
        << run.out;
    ASSERT_EQ(stream.size(), 5u);
    EXPECT_EQ(Fields(stream[1]), kAtReader0Fields);
    EXPECT_EQ(stream[3]["serial_number"], "123456789A");
    EXPECT_EQ(last_stderr_, std::string("nuvar-read-num: the card in ") + kReader0 +
                                " is held by another program: it is read once let go\n");
}

// A card put in again with --unique: no record of it, only its duplicate event, which takes
// the number; the stream stays without a gap and the event names the first read's record.
TEST_F(EventsE2eTest, ACardKeptBackByUniqueIsADuplicateEvent) {
    const Outcome run =
        RunToEnd(Spec({PutInAgain(2, 300)}, WatchArgs({"--count", "2", "--unique"})));
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    const std::vector<Json> stream = Stream(run.out);
    EXPECT_EQ(Kinds(stream),
              (std::vector<std::string>{"ready", "card_inserted", "record", "card_removed",
                                        "card_inserted", "duplicate", "stopping"}))
        << run.out;
    ASSERT_EQ(stream.size(), 7u);
    EXPECT_EQ(stream[2]["serial_number"], "123456789A");
    EXPECT_EQ(Fields(stream[5]),
              (Json{{"reader", kReader0}, {"serial_number", "123456789A"}, {"first_sequence", 3}}));
    EXPECT_EQ(last_stderr_, "nuvar-read-num: card 123456789A was read before (read 3)\n");
}

struct UnknownCase {
    const char* name;
    const char* mode;  // --watch or --wait
    bool terminal;     // standard error on the terminal
};

void PrintTo(const UnknownCase& c, std::ostream* out) {
    *out << c.name;
}

class UnknownReaderE2eTest : public E2eTest, public ::testing::WithParamInterface<UnknownCase> {};

// A reader that does not exist is said at once, terminal or not, told as unknown with the
// readers there are, and named again when the timeout ends the run.
TEST_P(UnknownReaderE2eTest, IsSaidAtOnceAndWhenTheTimeoutComes) {
    const UnknownCase& c = GetParam();
    RunSpec spec = Spec({Card{}, std::nullopt},
                        {"-aNo Such Reader", c.mode, "--timeout", "2", "--json", "--events"});
    if (c.terminal) {
        spec.redirection = "2>/dev/tty";
    }
    const Outcome run = RunToEnd(spec);
    EXPECT_EQ(run.exitCode, 1);
    const std::string lines = std::string(
                                  "nuvar-read-num: no reader \"No Such Reader\" (the "
                                  "readers: ") +
                              kReader0 + ", " + kReader1 +
                              "); waiting for it\n"
                              "nuvar-read-num: reader \"No Such Reader\" did not appear within "
                              "2 s\n";
    if (c.terminal) {
        EXPECT_NE(run.console.find(lines), std::string::npos) << run.console;
        EXPECT_EQ(last_stderr_, "");
    } else {
        EXPECT_EQ(last_stderr_, lines);
    }
    std::vector<Json> stream;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) {
        stream.push_back(Json::parse(line, nullptr, false));
    }
    ASSERT_GE(stream.size(), 3u) << run.out;
    EXPECT_EQ(stream[0]["event"], "ready");
    EXPECT_EQ(stream[0]["readers"], Json::array());
    EXPECT_EQ(stream[1]["event"], "reader_unknown");
    EXPECT_EQ(Fields(stream[1]),
              (Json{{"reader", "No Such Reader"}, {"readers", {kReader0, kReader1}}}));
    EXPECT_EQ(stream[2]["event"], "stopping");
    EXPECT_EQ(Fields(stream[2]), (Json{{"reason", "timeout"}, {"signal", nullptr}}));
    // A wait's one read has its record, failed, numbered after them.
    EXPECT_EQ(stream.size(), std::string(c.mode) == "--wait" ? 4u : 3u) << run.out;
    for (size_t i = 0; i < stream.size(); ++i) {
        EXPECT_EQ(stream[i]["sequence"], i + 1) << run.out;
    }
    EXPECT_TRUE(CardLog(0).empty());
}

INSTANTIATE_TEST_SUITE_P(Events, UnknownReaderE2eTest,
                         ::testing::Values(UnknownCase{"WatchNoTerminal", "--watch", false},
                                           UnknownCase{"WatchOnATerminal", "--watch", true},
                                           UnknownCase{"WaitNoTerminal", "--wait", false}),
                         support::CaseName{});

// SIGTERM, as a service manager sends it: stopping, with the signal's name, is the last line.
TEST_F(EventsE2eTest, SigtermIsToldAsStoppingWithItsSignal) {
    ProgramRun run(dir_, Spec({std::nullopt}, kWatchEvents));
    ASSERT_TRUE(run.WaitForOutput("\"event\":\"ready\"")) << run.Stderr();
    const pid_t program = FindProgram(run.SessionId());
    ASSERT_GT(program, 0);
    ASSERT_EQ(kill(program, SIGTERM), 0);
    const Outcome outcome = run.Finish();
    const std::vector<Json> stream = Stream(outcome.out);
    EXPECT_EQ(Kinds(stream), (std::vector<std::string>{"ready", "stopping"})) << outcome.out;
    ASSERT_EQ(stream.size(), 2u);
    EXPECT_EQ(Fields(stream[1]), (Json{{"reason", "signal"}, {"signal", "SIGTERM"}}));
    EXPECT_EQ(run.Stderr(), "");
}

// A hook that fails: exec_failed names its reader and the record it was given.
TEST_F(EventsE2eTest, AFailingHookIsToldWithItsRecordsSequence) {
    RunSpec spec = Spec({Card{}}, WatchArgs({"--count", "1", "--exec", NUVAR_HOOK_PROBE}));
    spec.environment = {{"HOOK_PROBE_MODE", "exit"}, {"HOOK_PROBE_DIR", "3"}};
    const Outcome run = RunToEnd(spec);
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    const std::vector<Json> stream = Stream(run.out);
    const size_t record = Find(stream, "record");
    const size_t failed = Find(stream, "exec_failed");
    ASSERT_LT(record, stream.size()) << run.out;
    ASSERT_LT(failed, stream.size()) << run.out;
    const std::string message = std::string("--exec ") + NUVAR_HOOK_PROBE + " (read " +
                                std::to_string(record + 1) + ") exited with code 3";
    EXPECT_EQ(Fields(stream[failed]), (Json{{"reader", kReader0},
                                            {"record_sequence", record + 1},
                                            {"reason", "exited"},
                                            {"exit_code", 3},
                                            {"message", message}}));
    EXPECT_EQ(last_stderr_, "nuvar-read-num: " + message + "\n");
}

// A reader of the stream that goes away: the lines it got are whole and numbered from 1; the
// loss is said once on standard error.
TEST_F(EventsE2eTest, ALostOutputLeavesWholeLinesAndOneLine) {
    RunSpec spec = Spec({Cycling(3, 100)}, WatchArgs({"--count", "3"}));
    const fs::path got = dir_ / "got";
    spec.wrapper = {"bash", "-c",
                    "got=$1; shift\n"
                    "env --default-signal=INT \"$@\" 0<&0 | head -n 2 >\"$got\"\n"
                    "exit \"${PIPESTATUS[0]}\"",
                    "-", got.string()};
    const Outcome run = RunToEnd(spec);
    EXPECT_EQ(run.exitCode, 1) << last_stderr_;
    EXPECT_EQ(last_stderr_,
              "nuvar-read-num: standard output is closed or broken: what was read from here on "
              "is lost, and no more cards are read\n");
    const std::vector<Json> stream = Stream(ReadFile(got));
    EXPECT_EQ(Kinds(stream), (std::vector<std::string>{"ready", "card_inserted"}));
}

}  // namespace
