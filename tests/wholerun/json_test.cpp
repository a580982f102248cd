// --json over the fake PC/SC: the one line on standard output for each outcome, and for every
// failure of every PC/SC call a record that names the failure's code as the reason line does.
#include <PCSC/pcsclite.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "tests/fakepcsc/fake_pcsc.hpp"
#include "tests/support/cases.hpp"
#include "tests/wholerun/whole_run.hpp"

namespace {

using Json = nlohmann::json;

// The expected records and reason lines below spell this name out, so it changes only together
// with them.
constexpr char kCardReader[] = "Reader B";

// The answer of the command that begins with `command`, changed.
fake::Card Answering(fake::Card card, const std::string& command, const std::string& answer) {
    // Each exchange whose command has the prefix gets the answer, not just the first; with no
    // match the card comes back as it was.
    for (fake::Exchange& exchange : card.exchanges) {
        const fake::Bytes prefix = fake::Hex(command);
        if (exchange.command.size() >= prefix.size() &&
            std::equal(prefix.begin(), prefix.end(), exchange.command.begin())) {
            exchange.response = fake::Hex(answer);
        }
    }
    return card;
}

struct JsonCase {
    const char* name;
    // Runs inside the test, after the fake is reset, and not when the cases are listed.
    std::function<void()> setUp;
    std::vector<std::string> arguments;
    int exitCode;
    // The whole record in its exact field order, with its id as "ID" and without the line end,
    // which the test adds.
    std::string json;
    // The whole of standard error, line end included.
    std::string errors;
};

void PrintTo(const JsonCase& param, std::ostream* out) {
    *out << param.name;
}

class JsonOutcomeTest : public ::testing::TestWithParam<JsonCase> {};

// The record with its id, a fresh UUID (version 4), shown as "ID".
std::string WithIdShown(const std::string& line) {
    // The pattern is a check as well: an id of another form, say with 5 as its version digit,
    // stays in the line, and the comparison with "ID" fails.
    static const std::regex id(
        R"("id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")");
    return std::regex_replace(line, id, R"("id":"ID")");
}

TEST_P(JsonOutcomeTest, OneLineInPlaceOfTheResultLines) {
    // Reset comes before setUp, so a case starts without the readers and faults of the one before
    // it.
    fake::Reset();
    GetParam().setUp();
    std::vector<std::string> arguments = GetParam().arguments;
    // A fixed station keeps the record comparable: the expected records hold "desk-1".
    arguments.push_back("--station=desk-1");
    const wholerun::Outcome outcome = wholerun::Run(arguments, "");
    EXPECT_EQ(outcome.exitCode, GetParam().exitCode);
    EXPECT_EQ(WithIdShown(outcome.output), GetParam().json + "\n");
    EXPECT_EQ(outcome.errors, GetParam().errors);
}

void ReaderWith(const fake::Card& card) {
    fake::AddReader(kCardReader, card);
}

// The cases share this card; Answering takes it by value, so a changed answer in one case leaves
// the others alone.
const fake::Card kT0 = wholerun::SerialCard(SCARD_PROTOCOL_T0);
// The reader's name is joined to -a in one argument, "-aReader B", so the run needs no answer to a
// numbered list.
const std::vector<std::string> kWithKeyA = {"nuvar-read-num", std::string("-a") + kCardReader,
                                            "--json"};
// The fields before the outcome of a card that was connected.
const std::string kConnected =
    R"({"schema_version":"1.3","station":"desk-1","id":"ID","reader":"Reader B","atr":"3B00",)";

// Each case pairs a state of the fake with the exit code, record and standard error it must lead
// to. A card value that the run did not get is null: without a serial number chip_serial is still
// there, after a wrong card all three values are null. Adjacent literals join before the + adds
// them to kConnected, so each piece carries its own comma.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, JsonOutcomeTest,
    ::testing::Values(
        JsonCase{"ReadT0", [] { ReaderWith(kT0); }, kWithKeyA, 0,
                 kConnected + R"("protocol":"T=0","serial_number":"123456789A","text":"ABC",)"
                              R"("chip_serial":"11223344556677","outcome":"read","message":null,)"
                              R"("pcsc_error":null,"exit_code":0,"retryable":false,)"
                              R"("retries":0})",
                 ""},
        JsonCase{"ReadT1", [] { ReaderWith(wholerun::SerialCard(SCARD_PROTOCOL_T1)); }, kWithKeyA,
                 0,
                 kConnected + R"("protocol":"T=1","serial_number":"123456789A","text":"ABC",)"
                              R"("chip_serial":"11223344556677","outcome":"read","message":null,)"
                              R"("pcsc_error":null,"exit_code":0,"retryable":false,)"
                              R"("retries":0})",
                 ""},
        JsonCase{"NoSerialNumber", [] { ReaderWith(Answering(kT0, "00 B2 07 00", "6A 83")); },
                 kWithKeyA, 2,
                 kConnected + R"("protocol":"T=0","serial_number":null,"text":null,)"
                              R"("chip_serial":"11223344556677","outcome":"no_serial_number",)"
                              R"("message":"Warning! No Serial Number info!","pcsc_error":null,)"
                              R"("exit_code":2,"retryable":false,"retries":0})",
                 "nuvar-read-num: cannot read the serial number of the card in reader \"Reader "
                 "B\"\n"},
        JsonCase{"WrongCard", [] { ReaderWith(Answering(kT0, "00 A4 04 0C", "6A 82")); }, kWithKeyA,
                 2,
                 kConnected + R"("protocol":"T=0","serial_number":null,"text":null,)"
                              R"("chip_serial":null,"outcome":"wrong_card",)"
                              R"("message":"Error! Wrong card inserted!","pcsc_error":null,)"
                              R"("exit_code":2,"retryable":false,"retries":0})",
                 "nuvar-read-num: cannot read the chip of the card in reader \"Reader B\"\n"},
        // The handler's status check fails in turn: the reason stays the first failure's.
        JsonCase{"HandlerFailureKeepsTheFirstReason",
                 [] {
                     // The same refused command as in WrongCard; the expected record differs from
                     // that one only in its exit code, 1 instead of 2.
                     ReaderWith(Answering(kT0, "00 A4 04 0C", "6A 82"));
                     // The 2 lets the first SCardGetAttrib through and fails the second. Its code
                     // does not reach pcsc_error, which stays null because the wrong card came
                     // first.
                     fake::Inject("SCardGetAttrib", SCARD_F_COMM_ERROR, 2);
                 },
                 kWithKeyA, 1,
                 kConnected + R"("protocol":"T=0","serial_number":null,"text":null,)"
                              R"("chip_serial":null,"outcome":"wrong_card",)"
                              R"("message":"Error! Wrong card inserted!","pcsc_error":null,)"
                              R"("exit_code":1,"retryable":false,"retries":0})",
                 "nuvar-read-num: cannot read the chip of the card in reader \"Reader B\"\n"},
        JsonCase{
            "UnknownReader",
            [] { ReaderWith(kT0); },
            {"nuvar-read-num", "-aNo Such Reader", "--json"},
            2,
            R"({"schema_version":"1.3","station":"desk-1","id":"ID","reader":"No Such Reader","atr":null,)"
            R"("protocol":null,"serial_number":null,"text":null,"chip_serial":null,)"
            R"("outcome":"cannot_open_reader","message":"Error! Can not open reader!",)"
            R"("pcsc_error":{"code":"0x80100009","name":"SCARD_E_UNKNOWN_READER"},)"
            R"("exit_code":2,"retryable":false,"retries":0})",
            "nuvar-read-num: cannot open reader \"No Such Reader\": SCARD_E_UNKNOWN_READER "
            "(0x80100009) Unknown reader specified\n"},
        JsonCase{
            "NoService",
            [] {
                // The reader and its card are there, so the failure is the service's alone. No
                // card gets connected, which leaves atr and protocol null, yet the record names
                // the reader that the arguments gave. Message and exit code match UnknownReader's,
                // but retryable is true.
                ReaderWith(kT0);
                fake::Inject("SCardEstablishContext", SCARD_E_NO_SERVICE);
            },
            kWithKeyA, 2,
            R"({"schema_version":"1.3","station":"desk-1","id":"ID","reader":"Reader B","atr":null,)"
            R"("protocol":null,"serial_number":null,"text":null,"chip_serial":null,)"
            R"("outcome":"service_lost","message":"Error! Can not open reader!",)"
            R"("pcsc_error":{"code":"0x8010001D","name":"SCARD_E_NO_SERVICE"},)"
            R"("exit_code":2,"retryable":true,"retries":0})",
            "nuvar-read-num: cannot open reader \"Reader B\": SCARD_E_NO_SERVICE "
            "(0x8010001D) Smart card service not running\n"},
        // The card left during the read: its last answer came back empty, with no PC/SC code,
        // and the status check then found it gone. The exit code and the line stay the phase's.
        JsonCase{"CardLeftDuringTheRead",
                 [] {
                     ReaderWith(Answering(kT0, "80 FE 06 00", ""));
                     // The check's SCARD_W_REMOVED_CARD makes the outcome card_removed and
                     // retryable true, but it is not put in pcsc_error.
                     fake::Inject("SCardGetAttrib", SCARD_W_REMOVED_CARD, 2);
                 },
                 kWithKeyA, 2,
                 kConnected + R"("protocol":"T=0","serial_number":null,"text":null,)"
                              R"("chip_serial":null,"outcome":"card_removed",)"
                              R"("message":"Error! Wrong card inserted!","pcsc_error":null,)"
                              R"("exit_code":2,"retryable":true,"retries":0})",
                 "nuvar-read-num: cannot read the chip of the card in reader \"Reader B\"\n"},
        // A wrong card that stays in is no passing failure, whatever the handler's check meets.
        JsonCase{"WrongCardStillIn",
                 [] {
                     ReaderWith(Answering(kT0, "00 A4 04 0C", "6A 82"));
                     // SCARD_W_UNPOWERED_CARD does not count as a card that left, so the outcome
                     // stays wrong_card; nor does it change the exit code to 1, as
                     // SCARD_F_COMM_ERROR does at the same call above.
                     fake::Inject("SCardGetAttrib", SCARD_W_UNPOWERED_CARD, 2);
                 },
                 kWithKeyA, 2,
                 kConnected + R"("protocol":"T=0","serial_number":null,"text":null,)"
                              R"("chip_serial":null,"outcome":"wrong_card",)"
                              R"("message":"Error! Wrong card inserted!","pcsc_error":null,)"
                              R"("exit_code":2,"retryable":false,"retries":0})",
                 "nuvar-read-num: cannot read the chip of the card in reader \"Reader B\"\n"},
        // Before a reader is settled there is none to name.
        JsonCase{
            "NoReaders",
            [] {},
            {"nuvar-read-num", "--json"},
            1,
            R"({"schema_version":"1.3","station":"desk-1","id":"ID","reader":null,"atr":null,"protocol":null,)"
            R"("serial_number":null,"text":null,"chip_serial":null,"outcome":"failed",)"
            R"("message":null,"pcsc_error":null,"exit_code":1,"retryable":false,"retries":0})",
            "nuvar-read-num: no readers found\n"}),
    support::CaseName{});

// The tool options keep their own answers: no record.
TEST(JsonTest, NoRecordForAToolOption) {
    fake::Reset();
    ReaderWith(kT0);
    // --list-readers wins over --json, even when --json comes first.
    const wholerun::Outcome outcome =
        wholerun::Run({"nuvar-read-num", "--json", "--list-readers"}, "");
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.output, std::string(kCardReader) + "\n");
    EXPECT_EQ(outcome.errors, "");
}

// One PC/SC call of a key-a run made to fail.
struct CallFault {
    // Used only in the test's name; the fault itself is placed by function and nth.
    size_t position;  // of the call in the run, from 1
    std::string function;
    int nth;  // the how-manieth call of that function it is
    LONG code;
    std::string name;
};

void PrintTo(const CallFault& c, std::ostream* out) {
    *out << c.function << " #" << c.nth << " fails with " << c.name;
}

// Makes one clean run and turns each PC/SC call in it into four cases, one for each code, so a
// call added to the program is covered without a change here. A run of 10 calls would give 40
// cases. GoogleTest evaluates this while it registers the tests, before a test body runs.
std::vector<CallFault> EveryCallFault() {
    const std::vector<std::pair<LONG, std::string>> failures = {
        {SCARD_E_NO_SERVICE, "SCARD_E_NO_SERVICE"},
        {SCARD_W_REMOVED_CARD, "SCARD_W_REMOVED_CARD"},
        {SCARD_F_COMM_ERROR, "SCARD_F_COMM_ERROR"},
        {SCARD_E_SHARING_VIOLATION, "SCARD_E_SHARING_VIOLATION"},
    };
    fake::Reset();
    ReaderWith(kT0);
    const wholerun::Outcome clean = wholerun::Run(kWithKeyA, "");
    std::vector<CallFault> cases;
    std::map<std::string, int> seen;
    for (size_t i = 0; i < clean.pcscCalls; ++i) {
        const std::string& function = fake::Calls()[i].function;
        // A function not seen before starts at 0 in the map, so SCardTransmit, SCardGetAttrib,
        // SCardTransmit would get 1, 1, 2.
        const int nth = ++seen[function];
        for (const auto& [code, name] : failures) {
            cases.push_back({i + 1, function, nth, code, name});
        }
    }
    return cases;
}

class JsonFaultTest : public ::testing::TestWithParam<CallFault> {};

// A run that fails gives its record all the same, with the exit code, and one reason line;
// the code it names is the one that failed, and the outcome says why the failure passes.
TEST_P(JsonFaultTest, RecordNamesTheFailedCall) {
    const CallFault& c = GetParam();
    fake::Reset();
    ReaderWith(kT0);
    // Set between Reset and Run, with the same card and arguments as the clean run, so the count
    // meets the call that was listed there.
    fake::Inject(c.function, c.code, c.nth);
    const wholerun::Outcome outcome = wholerun::Run(kWithKeyA, "");

    // The first line end must be the last character, which makes the output a single line; a
    // mismatch stops the test before the parse.
    ASSERT_EQ(outcome.output.find('\n'), outcome.output.size() - 1) << outcome.output;
    const Json json = Json::parse(outcome.output);
    EXPECT_EQ(json["exit_code"], outcome.exitCode);
    // A fault that the run gets over is allowed, but exit code 0 then demands the outcome "read"
    // and no reason line.
    if (outcome.exitCode == 0) {
        EXPECT_EQ(json["outcome"], "read");
        EXPECT_EQ(outcome.errors, "");
        return;
    }
    // Each of these codes is a failure that passes, with an outcome of its own.
    static const std::map<std::string, std::string> kPassing = {
        {"SCARD_E_NO_SERVICE", "service_lost"},
        {"SCARD_F_COMM_ERROR", "service_lost"},
        {"SCARD_W_REMOVED_CARD", "card_removed"},
        {"SCARD_E_SHARING_VIOLATION", "card_busy"},
    };
    // The lookup throws for a name that is not in the map, so a code added to EveryCallFault needs
    // its outcome here as well.
    EXPECT_EQ(json["outcome"], kPassing.at(c.name)) << outcome.output;
    EXPECT_EQ(json["retryable"], true);
    EXPECT_EQ(json["pcsc_error"]["name"], c.name) << outcome.output;
    // An empty text would pass this check, as size() - 1 wraps around to npos; the search for the
    // code's name below rules that out.
    EXPECT_EQ(outcome.errors.find('\n'), outcome.errors.size() - 1) << outcome.errors;
    EXPECT_NE(outcome.errors.find(c.name), std::string::npos) << outcome.errors;
}

// GoogleTest needs unique names of letters, digits and underscores. The position and the code's
// name together make them unique, as in "Call3_SCardTransmit1_SCARD_E_NO_SERVICE" for a third call
// that is the first SCardTransmit.
std::string FaultName(const ::testing::TestParamInfo<CallFault>& param) {
    return "Call" + std::to_string(param.param.position) + "_" + param.param.function +
           std::to_string(param.param.nth) + "_" + param.param.name;
}

INSTANTIATE_TEST_SUITE_P(EveryCall, JsonFaultTest, ::testing::ValuesIn(EveryCallFault()),
                         FaultName);

}  // namespace
