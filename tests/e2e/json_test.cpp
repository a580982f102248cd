// --json on the real stack: the one line of each outcome, read back by a JSON parser, the
// console and the report as they are without it, and the tool options' own answers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.hpp"
#include "tests/support/cases.hpp"

namespace {

using namespace e2e;

// --json: the one line on standard output, read back by a JSON parser, for every outcome and
// for card texts that try to break out of their string.
struct JsonCase {
    // Becomes the visible name of the case, through PrintTo and in the instantiated suite, so it
    // has to be unique among the cases.
    const char* name;
    RunSpec spec;
    // The whole record with its id already replaced by "ID", because RecordOf puts that
    // placeholder into the actual one. Its exit_code is also what the process itself must return.
    nlohmann::json expected;
    // Compared exactly with standard error, so an empty string demands that the run printed
    // nothing there.
    std::string err;
    std::string console = " \n";  // what the console shows, the closing text included
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failure messages instead of a dump of the struct.
void PrintTo(const JsonCase& param, std::ostream* out) {
    *out << param.name;
}

// The record of a read of the default card.
nlohmann::json DefaultRecord() {
    // Baseline that the other expectations are derived from by Changed. The station matches the
    // --station option that Json adds, so the two have to be altered together.
    return {{"schema_version", "1.3"},
            {"station", "desk-1"},
            {"id", "ID"},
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
}

// The order counts here: the test compares this list with the fields as they stand in the output.
// Comparing two nlohmann::json objects would not notice a different order, since that type keeps
// its keys sorted.
const std::vector<std::string> kJsonFields = {
    "schema_version", "station",       "id",        "reader",      "atr",
    "protocol",       "serial_number", "text",      "chip_serial", "outcome",
    "message",        "pcsc_error",    "exit_code", "retryable",   "retries"};

// The record of a line, its id (a fresh UUID, version 4) checked and shown as "ID".
nlohmann::json RecordOf(const std::string& line) {
    // Text that isn't valid JSON makes parse throw, which fails the calling test.
    nlohmann::json record = nlohmann::json::parse(line);
    // A missing id yields the empty string, which is reported here as a mismatch with the line
    // shown.
    EXPECT_TRUE(std::regex_match(record.value("id", ""), kUuid4)) << line;
    // The id differs from run to run, so without this no two records would compare equal.
    record["id"] = "ID";
    return record;
}

// Replaces top-level fields only: a nested object such as pcsc_error is swapped as a whole, and a
// field not named in the changes keeps its value from the record.
nlohmann::json Changed(nlohmann::json changes, nlohmann::json record = DefaultRecord()) {
    record.update(changes);
    return record;
}

// A record of a run that never reached a card.
nlohmann::json NotConnected(const nlohmann::json& changes) {
    // The inner call clears the five fields that come from a card, then the outer one applies the
    // case's own changes, which therefore win. Fields in neither, such as reader, stay as in
    // DefaultRecord.
    return Changed(changes, Changed({{"atr", nullptr},
                                     {"protocol", nullptr},
                                     {"serial_number", nullptr},
                                     {"text", nullptr},
                                     {"chip_serial", nullptr}}));
}

// The code is a string such as "0x8010000C", not a JSON number, so its spelling with prefix and
// upper-case digits is part of the comparison.
nlohmann::json PcscError(const char* code, const char* name) {
    return {{"code", code}, {"name", name}};
}

// Works on a copy, so a caller can run the same spec with and without --json and compare the two
// runs.
RunSpec Json(RunSpec spec) {
    spec.args.push_back("--json");
    spec.args.push_back("--station=desk-1");
    return spec;
}

// Record 08 with every byte of the code page's upper half, and what those are in UTF-8
// (0x98, which the code page leaves undefined, as U+FFFD).
std::string UpperHalfRecord() {
    std::string record = "02 81";
    // The counter is an int because an 8-bit one would wrap from 0xFF to 0 and never end the loop.
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
        // Exactly a space, two digits and the terminating zero, as in " 80".
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02X", byte);
        record += hex;
    }
    return record + " 90 00 via61";
}
// In the order in which UpperHalfRecord appends the bytes. Adjacent literals are joined, so a
// character may straddle a break: the first piece ends in E2 82 and the next one supplies AC.
const std::string kUpperHalfUtf8 =
    "\xD0\x82\xD0\x83\xE2\x80\x9A\xD1\x93\xE2\x80\x9E\xE2\x80\xA6\xE2\x80\xA0\xE2\x80\xA1\xE2\x82"
    "\xAC"
    "\xE2\x80\xB0\xD0\x89\xE2\x80\xB9\xD0\x8A\xD0\x8C\xD0\x8B\xD0\x8F\xD1\x92\xE2\x80\x98\xE2\x80"
    "\x99"
    "\xE2\x80\x9C\xE2\x80\x9D\xE2\x80\xA2\xE2\x80\x93\xE2\x80\x94\xEF\xBF\xBD\xE2\x84\xA2\xD1\x99"
    "\xE2"
    "\x80\xBA\xD1\x9A\xD1\x9C\xD1\x9B\xD1\x9F\xC2\xA0\xD0\x8E\xD1\x9E\xD0\x88\xC2\xA4\xD2\x90\xC2"
    "\xA6"
    "\xC2\xA7\xD0\x81\xC2\xA9\xD0\x84\xC2\xAB\xC2\xAC\xC2\xAD\xC2\xAE\xD0\x87\xC2\xB0\xC2\xB1\xD0"
    "\x86"
    "\xD1\x96\xD2\x91\xC2\xB5\xC2\xB6\xC2\xB7\xD1\x91\xE2\x84\x96\xD1\x94\xC2\xBB\xD1\x98\xD0\x85"
    "\xD1"
    "\x95\xD1\x97\xD0\x90\xD0\x91\xD0\x92\xD0\x93\xD0\x94\xD0\x95\xD0\x96\xD0\x97\xD0\x98\xD0\x99"
    "\xD0"
    "\x9A\xD0\x9B\xD0\x9C\xD0\x9D\xD0\x9E\xD0\x9F\xD0\xA0\xD0\xA1\xD0\xA2\xD0\xA3\xD0\xA4\xD0\xA5"
    "\xD0"
    "\xA6\xD0\xA7\xD0\xA8\xD0\xA9\xD0\xAA\xD0\xAB\xD0\xAC\xD0\xAD\xD0\xAE\xD0\xAF\xD0\xB0\xD0\xB1"
    "\xD0"
    "\xB2\xD0\xB3\xD0\xB4\xD0\xB5\xD0\xB6\xD0\xB7\xD0\xB8\xD0\xB9\xD0\xBA\xD0\xBB\xD0\xBC\xD0\xBD"
    "\xD0"
    "\xBE\xD0\xBF\xD1\x80\xD1\x81\xD1\x82\xD1\x83\xD1\x84\xD1\x85\xD1\x86\xD1\x87\xD1\x88\xD1\x89"
    "\xD1"
    "\x8A\xD1\x8B\xD1\x8C\xD1\x8D\xD1\x8E\xD1\x8F";

// The E2eTest base supplies RunToEnd and last_stderr_, the interface supplies GetParam.
class JsonCaseTest : public E2eTest, public ::testing::WithParamInterface<JsonCase> {};

TEST_P(JsonCaseTest, OneObjectOnOneLineInPlaceOfTheResultLines) {
    const JsonCase& param = GetParam();
    const Outcome run = RunToEnd(param.spec);
    // Has to stop the test: for empty output size() - 1 wraps to npos, which is also what find
    // returns, so the next check would pass.
    ASSERT_FALSE(run.out.empty());
    // The first line end must be the last character, which rules out both a second line and a
    // missing line end.
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
    // ordered_json keeps the fields as they were written, which the comparison with kJsonFields
    // depends on.
    const nlohmann::ordered_json record = nlohmann::ordered_json::parse(run.out);
    std::vector<std::string> fields;
    for (const auto& [field, value] : record.items()) {
        fields.push_back(field);
    }
    EXPECT_EQ(fields, kJsonFields);
    // Parses the line a second time, now into the sorted type that the expected record has, so
    // this compares values regardless of order.
    EXPECT_EQ(RecordOf(run.out), param.expected) << run.out;
    EXPECT_EQ(run.exitCode, param.expected["exit_code"].get<int>());
    EXPECT_EQ(last_stderr_, param.err);
    EXPECT_EQ(run.console, param.console);
}

const RunSpec kDefault = Json(RunSpec{});

// Each case states only what departs from the default record. In HostileText, C0 becomes D0 90, FF
// becomes D1 8F and 98 becomes EF BF BD; the 00 then ends the text, so the 41 after it must not
// show up. NoSerialNumber still expects a chip_serial, WrongCard does not, and both keep atr and
// protocol because the card was connected. ServiceStopped has the same message as NoCard but is
// the one case marked retryable.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, JsonCaseTest,
    ::testing::Values(
        JsonCase{"Read", kDefault, DefaultRecord(), ""},
        JsonCase{"ReadT1", Json(Spec({T1Card()}, {kAtReader0})),
                 Changed({{"atr", "3B80800101"}, {"protocol", "T=1"}}), ""},
        // Quote, backslash, line ends, an escape sequence, DEL, Cyrillic, 0x98; the zero
        // byte ends the text.
        JsonCase{"HostileText",
                 Json(Spec({With(Card{}, &Card::record08,
                                 "02 03 22 5C 0A 0D 09 01 1B 5B 32 4A 7F C0 FF 98 00 41 90 00 "
                                 "via61")},
                           {kAtReader0})),
                 Changed({{"text", "\"\\\n\r\t\x01\x1b[2J\x7f\xD0\x90\xD1\x8F\xEF\xBF\xBD"}}), ""},
        JsonCase{"UpperHalfText",
                 Json(Spec({With(Card{}, &Card::record08, UpperHalfRecord())}, {kAtReader0})),
                 Changed({{"text", kUpperHalfUtf8}}), ""},
        JsonCase{"EmptyRecord08",
                 Json(Spec({With(Card{}, &Card::record08, "90 00")}, {kAtReader0})),
                 Changed({{"text", "-"}}), ""},
        JsonCase{"NoSerialNumber",
                 Json(Spec({With(Card{}, &Card::record07, "6A 83")}, {kAtReader0})),
                 Changed({{"serial_number", nullptr},
                          {"text", nullptr},
                          {"outcome", "no_serial_number"},
                          {"message", "Warning! No Serial Number info!"},
                          {"exit_code", 2}}),
                 "nuvar-read-num: cannot read the serial number of the card in reader \"" +
                     std::string(kReader0) + "\"\n"},
        JsonCase{"WrongCard", Json(Spec({With(Card{}, &Card::selectDf, "6A 82")}, {kAtReader0})),
                 Changed({{"serial_number", nullptr},
                          {"text", nullptr},
                          {"chip_serial", nullptr},
                          {"outcome", "wrong_card"},
                          {"message", "Error! Wrong card inserted!"},
                          {"exit_code", 2}}),
                 "nuvar-read-num: cannot read the chip of the card in reader \"" +
                     std::string(kReader0) + "\"\n"},
        JsonCase{"UnknownReader", Json(Spec({Card{}}, {"-aNo Such Reader"})),
                 NotConnected({{"reader", "No Such Reader"},
                               {"outcome", "cannot_open_reader"},
                               {"message", "Error! Can not open reader!"},
                               {"pcsc_error", PcscError("0x80100009", "SCARD_E_UNKNOWN_READER")},
                               {"exit_code", 2}}),
                 UnknownReader("No Such Reader")},
        JsonCase{"NoCard", Json(Spec({std::nullopt}, {kAtReader0})),
                 NotConnected({{"outcome", "cannot_open_reader"},
                               {"message", "Error! Can not open reader!"},
                               {"pcsc_error", PcscError("0x8010000C", "SCARD_E_NO_SMARTCARD")},
                               {"exit_code", 2}}),
                 "nuvar-read-num: cannot open reader \"" + std::string(kReader0) +
                     "\": SCARD_E_NO_SMARTCARD (0x8010000C) No smart card in the reader\n"},
        JsonCase{"ServiceStopped", Json(Spec({}, {kAtReader0}, std::nullopt, {"--no-pcscd"})),
                 NotConnected({{"outcome", "service_lost"},
                               {"message", "Error! Can not open reader!"},
                               {"pcsc_error", PcscError("0x8010001D", "SCARD_E_NO_SERVICE")},
                               {"exit_code", 2},
                               {"retryable", true}}),
                 "nuvar-read-num: cannot open reader \"" + std::string(kReader0) +
                     "\": SCARD_E_NO_SERVICE (0x8010001D) Smart card service not running\n"},
        // No reader settled: none to name.
        JsonCase{"NoReaders", Json(Spec({}, {}, std::nullopt, {"--no-readers"})),
                 NotConnected({{"reader", nullptr}, {"outcome", "failed"}, {"exit_code", 1}}),
                 "nuvar-read-num: no readers found\n",
                 "No readers found!\nException in main\n \n"}),
    support::CaseName{});

// With /log the console and the report show what they show without --json; only standard
// output changes.
TEST_F(E2eTest, JsonLeavesConsoleAndReportAsTheyAre) {
    RunSpec plain;
    plain.args.push_back("/log");
    const Outcome shown = RunToEnd(plain);
    const std::string report = ReadFile(Work() / kReportFile);
    // Makes sure the run used for comparison was an ordinary successful read; two equally failed
    // runs would otherwise agree with each other.
    ASSERT_EQ(shown.out, kResult);
    // The report has been read by now and must go: if the second run wrote none, the old file
    // would still be there and match.
    fs::remove_all(Work());

    const Outcome json = RunToEnd(Json(plain));
    EXPECT_EQ(json.exitCode, 0) << last_stderr_;
    EXPECT_EQ(json.console, shown.console);
    EXPECT_EQ(ReadFile(Work() / kReportFile), report);
    // The /log key leaves no trace in the record, which equals that of a run without it.
    EXPECT_EQ(RecordOf(json.out), DefaultRecord());
}

// The tool options keep their own answers, with --json or without.
TEST_F(E2eTest, JsonDoesNotChangeAToolOption) {
    // --json comes first here, yet the answer must stay the plain list of names. Both readers are
    // expected although only one card is given.
    const Outcome run = RunToEnd(Spec({Card{}}, {"--json", "--list-readers"}));
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    EXPECT_EQ(run.out, std::string(kReader0) + "\n" + kReader1 + "\n");
}

}  // namespace
