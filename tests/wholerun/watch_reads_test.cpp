// Two reads of one watch equal two runs of their own: the same result lines, messages, exit
// codes and PC/SC calls. The first card is found removed at the end, so that its session is
// not closed by the read itself; nothing of it may reach the second read (the session, the
// reader state, the last command, the sink that the script registered).
#include <PCSC/pcsclite.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "command/command.hpp"
#include "harness/command_line.hpp"
#include "harness/harness.hpp"
#include "harness/testing.hpp"
#include "scripts/script.hpp"
#include "tests/fakepcsc/fake_pcsc.hpp"
#include "tests/support/cases.hpp"
#include "tests/support/message_recording.hpp"
#include "tests/wholerun/whole_run.hpp"

namespace {

constexpr char kReader[] = "R";

// A card that has no Sys_profile application: its read fails in its second phase.
fake::Card WrongCard() {
    fake::Card card;
    card.exchanges = {
        {fake::Hex("00 A4 00 0C 02 3F 00"), fake::Hex("90 00")},
        {fake::Hex("00 A4 04 0C 0B 53 79 73 5F 70 72 6F 66 69 6C 65"), fake::Hex("6A 82")}};
    return card;
}

struct Seen {
    int exitCode = -1;
    std::string out;
    std::vector<support::SinkCall> messages;
    std::vector<std::string> calls;  // the reads' PC/SC calls, the watch's own left out
};

// Runs the program as loaded; the calls on the first context are left out when it is the
// watch's own.
Seen RunProgram(const std::vector<const char*>& vector, bool leaveOutFirstContext) {
    ResetHarnessForTests();
    support::RecordMessages();
    const size_t before = fake::Calls().size();
    ::testing::internal::CaptureStdout();
    Seen seen;
    seen.exitCode = RunMain(static_cast<int>(vector.size()), vector.data(), Script);
    seen.out = ::testing::internal::GetCapturedStdout();
    seen.messages = support::Recorded();
    const std::vector<fake::Call>& calls = fake::Calls();
    SCARDCONTEXT watch = 0;
    for (size_t i = before; i < calls.size(); ++i) {
        if (leaveOutFirstContext && watch == 0 && calls[i].function == "SCardEstablishContext") {
            watch = calls[i].context;
        }
        if (watch != 0 && calls[i].context == watch) {
            continue;
        }
        seen.calls.push_back(calls[i].function);
    }
    return seen;
}

template <typename T>
std::vector<T> Joined(std::vector<T> first, const std::vector<T>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The standard output's JSON lines, each as an object; each read's id, a UUID of its own, is
// checked and taken out.
std::vector<nlohmann::ordered_json> JsonLines(const std::string& out) {
    const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::vector<nlohmann::ordered_json> objects;
    std::set<std::string> ids;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        nlohmann::ordered_json object = nlohmann::ordered_json::parse(line);
        const std::string id = object["id"].get<std::string>();
        EXPECT_TRUE(std::regex_match(id, uuid4)) << id;
        EXPECT_TRUE(ids.insert(id).second) << id;
        object.erase("id");
        objects.push_back(object);
    }
    return objects;
}

// A watch's records as a one-shot run writes them: its place in the watch checked and taken out.
std::vector<nlohmann::ordered_json> AsOneShotRecords(const std::string& out) {
    const std::regex utcMilliseconds(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
    std::vector<nlohmann::ordered_json> records = JsonLines(out);
    for (size_t i = 0; i < records.size(); ++i) {
        nlohmann::ordered_json& record = records[i];
        EXPECT_EQ(record["schema_version"], "1.4");
        EXPECT_EQ(record["sequence"], i + 1);
        EXPECT_TRUE(std::regex_match(record["time"].get<std::string>(), utcMilliseconds))
            << record["time"];
        EXPECT_EQ(record["duplicate"], false);
        EXPECT_EQ(record["first_sequence"], nullptr);
        record.erase("sequence");
        record.erase("time");
        record.erase("duplicate");
        record.erase("first_sequence");
        record["schema_version"] = "1.3";
    }
    return records;
}

struct ReadsCase {
    const char* name;
    std::vector<const char*> keys;
};

void PrintTo(const ReadsCase& c, std::ostream* out) {
    *out << c.name;
}

class WatchReadsTest : public FakePcscTest, public ::testing::WithParamInterface<ReadsCase> {
  protected:
    void TearDown() override {
        SetWatchTimeForTests({});
        FakePcscTest::TearDown();
    }
};

TEST_P(WatchReadsTest, TwoReadsOfAWatchEqualTwoRunsOfTheirOwn) {
    const ReadsCase& c = GetParam();
    std::vector<const char*> oneShot = {"nuvar-read-num", "-aR"};
    oneShot.insert(oneShot.end(), c.keys.begin(), c.keys.end());

    // The status check after the first card's script finds it gone.
    const auto firstCard = [] {
        fake::AddReader(kReader, wholerun::SerialCard(SCARD_PROTOCOL_T0));
        fake::Before("SCardGetAttrib", 2, [] { fake::RemoveCard(kReader); });
    };
    firstCard();
    const Seen first = RunProgram(oneShot, false);
    fake::InsertCard(kReader, WrongCard());
    const Seen second = RunProgram(oneShot, false);
    ASSERT_EQ(fake::Verify(), "");

    fake::Reset();
    firstCard();
    fake::Before("SCardGetStatusChange", 2, [] { fake::InsertCard(kReader, WrongCard()); });
    std::vector<const char*> watch = oneShot;
    watch.insert(watch.end(), {"--watch", "--count", "2"});
    const Seen both = RunProgram(watch, true);

    EXPECT_EQ(first.exitCode, kExitSuccess);
    EXPECT_EQ(second.exitCode, kExitScriptFailed);
    EXPECT_EQ(both.exitCode, std::max(first.exitCode, second.exitCode));
    if (std::find(c.keys.begin(), c.keys.end(), std::string(option::kJson.spelling)) !=
        c.keys.end()) {
        // Nothing of the first card's record reaches the second's.
        EXPECT_EQ(AsOneShotRecords(both.out), JsonLines(first.out + second.out));
        EXPECT_EQ(JsonLines(first.out).at(0)["serial_number"], "123456789A");
        EXPECT_EQ(JsonLines(second.out).at(0)["serial_number"], nullptr);
    } else {
        EXPECT_EQ(both.out, first.out + second.out);
        EXPECT_EQ(first.out, wholerun::ResultLines("123456789A", "ABC", "11223344556677"));
    }
    EXPECT_EQ(both.messages, Joined(first.messages, second.messages));
    EXPECT_EQ(both.calls, Joined(first.calls, second.calls));
    EXPECT_EQ(fake::OpenContexts(), 0u);
    EXPECT_EQ(fake::OpenCards(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Watch, WatchReadsTest,
                         ::testing::Values(ReadsCase{"Silent", {}}, ReadsCase{"WithLog", {"/log"}},
                                           ReadsCase{"Json", {"--json"}},
                                           ReadsCase{"JsonWithLog", {"/log", "--json"}}),
                         support::CaseName{});

}  // namespace
