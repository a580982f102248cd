// --events over the fake PC/SC: every line of standard output parsed, the events field by field
// among the records, one sequence for both; and the one lock that keeps the lines of many
// threads whole and in the order of their numbers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cardio/failures.hpp"
#include "harness/events.hpp"
#include "harness/harness.hpp"
#include "harness/run.hpp"
#include "output/current_read.hpp"
#include "tests/harness/fixture.hpp"
#include "tests/support/cases.hpp"

namespace {

using Json = nlohmann::ordered_json;

const std::regex kUtcTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");

// Standard output's lines as JSON objects, each checked for what every line has: its sequence,
// one more than the line's before; an event's schema, name and time first, in that order. An
// event comes back without those four (`event` kept), a record as {"record": its reader}.
std::vector<Json> Stream(const std::string& out) {
    std::vector<Json> lines;
    std::istringstream in(out);
    uint32_t sequence = 0;
    for (std::string line; std::getline(in, line);) {
        const Json object = Json::parse(line, nullptr, false);
        EXPECT_TRUE(object.is_object()) << line;
        if (!object.is_object()) {
            continue;
        }
        EXPECT_EQ(object.value("sequence", 0u), ++sequence) << line;
        if (!object.contains("event")) {
            lines.push_back(Json{{"record", object["reader"]}});
            continue;
        }
        const auto first = object.begin();
        EXPECT_EQ(first.key(), "schema_version") << line;
        EXPECT_EQ(object["schema_version"], kEventSchemaVersion) << line;
        EXPECT_EQ(std::next(first).key(), "event") << line;
        EXPECT_EQ(std::next(first, 2).key(), "sequence") << line;
        EXPECT_EQ(std::next(first, 3).key(), "time") << line;
        EXPECT_TRUE(std::regex_match(object["time"].get<std::string>(), kUtcTime)) << line;
        Json event = object;
        event.erase("schema_version");
        event.erase("sequence");
        event.erase("time");
        lines.push_back(event);
    }
    return lines;
}

class EventsTest : public RunHarnessTest {
  protected:
    int Run(std::vector<const char*> vector) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const int code = RunWith(std::move(vector));
        out_ = ::testing::internal::GetCapturedStdout();
        err_ = ::testing::internal::GetCapturedStderr();
        return code;
    }

    std::string out_;
    std::string err_;
};

void ConnectCurrent() {
    ReaderSlot& slot = *ReaderContext.current;
    CIOOpenA(slot.name, nullptr, CIO_PROTOCOL_ANY, CIO_SHARE_SHARED, nullptr, &slot.session);
}

const Json kNoSignal = nullptr;

TEST_F(EventsTest, AWatchToItsCountTellsReadyEachCardAndItsEnd) {
    fake::AddReader("R", fake::Card{});
    scriptBody = ConnectCurrent;
    fake::Before("SCardGetStatusChange", 3, [] { fake::RemoveCard("R"); });
    fake::Before("SCardGetStatusChange", 4, [] { fake::InsertCard("R"); });
    EXPECT_EQ(
        Run({"prog", "-aR", "--watch", "--count", "2", "--timeout", "60", "--json", "--events"}),
        0);
    EXPECT_EQ(err_, "");
    EXPECT_EQ(Stream(out_), (std::vector<Json>{
                                {{"event", "ready"}, {"readers", {"R"}}},
                                {{"event", "card_inserted"}, {"reader", "R"}},
                                {{"record", "R"}},
                                {{"event", "card_removed"}, {"reader", "R"}},
                                {{"event", "card_inserted"}, {"reader", "R"}},
                                {{"record", "R"}},
                                {{"event", "stopping"}, {"reason", "count"}, {"signal", kNoSignal}},
                            }));
}

// --unique: the card put in again has no record; --events tells it as a duplicate with its
// first read's number, the one line that takes a number for it. Without --events it takes none.
struct UniqueEventsCase {
    const char* name;
    bool events;
};

void PrintTo(const UniqueEventsCase& c, std::ostream* out) {
    *out << c.name;
}

class UniqueEventsTest : public EventsTest,
                         public ::testing::WithParamInterface<UniqueEventsCase> {};

TEST_P(UniqueEventsTest, ACardKeptBackIsADuplicateEventOrNoNumberAtAll) {
    const bool events = GetParam().events;
    fake::AddReader("R", fake::Card{});
    scriptBody = [] {
        ConnectCurrent();
        CurrentRead.serialNumber = "0471220935";
        CurrentRead.outcome = ReadOutcome::kRead;
    };
    fake::Before("SCardGetStatusChange", 3, [] { fake::RemoveCard("R"); });
    fake::Before("SCardGetStatusChange", 4, [] { fake::InsertCard("R"); });
    std::vector<const char*> vector = {"prog",      "-aR", "--watch", "--count", "2",
                                       "--timeout", "60",  "--json",  "--unique"};
    if (events) {
        vector.push_back("--events");
    }
    EXPECT_EQ(Run(vector), 0);
    const std::string first = events ? "3" : "1";
    EXPECT_EQ(err_, "nuvar-read-num: card 0471220935 was read before (read " + first + ")\n");
    if (!events) {
        EXPECT_EQ(Stream(out_), (std::vector<Json>{{{"record", "R"}}}));
        return;
    }
    EXPECT_EQ(Stream(out_), (std::vector<Json>{
                                {{"event", "ready"}, {"readers", {"R"}}},
                                {{"event", "card_inserted"}, {"reader", "R"}},
                                {{"record", "R"}},
                                {{"event", "card_removed"}, {"reader", "R"}},
                                {{"event", "card_inserted"}, {"reader", "R"}},
                                {{"event", "duplicate"},
                                 {"reader", "R"},
                                 {"serial_number", "0471220935"},
                                 {"first_sequence", 3}},
                                {{"event", "stopping"}, {"reason", "count"}, {"signal", kNoSignal}},
                            }));
}

INSTANTIATE_TEST_SUITE_P(Events, UniqueEventsTest,
                         ::testing::Values(UniqueEventsCase{"WithEvents", true},
                                           UniqueEventsCase{"WithoutEvents", false}),
                         support::CaseName{});

// Without --events the records are numbered as ever, one after another.
TEST_F(EventsTest, WithoutEventsTheRecordsAloneAreNumbered) {
    fake::AddReader("R", fake::Card{});
    EXPECT_EQ(Run({"prog", "-aR", "--watch", "--count", "1", "--json"}), 0);
    EXPECT_EQ(Stream(out_), (std::vector<Json>{{{"record", "R"}}}));
}

struct UnknownCase {
    const char* name;
    std::vector<const char*> vector;
    bool record;  // a wait's one read has its record all the same, failed
};

void PrintTo(const UnknownCase& c, std::ostream* out) {
    *out << c.name;
}

class UnknownReaderTest : public EventsTest, public ::testing::WithParamInterface<UnknownCase> {};

// A reader named that is not listed is said at once, on a terminal or not (these tests have
// none), waited for, and named again when the timeout comes: it did not appear.
TEST_P(UnknownReaderTest, IsSaidAtOnceAndAgainAtTheTimeout) {
    fake::AddReader("Virtual PCD 00 00");
    fake::AddReader("Virtual PCD 00 01");
    EXPECT_EQ(Run(GetParam().vector), kExitFailure);
    EXPECT_EQ(err_,
              "nuvar-read-num: no reader \"No Such Reader\" (the readers: Virtual PCD 00 00, "
              "Virtual PCD 00 01); waiting for it\n"
              "nuvar-read-num: reader \"No Such Reader\" did not appear within 3 s\n");
    std::vector<Json> expected = {
        {{"event", "ready"}, {"readers", Json::array()}},
        {{"event", "reader_unknown"},
         {"reader", "No Such Reader"},
         {"readers", {"Virtual PCD 00 00", "Virtual PCD 00 01"}}},
        {{"event", "stopping"}, {"reason", "timeout"}, {"signal", kNoSignal}},
    };
    if (GetParam().record) {
        expected.push_back({{"record", "No Such Reader"}});
    }
    EXPECT_EQ(Stream(out_), expected);
    EXPECT_EQ(scriptRuns, 0);
}

INSTANTIATE_TEST_SUITE_P(Events, UnknownReaderTest,
                         ::testing::Values(UnknownCase{"Watch",
                                                       {"prog", "-aNo Such Reader", "--watch",
                                                        "--timeout", "3", "--json", "--events"},
                                                       false},
                                           UnknownCase{"Wait",
                                                       {"prog", "-aNo Such Reader", "--wait",
                                                        "--timeout", "3", "--json", "--events"},
                                                       true}),
                         support::CaseName{});

// A reader that comes later is a reader added, and no longer unknown when the time is up.
TEST_F(EventsTest, AReaderNamedThatComesLaterIsAdded) {
    fake::AddReader("Other");
    watchTime.atPause = {[] { fake::AddReader("R"); }};
    EXPECT_EQ(Run({"prog", "-aR", "--watch", "--timeout", "3", "--json", "--events"}),
              kExitFailure);
    EXPECT_EQ(err_,
              "nuvar-read-num: no reader \"R\" (the readers: Other); waiting for it\n"
              "nuvar-read-num: no card in R within 3 s\n");
    const std::vector<Json> stream = Stream(out_);
    ASSERT_GE(stream.size(), 3u) << out_;
    EXPECT_EQ(stream[2], (Json{{"event", "reader_added"}, {"reader", "R"}}));
}

// Readers plugged in and unplugged under a watch of every reader.
TEST_F(EventsTest, ReadersThatComeAndGoAreAddedAndRemoved) {
    fake::AddReader("A");
    fake::Before("SCardGetStatusChange", 2, [] { fake::AddReader("B"); });
    fake::Before("SCardGetStatusChange", 3, [] { fake::RemoveReader("B"); });
    EXPECT_EQ(Run({"prog", "--watch", "--timeout", "1", "--json", "--events"}), kExitFailure);
    std::vector<Json> readers;
    for (const Json& line : Stream(out_)) {
        if (line.value("event", "") != "stopping") {
            readers.push_back(line);
        }
    }
    EXPECT_EQ(readers, (std::vector<Json>{
                           {{"event", "ready"}, {"readers", {"A"}}},
                           {{"event", "reader_added"}, {"reader", "B"}},
                           {{"event", "reader_removed"}, {"reader", "B"}},
                       }));
}

// --wait: the service away at the start, then a card; the record is numbered among the events.
TEST_F(EventsTest, AWaitTellsTheServiceAndItsCardAndNumbersItsRecord) {
    fake::AddReader("R");
    fake::Inject("SCardEstablishContext", SCARD_E_NO_SERVICE, 1);
    watchTime.atPause = {[] {}, [] {}, [] { fake::InsertCard("R"); }};
    scriptBody = ConnectCurrent;
    EXPECT_EQ(Run({"prog", "-aR", "--wait", "--timeout", "60", "--json", "--events"}), 0);
    EXPECT_EQ(Stream(out_),
              (std::vector<Json>{
                  {{"event", "service_lost"},
                   {"pcsc_error", {{"code", "0x8010001D"}, {"name", "SCARD_E_NO_SERVICE"}}},
                   {"message", "SCARD_E_NO_SERVICE (0x8010001D) Smart card service not running"}},
                  {{"event", "service_back"}},
                  {{"event", "ready"}, {"readers", {"R"}}},
                  {{"event", "card_inserted"}, {"reader", "R"}},
                  {{"record", "R"}},
              }));
    // Numbered, the record is a watch's: its schema, its time, and whether it was read before.
    const std::string last = out_.substr(out_.rfind('\n', out_.size() - 2) + 1);
    const Json record = Json::parse(last, nullptr, false);
    EXPECT_EQ(record["schema_version"], "1.4") << out_;
    EXPECT_TRUE(std::regex_match(record.value("time", ""), kUtcTime)) << out_;
    EXPECT_EQ(record["duplicate"], false) << out_;
    EXPECT_EQ(record["first_sequence"], nullptr) << out_;
}

// A card held by another program is told busy, then inserted once let go.
TEST_F(EventsTest, AHeldCardIsBusyThenInserted) {
    fake::AddReader("R", fake::Card{});
    SCARDCONTEXT other = 0;
    ASSERT_NO_FATAL_FAILURE(HoldCardUntilWait("R", 3, other));
    scriptBody = ConnectCurrent;
    EXPECT_EQ(
        Run({"prog", "-aR", "--watch", "--count", "1", "--timeout", "60", "--json", "--events"}),
        0);
    EXPECT_EQ(Stream(out_), (std::vector<Json>{
                                {{"event", "ready"}, {"readers", {"R"}}},
                                {{"event", "card_busy"}, {"reader", "R"}},
                                {{"event", "card_inserted"}, {"reader", "R"}},
                                {{"record", "R"}},
                                {{"event", "stopping"}, {"reason", "count"}, {"signal", kNoSignal}},
                            }));
    SCardReleaseContext(other);
}

// A read that finds its card not ready is made again: its retry told with the reason, the card
// not told inserted a second time, one record.
TEST_F(EventsTest, ARetryIsToldWithItsReason) {
    fake::AddReader("R", fake::Card{});
    // The first read finds the card not ready, as the command layer notes it.
    scriptBody = [] {
        if (scriptRuns == 1) {
            NotePcscError(static_cast<uint32_t>(SCARD_W_UNPOWERED_CARD));
            throw failure::kFailed;
        }
    };
    EXPECT_EQ(
        Run({"prog", "-aR", "--watch", "--count", "1", "--timeout", "60", "--json", "--events"}),
        0);
    const std::vector<Json> stream = Stream(out_);
    ASSERT_EQ(stream.size(), 5u) << out_;
    EXPECT_EQ(stream[1], (Json{{"event", "card_inserted"}, {"reader", "R"}}));
    Json retry = stream[2];
    retry.erase("message");
    EXPECT_EQ(retry,
              (Json{{"event", "retry"},
                    {"reader", "R"},
                    {"reason", "not_ready"},
                    {"retries", 1},
                    {"pcsc_error", {{"code", "0x80100067"}, {"name", "SCARD_W_UNPOWERED_CARD"}}}}));
    EXPECT_NE(stream[2]["message"].get<std::string>().find("SCARD_W_UNPOWERED_CARD"),
              std::string::npos);
    EXPECT_EQ(stream[3], (Json{{"record", "R"}}));
}

// Numbered lines written from many threads at once: each whole, and in the order of their
// numbers, whatever thread took which.
TEST(LineSequence, LinesOfManyThreadsLeaveWholeInTheOrderOfTheirNumbers) {
    std::string out;
    RunEvents events(true, [&out](std::string_view line) {
        // A write that is slow to finish: another thread's line would come between its halves
        // without the lock.
        out.append(line.substr(0, line.size() / 2));
        std::this_thread::yield();
        out.append(line.substr(line.size() / 2));
        return true;
    });
    constexpr int kThreads = 8;
    constexpr int kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&events, t] {
            for (int i = 0; i < kEach; ++i) {
                if (t % 2 == 0) {
                    // Appended in steps: GCC 12 at -O3 warns falsely of "R" + std::string.
                    std::string reader = "R";
                    reader += std::to_string(t);
                    events.Tell(EventKind::kCardInserted, ReaderField(reader));
                } else {
                    // A record's way: its number and its line under the same lock.
                    events.Sequence().Next([](uint32_t) {});
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::istringstream in(out);
    uint32_t last = 0;
    size_t lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        const Json event = Json::parse(line, nullptr, false);
        ASSERT_TRUE(event.is_object()) << line;
        EXPECT_GT(event["sequence"].get<uint32_t>(), last) << line;
        last = event["sequence"].get<uint32_t>();
    }
    EXPECT_EQ(lines, static_cast<size_t>(kThreads / 2 * kEach));
    EXPECT_EQ(events.Sequence().Last(), static_cast<uint32_t>(kThreads * kEach));
}

// "ready" is told once in a run, however often a wait begins again.
TEST(RunEvents, ReadyIsToldOnceAndNothingWithoutEvents) {
    std::string out;
    const auto write = [&out](std::string_view line) {
        out += line;
        return true;
    };
    RunEvents events(true, write);
    events.Tell(EventKind::kReady);
    events.Tell(EventKind::kReady);
    EXPECT_EQ(Stream(out), (std::vector<Json>{{{"event", "ready"}}}));
    RunEvents off(false, write);
    off.Tell(EventKind::kServiceBack);
    EXPECT_EQ(off.Sequence().Last(), 0u);
}

// A retry's reason is the outcome that its read's record gives, where one says the same: the
// event and the record of one failure name it alike.
struct RetryReasonCase {
    const char* name;
    uint32_t pcscError;  // 0: none
    AbnormalEnd end;
    const char* reason;
};

void PrintTo(const RetryReasonCase& c, std::ostream* out) {
    *out << c.name;
}

class RetryReasonTest : public ::testing::TestWithParam<RetryReasonCase> {};

TEST_P(RetryReasonTest, IsTheRecordsOutcomeWhereOneSaysIt) {
    const RetryReasonCase& c = GetParam();
    ReadResult result;
    result.outcome = ReadOutcome::kCannotOpenReader;
    result.exitCode = 2;
    if (c.pcscError != 0) {
        result.pcscError = c.pcscError;
    }
    result.abnormalEnd = c.end;
    EXPECT_STREQ(RetryReason(result), c.reason);
    const Json record = ReadResultObject(result);
    if (std::string(c.reason) != "not_ready") {
        EXPECT_EQ(record["outcome"], c.reason) << record.dump();
    } else {
        EXPECT_NE(record["outcome"], "not_ready") << record.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Events, RetryReasonTest,
    ::testing::Values(RetryReasonCase{"Held", static_cast<uint32_t>(SCARD_E_SHARING_VIOLATION),
                                      AbnormalEnd::kNone, "card_busy"},
                      RetryReasonCase{"NotStarted", 0, AbnormalEnd::kNotStarted, "not_started"},
                      RetryReasonCase{"Unpowered", static_cast<uint32_t>(SCARD_W_UNPOWERED_CARD),
                                      AbnormalEnd::kNone, "not_ready"}),
    support::CaseName{});

}  // namespace
