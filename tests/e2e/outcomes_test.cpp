// What a record tells on the real stack, its JSON parsed and checked field by field: failures
// that pass (a card held by another program, the service gone during the read, a read's process
// that cannot start) with outcomes of their own and "retryable", the exit codes and the console's
// lines as ever; a card read before in a watch (put in twice, left in through a pcscd restart)
// marked, or with --unique handed on to nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.hpp"
#include "tests/support/cases.hpp"

namespace {

using namespace e2e;
using Json = nlohmann::json;

// Each line of the text, parsed: a JSON object each.
std::vector<Json> Records(const std::string& text) {
    std::vector<Json> records;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        records.push_back(Json::parse(text.substr(at, end - at), nullptr, false));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return records;
}

// The record's fields checked one by one against those given (its id a UUID); the rest of a
// one-shot record of the default card in the first reader.
void ExpectRecord(const Json& record, const Json& changes, bool watch = false) {
    Json expected = {{"schema_version", watch ? "1.4" : "1.3"},
                     {"station", "desk-1"},
                     {"reader", kReader0},
                     {"atr", "3B021450"},
                     {"protocol", "T=0"},
                     {"serial_number", "123456789A"},
                     {"text", "ABC"},
                     {"chip_serial", "11223344556677"},
                     {"outcome", "read"},
                     {"message", nullptr},
                     {"pcsc_error", nullptr},
                     {"exit_code", 0},
                     {"retryable", false},
                     {"retries", 0}};
    if (watch) {
        expected["duplicate"] = false;
        expected["first_sequence"] = nullptr;
    }
    expected.update(changes);
    ASSERT_TRUE(record.is_object()) << record;
    ASSERT_TRUE(record.contains("id") && record["id"].is_string()) << record;
    EXPECT_TRUE(std::regex_match(record["id"].get<std::string>(), kUuid4)) << record;
    for (const auto& [field, value] : expected.items()) {
        EXPECT_TRUE(record.contains(field)) << field << " of " << record;
        if (record.contains(field)) {
            EXPECT_EQ(record[field], value) << field << " of " << record;
        }
    }
    // Nothing more than these, the id and a watch's sequence and time.
    const size_t place = watch ? (expected.contains("sequence") ? 1U : 2U) : 0U;
    EXPECT_EQ(record.size(), expected.size() + 1 + place) << record;
}

Json NotConnected(Json changes) {
    Json fields = {{"atr", nullptr},
                   {"protocol", nullptr},
                   {"serial_number", nullptr},
                   {"text", nullptr},
                   {"chip_serial", nullptr}};
    fields.update(changes);
    return fields;
}

Json PcscError(const char* code, const char* name) {
    return {{"code", code}, {"name", name}};
}

struct OutcomeCase {
    const char* name;
    std::function<RunSpec(const fs::path& dir)> spec;
    Json changes;
    std::string out;  // the console's lines: none with --json, so standard error's
    std::string err;
};

void PrintTo(const OutcomeCase& c, std::ostream* out) {
    *out << c.name;
}

class OutcomeE2eTest : public E2eTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(OutcomeE2eTest, RecordTellsAFailureThatPasses) {
    const OutcomeCase& c = GetParam();
    const Outcome run = RunToEnd(c.spec(dir_));
    const std::vector<Json> records = Records(run.out);
    ASSERT_EQ(records.size(), 1U) << run.out;
    ExpectRecord(records[0], c.changes);
    EXPECT_EQ(run.exitCode, c.changes["exit_code"].get<int>()) << last_stderr_;
    EXPECT_EQ(last_stderr_, c.err);
}

RunSpec OneShot(RunSpec spec) {
    spec.args.insert(spec.args.end(), {"--json", "--station=desk-1"});
    return spec;
}

const std::string kCannotOpen =
    "nuvar-read-num: cannot open reader \"" + std::string(kReader0) + "\": ";

INSTANTIATE_TEST_SUITE_P(
    Outcomes, OutcomeE2eTest,
    ::testing::Values(
        OutcomeCase{
            "HeldByAnotherProgram",
            [](const fs::path&) {
                RunSpec spec = OneShot(Spec({Card{}}, {kAtReader0}));
                spec.wrapper = HoldingTheCard(4000);
                return spec;
            },
            NotConnected({{"outcome", "card_busy"},
                          {"message", "Error! Can not open reader!"},
                          {"pcsc_error", PcscError("0x8010000B", "SCARD_E_SHARING_VIOLATION")},
                          {"exit_code", 2},
                          {"retryable", true}}),
            "",
            kCannotOpen + "SCARD_E_SHARING_VIOLATION (0x8010000B) Card in use by another "
                          "connection\n"},
        // pcscd stops while the card answers its first command: the client's socket breaks.
        OutcomeCase{"ServiceLostDuringTheRead",
                    [](const fs::path& dir) {
                        Card slow;
                        slow.delayMs = 1500;
                        RunSpec spec = OneShot(Spec({slow}, {kAtReader0}));
                        spec.wrapper = AfterLogLine(dir / "card0.log", "00 A4 00 0C 02 3F 00",
                                                    "\"$NUVAR_RIG_CONTROL\" stop");
                        return spec;
                    },
                    {{"serial_number", nullptr},
                     {"text", nullptr},
                     {"chip_serial", nullptr},
                     {"outcome", "service_lost"},
                     {"message", "Error! Wrong card inserted!"},
                     {"pcsc_error", PcscError("0x80100013", "SCARD_F_COMM_ERROR")},
                     {"exit_code", 1},
                     {"retryable", true}},
                    "",
                    "nuvar-read-num: cannot read the chip of the card in reader \"" +
                        std::string(kReader0) +
                        "\": SCARD_F_COMM_ERROR (0x80100013) Internal communication error\n"},
        OutcomeCase{"NoServiceAtAll",
                    [](const fs::path&) {
                        return OneShot(Spec({}, {kAtReader0}, std::nullopt, {"--no-pcscd"}));
                    },
                    NotConnected({{"outcome", "service_lost"},
                                  {"message", "Error! Can not open reader!"},
                                  {"pcsc_error", PcscError("0x8010001D", "SCARD_E_NO_SERVICE")},
                                  {"exit_code", 2},
                                  {"retryable", true}}),
                    "",
                    kCannotOpen + "SCARD_E_NO_SERVICE (0x8010001D) Smart card service not "
                                  "running\n"},
        // A card that stays in and is no card of ours fails for good.
        OutcomeCase{"WrongCardIsNotRetryable",
                    [](const fs::path&) {
                        return OneShot(
                            Spec({With(Card{}, &Card::selectDf, "6A 82")}, {kAtReader0}));
                    },
                    {{"serial_number", nullptr},
                     {"text", nullptr},
                     {"chip_serial", nullptr},
                     {"outcome", "wrong_card"},
                     {"message", "Error! Wrong card inserted!"},
                     {"exit_code", 2}},
                    "",
                    "nuvar-read-num: cannot read the chip of the card in reader \"" +
                        std::string(kReader0) + "\"\n"}),
    support::CaseName{});

// The console's lines stay the design's whatever the outcome: a held card is still "Error! Can
// not open reader!" with exit code 2.
TEST_F(E2eTest, AHeldCardKeepsItsLinesAndExitCode) {
    RunSpec spec = Spec({Card{}}, {kAtReader0});
    spec.wrapper = HoldingTheCard(4000);
    const Outcome run = RunToEnd(spec);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "Error! Can not open reader!\n");
}

class WatchRecordsE2eTest : public E2eTest {};

// A read's process that cannot start (no descriptor left for its pipes once the first card was
// read): tried 3 times more, then one record of its own, the next number, its reason in
// message.
TEST_F(WatchRecordsE2eTest, AReadThatCannotStartHasARecordAndTheNextNumber) {
    RunSpec spec =
        Spec({Cycling(2, 1500)}, {"--watch", "--timeout", "3", "--json", "--station=desk-1"});
    spec.wrapper = AfterLogLine(dir_ / "card0.log", "card 1 out",
                                "prlimit --pid \"$program\" --nofile=$(ls /proc/\"$program\"/fd "
                                "| wc -l)");
    const Outcome run = RunToEnd(spec);
    const std::vector<Json> records = Records(run.out);
    ASSERT_EQ(records.size(), 2U) << run.out;
    ExpectRecord(records[0], {{"sequence", 1}}, true);
    const std::string reason =
        "the read of " + std::string(kReader0) + " cannot be started: Too many open files";
    ExpectRecord(records[1],
                 NotConnected({{"sequence", 2},
                               {"outcome", "not_started"},
                               {"message", reason},
                               {"exit_code", 1},
                               {"retryable", true},
                               {"retries", 3}}),
                 true);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(last_stderr_, "nuvar-read-num: " + reason + "\n");
}

// A card held for 4 s in a watch is waited for, then read: one record, a read.
TEST_F(WatchRecordsE2eTest, AHolderForFourSecondsLeavesOneRead) {
    RunSpec spec =
        Spec({Card{}}, {kAtReader0, "--watch", "--count", "1", "--json", "--station=desk-1"});
    spec.wrapper = HoldingTheCard(4000);
    const Outcome run = RunToEnd(spec);
    const std::vector<Json> records = Records(run.out);
    ASSERT_EQ(records.size(), 1U) << run.out;
    ExpectRecord(records[0], {{"sequence", 1}}, true);
    EXPECT_EQ(run.exitCode, 0);
}

// The same card put in twice, and a card left in through a restart of pcscd: read again, and
// found read before.
struct AgainCase {
    const char* name;
    bool restart;
};

void PrintTo(const AgainCase& c, std::ostream* out) {
    *out << c.name;
}

class ReadAgainE2eTest : public E2eTest, public ::testing::WithParamInterface<AgainCase> {
  protected:
    RunSpec Twice(std::vector<std::string> args) const {
        args.insert(args.begin(), {kAtReader0, "--watch", "--count", "2", "--station=desk-1"});
        if (!GetParam().restart) {
            return Spec({PutInAgain(2, 300)}, args);
        }
        RunSpec spec = Spec({Card{}}, args);
        // Once the first read has its last answer, the service restarts under the card.
        spec.wrapper = AfterLogLine(
            dir_ / "card0.log", "00 C0 00 00 07",
            "sleep 0.5; \"$NUVAR_RIG_CONTROL\" restart \"" + std::string(kReader0) + "\"");
        return spec;
    }
};

const std::string kReadBefore = "nuvar-read-num: card 123456789A was read before (read 1)\n";

TEST_P(ReadAgainE2eTest, TheSecondReadIsMarkedADuplicateOfTheFirst) {
    const Outcome run = RunToEnd(Twice({"--json"}));
    const std::vector<Json> records = Records(run.out);
    ASSERT_EQ(records.size(), 2U) << run.out;
    ExpectRecord(records[0], {{"sequence", 1}}, true);
    ExpectRecord(records[1], {{"sequence", 2}, {"duplicate", true}, {"first_sequence", 1}}, true);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(last_stderr_.find("was read before"), std::string::npos) << last_stderr_;
}

// In text output both reads print their lines, and the second is said on standard error.
TEST_P(ReadAgainE2eTest, TextOutputSaysTheCardWasReadBefore) {
    const Outcome run = RunToEnd(Twice({}));
    EXPECT_EQ(run.out, kResult + kResult);
    EXPECT_NE(last_stderr_.find(kReadBefore), std::string::npos) << last_stderr_;
    EXPECT_EQ(run.exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(Watch, ReadAgainE2eTest,
                         ::testing::Values(AgainCase{"PutInTwice", false},
                                           AgainCase{"LeftInThroughAServiceRestart", true}),
                         support::CaseName{});

// --unique against every hand-off: standard output (lines, JSON, CSV), the spool of --append,
// the program of --exec. The duplicate reaches none of them; it is only said. Without --unique it
// reaches all of them, marked.
struct UniqueCase {
    const char* name;
    std::vector<std::string> form;  // of standard output
    bool unique;
};

void PrintTo(const UniqueCase& c, std::ostream* out) {
    *out << c.name;
}

class UniqueE2eTest : public E2eTest, public ::testing::WithParamInterface<UniqueCase> {};

TEST_P(UniqueE2eTest, ADuplicateIsHandedOnMarkedOrNotAtAll) {
    const UniqueCase& c = GetParam();
    const fs::path hook = dir_ / "hook.sh";
    WriteFile(hook,
              "#!/bin/sh\nprintf '%s %s %s\\n' \"$NUVAR_SEQUENCE\" \"$NUVAR_DUPLICATE\" "
              "\"$NUVAR_FIRST_SEQUENCE\" >> \"" +
                  (dir_ / "hooks").string() + "\"\ncat > /dev/null\n");
    fs::permissions(hook, fs::perms::owner_all);
    std::vector<std::string> args = {kAtReader0,         "--watch",
                                     "--count",          "2",
                                     "--station=desk-1", "--append=" + (dir_ / "spool").string(),
                                     "--exec",           hook.string()};
    args.insert(args.end(), c.form.begin(), c.form.end());
    if (c.unique) {
        args.push_back("--unique");
    }
    const Outcome run = RunToEnd(Spec({PutInAgain(2, 300)}, args));
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    const bool csv = !c.form.empty() && c.form[0] == "--csv";
    const bool json = !c.form.empty() && c.form[0] == "--json";
    const size_t reads = c.unique ? 1 : 2;

    // Standard output.
    if (json) {
        const std::vector<Json> records = Records(run.out);
        ASSERT_EQ(records.size(), reads) << run.out;
        ExpectRecord(records[0], {{"sequence", 1}}, true);
        if (!c.unique) {
            ExpectRecord(records[1], {{"sequence", 2}, {"duplicate", true}, {"first_sequence", 1}},
                         true);
        }
    } else if (csv) {
        // The header, then a row a read; the duplicate's ends with its two columns.
        const std::vector<std::string> rows = Lines(run.out);
        ASSERT_EQ(rows.size(), reads + 1) << run.out;
        EXPECT_NE(rows[0].find(",duplicate,first_sequence\r"), std::string::npos) << rows[0];
        EXPECT_NE(rows[1].find(",false,\r"), std::string::npos) << rows[1];
        if (!c.unique) {
            EXPECT_NE(rows[2].find(",true,1\r"), std::string::npos) << rows[2];
        }
    } else {
        EXPECT_EQ(run.out, c.unique ? kResult : kResult + kResult);
    }
    // The spool: the same records or rows.
    const std::string spool = ReadFile(dir_ / "spool");
    if (csv) {
        EXPECT_EQ(Lines(spool).size(), reads + 1) << spool;
    } else {
        const std::vector<Json> spooled = Records(spool);
        ASSERT_EQ(spooled.size(), reads) << spool;
        EXPECT_EQ(spooled.back()["duplicate"], !c.unique);
    }
    // The hooks, with the marking in their environment.
    EXPECT_EQ(ReadFile(dir_ / "hooks"), c.unique ? "1 false \n" : "1 false \n2 true 1\n");
    // Standard error: the line, where the record does not say it or is not handed on.
    const bool said = c.unique || (!json && !csv);
    EXPECT_EQ(last_stderr_.find(kReadBefore) != std::string::npos, said) << last_stderr_;
}

INSTANTIATE_TEST_SUITE_P(Watch, UniqueE2eTest,
                         ::testing::Values(UniqueCase{"LinesMarked", {}, false},
                                           UniqueCase{"LinesUnique", {}, true},
                                           UniqueCase{"JsonMarked", {"--json"}, false},
                                           UniqueCase{"JsonUnique", {"--json"}, true},
                                           UniqueCase{"CsvMarked", {"--csv"}, false},
                                           UniqueCase{"CsvUnique", {"--csv"}, true}),
                         support::CaseName{});

}  // namespace
