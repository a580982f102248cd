// The read's result in each of its forms: its lines, its JSON line, its reason, its result frame;
// and the Windows-1251 decoder behind the card's text.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cardio/cardio.h"
#include "output/read_result.hpp"
#include "output/windows1251.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/cases.hpp"

namespace {

// Compares the text forms of a read's result with exact expected bytes: its JSON line, its
// standard output lines, its failure reason, its binary frame, and the card text decoded from
// Windows-1251. Much of it is table-driven: a case struct holds the input beside the expected
// output, and an empty fixture passes each row to one test body. The JSON, lines and frame tests
// start from the same complete result and change the fields they are about, so changing that base
// result shifts expected strings in several tests. No test depends on another having run.
struct DecodeCase {
    const char* name;
    // A std::string with an explicit length lets a case carry a NUL: ControlBytesKept passes four
    // bytes starting with 0x00, which a plain character pointer would turn into an empty string.
    std::string bytes;
    std::string utf8;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the type's namespace.
// Without it a failing case would be printed as a raw dump of the struct's memory.
void PrintTo(const DecodeCase& param, std::ostream* out) {
    *out << param.name;
}

class Windows1251Test : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Windows1251Test, DecodesToUtf8) {
    EXPECT_EQ(Windows1251ToUtf8(GetParam().bytes), GetParam().utf8);
}

// The edges of each range of the table, and the characters of three bytes.
INSTANTIATE_TEST_SUITE_P(
    Bytes, Windows1251Test,
    ::testing::Values(DecodeCase{"Ascii", "ABC abc ~", "ABC abc ~"},
                      DecodeCase{"ControlBytesKept", std::string("\x00\x01\x1f\x7f", 4),
                                 std::string("\x00\x01\x1f\x7f", 4)},
                      DecodeCase{"FirstOfUpperHalf", "\x80", "\xD0\x82"},    // Ђ U+0402
                      DecodeCase{"LowQuote", "\x82", "\xE2\x80\x9A"},        // ‚ U+201A
                      DecodeCase{"Euro", "\x88", "\xE2\x82\xAC"},            // € U+20AC
                      DecodeCase{"UndefinedByte", "\x98", "\xEF\xBF\xBD"},   // U+FFFD
                      DecodeCase{"NoBreakSpace", "\xA0", "\xC2\xA0"},        // U+00A0
                      DecodeCase{"CapitalIo", "\xA8", "\xD0\x81"},           // Ё U+0401
                      DecodeCase{"Numero", "\xB9", "\xE2\x84\x96"},          // № U+2116
                      DecodeCase{"LastOfUpperHalf", "\xBF", "\xD1\x97"},     // ї U+0457
                      DecodeCase{"CapitalA", "\xC0", "\xD0\x90"},            // А U+0410
                      DecodeCase{"SmallYa", "\xFF", "\xD1\x8F"},             // я U+044F
                      DecodeCase{"RussianWord", "\xce\xf8\xe8\xe1\xea\xe0",  // Ошибка
                                 "\xD0\x9E\xD1\x88\xD0\xB8\xD0\xB1\xD0\xBA\xD0\xB0"}),
    support::CaseName{});

// Leaves the message, the PC/SC code, the exit code, the retries and the start time at their
// defaults. The JSON tests rely on that: they expect null, null, 0 and 0 for the first four.
ReadResult FullRecord() {
    ReadResult record;
    record.reader = "Reader B";
    record.atr = std::vector<uint8_t>{0x3B, 0x02, 0x14, 0x50};
    record.protocol = CIO_PROTOCOL_T0;
    record.serialNumber = "123456789A";
    record.text = "ABC";
    record.chipSerial = "11223344556677";
    record.outcome = ReadOutcome::kRead;
    return record;
}

TEST(ReadResultJson, FieldsInTheirOrderOnOneLine) {
    // Compares the raw text and does not parse it, because parsing would hide a changed key order,
    // added spaces or a lost final newline.
    EXPECT_EQ(ReadResultJson(FullRecord()),
              R"({"schema_version":"1.3","station":null,"id":null,"reader":"Reader B",)"
              R"("atr":"3B021450","protocol":"T=0",)"
              R"("serial_number":"123456789A","text":"ABC","chip_serial":"11223344556677",)"
              R"("outcome":"read","message":null,"pcsc_error":null,"exit_code":0,)"
              R"("retryable":false,"retries":0})"
              "\n");
}

TEST(ReadResultJson, NothingKnownIsNull) {
    // A default result already counts as failed, though its exit code is 0. Fields that were not
    // set come out as null, not as empty strings.
    EXPECT_EQ(ReadResultJson(ReadResult{}),
              R"({"schema_version":"1.3","station":null,"id":null,"reader":null,"atr":null,)"
              R"("protocol":null,)"
              R"("serial_number":null,"text":null,"chip_serial":null,"outcome":"failed",)"
              R"("message":null,"pcsc_error":null,"exit_code":0,"retryable":false,"retries":0})"
              "\n");
}

// The milliseconds hold both seconds and fraction: 30123 ms is 30.123 s, so the time prints as
// 10:20:30.123.
const std::chrono::system_clock::time_point kBegan =
    std::chrono::sys_days{std::chrono::year{2027} / std::chrono::January / 3} +
    std::chrono::hours{10} + std::chrono::minutes{20} + std::chrono::milliseconds{30123};

// A read of a watch: its place right after the version, which grows by its minor number, and
// when it began; then the station and the id; the rest as a one-shot read's line has it.
TEST(ReadResultJson, AReadOfAWatchCarriesItsPlace) {
    ReadResult record = FullRecord();
    record.began = kBegan;
    record.retries = 2;
    // The braces give the place in the watch: sequence 7, the station and the id. The station
    // holds quotes to show that it is escaped as well. The fourth value, the sequence of the first
    // read of the same card, is left out, hence duplicate false and first_sequence null.
    EXPECT_EQ(ReadResultJson(record, {7, "desk \"1\"", "0b5e6f1a-3c2d-4e8f-a9b0-c1d2e3f4a5b6"}),
              R"({"schema_version":"1.4","sequence":7,"time":"2027-01-03T10:20:30.123Z",)"
              R"("station":"desk \"1\"","id":"0b5e6f1a-3c2d-4e8f-a9b0-c1d2e3f4a5b6",)"
              R"("reader":"Reader B","atr":"3B021450","protocol":"T=0",)"
              R"("serial_number":"123456789A","text":"ABC","chip_serial":"11223344556677",)"
              R"("outcome":"read","message":null,"pcsc_error":null,"exit_code":0,)"
              R"("retryable":false,"retries":2,"duplicate":false,"first_sequence":null})"
              "\n");
    // Its card read before in the watch, first as read 3.
    const nlohmann::ordered_json again = ReadResultObject(record, {8, "desk", std::nullopt, 3});
    // Here the fourth value is 3, and its presence alone is what turns duplicate to true.
    EXPECT_EQ(again["duplicate"], true);
    EXPECT_EQ(again["first_sequence"], 3);
    // A one-shot read's line says nothing of when it began.
    record.retries = 0;
    // The record still has its start time while FullRecord has none, so equal lines prove that the
    // time is left out. The retries had to go back to 0 first, since they are printed in both
    // kinds of line.
    EXPECT_EQ(ReadResultJson(record), ReadResultJson(FullRecord()));
}

// The lines a read gives on standard output, from its result alone.
struct LinesCase {
    const char* name;
    ReadResult result;
    std::string lines;
};

void PrintTo(const LinesCase& param, std::ostream* out) {
    *out << param.name;
}

class ResultLinesTest : public ::testing::TestWithParam<LinesCase> {};

TEST_P(ResultLinesTest, AreTheScriptsLinesForTheResult) {
    EXPECT_EQ(ResultLines(GetParam().result), GetParam().lines);
}

// Takes the result by value, so the caller's record stays as it was. The message and the failure
// text are not filled in, which shows that the printed lines come from the outcome and the
// numbers.
ReadResult WithOutcome(ReadResult result, ReadOutcome outcome, int exitCode = 2) {
    result.outcome = outcome;
    result.exitCode = exitCode;
    return result;
}

ReadResult ChipOnly() {
    ReadResult result;
    result.chipSerial = "11223344556677";
    return result;
}

// The text is given as the card's raw Windows-1251 bytes, not as UTF-8.
ReadResult WithText(std::string text) {
    ReadResult result = FullRecord();
    result.text = std::move(text);
    return result;
}

// In ControlBytesShowAsMarks each control byte becomes one question mark: ESC gives one, CR and LF
// two, and tab, 0x7F and 0x1F three. The space, the tilde and 0xC0 pass through, so these lines
// keep the card's encoding and, unlike the JSON, are not decoded here. A failure with no numbers
// read gives no line at all.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ResultLinesTest,
    ::testing::Values(
        LinesCase{"Read", FullRecord(), "\nSerial Number: 123456789A\nNUVAR: ABC.11223344556677\n"},
        // The numbers were read and printed; what failed after them changes no line.
        LinesCase{"ReadThenFailed", WithOutcome(FullRecord(), ReadOutcome::kFailed, 1),
                  "\nSerial Number: 123456789A\nNUVAR: ABC.11223344556677\n"},
        LinesCase{"ControlBytesShowAsMarks", WithText("A\x1b[2J\r\nSN:\t\x7f\x1f ~\xc0"),
                  "\nSerial Number: 123456789A\nNUVAR: A?[2J??SN:??? ~\xc0.11223344556677\n"},
        LinesCase{"EmptyRecord", WithText("-"),
                  "\nSerial Number: 123456789A\nNUVAR: -.11223344556677\n"},
        LinesCase{"NoSerialNumber", WithOutcome(ChipOnly(), ReadOutcome::kNoSerialNumber),
                  "Warning! No Serial Number info!\nMCU SN:11223344556677\n"},
        LinesCase{"WrongCard", WithOutcome(ReadResult{}, ReadOutcome::kWrongCard),
                  "Error! Wrong card inserted!\n"},
        LinesCase{"CannotOpenReader", WithOutcome(ReadResult{}, ReadOutcome::kCannotOpenReader),
                  "Error! Can not open reader!\n"},
        LinesCase{"FailedBeforeTheCard", WithOutcome(ReadResult{}, ReadOutcome::kFailed, 1), ""}),
    support::CaseName{});

// The result frame carries every field byte for byte, also texts that are no UTF-8 and bytes a
// terminal would act on, and the times to the nanosecond.
TEST(ResultFrame, GivesTheResultBackWhole) {
    ReadResult failed;
    // The explicit length keeps the NUL in the middle, where a plain literal would stop after 8
    // bytes. The 14 also takes in the literal's own terminator, so the name ends in a NUL too.
    failed.reader = std::string("Reader \xff\x00 two", 14);
    failed.outcome = ReadOutcome::kNoSerialNumber;
    failed.chipSerial = "11223344556677";
    failed.pcscError = 0x80100069u;
    failed.message = "Warning! No Serial Number info!";
    failed.failure = "cannot read the serial number of the card in reader \"Reader \xff\"";
    failed.exitCode = 2;
    failed.abnormalEnd = AbnormalEnd::kTimeLimit;
    failed.retries = 3;
    failed.cardLeft = true;
    // One nanosecond past the millisecond: a frame that stored times more coarsely would lose it
    // and fail the comparison below.
    failed.began = kBegan + std::chrono::nanoseconds(1);
    failed.ended = kBegan + std::chrono::seconds(2) + std::chrono::nanoseconds(999);
    ReadResult read = FullRecord();
    // Nine written bytes and the terminator make 10. Among them are 0xC0 and 0x98, which are not
    // valid UTF-8 here, so the frame has to carry the text as bytes and not as a checked string.
    read.text = std::string("\"\\\n\x01\x1b\xc0\x98\x00z", 10);
    // Set but empty, beside the four bytes of FullRecord and the ATR that the default result never
    // sets.
    read.atr = std::vector<uint8_t>{};
    for (const ReadResult& result : {FullRecord(), read, failed, ReadResult{}}) {
        const std::optional<ReadResult> back = ReadResultOfFrame(ResultFrameText(result));
        // The assertion leaves the test when nothing came back, so the dereference below is not
        // reached on an empty optional.
        ASSERT_TRUE(back.has_value()) << ReadResultJson(result);
        EXPECT_EQ(*back, result) << ReadResultJson(result);
    }
}

TEST(ResultFrame, RefusesWhatIsNoResult) {
    // Each altered frame starts from this good one and differs in one field, so a refusal can be
    // traced to that field.
    const std::string whole = ResultFrameText(FullRecord());
    nlohmann::json unknownOutcome = nlohmann::json::from_cbor(whole);
    unknownOutcome["outcome"] = "eaten";
    nlohmann::json textAsNumber = nlohmann::json::from_cbor(whole);
    textAsNumber["reader"] = 5;
    nlohmann::json noExitCode = nlohmann::json::from_cbor(whole);
    noExitCode.erase("exit_code");
    nlohmann::json unknownEnd = nlohmann::json::from_cbor(whole);
    unknownEnd["abnormal_end"] = 99;
    // Encodes the altered object as CBOR again and copies it into a string, the form in which the
    // frame reader takes its input.
    const auto bytes = [](const nlohmann::json& json) {
        const std::vector<uint8_t> cbor = nlohmann::json::to_cbor(json);
        return std::string(cbor.begin(), cbor.end());
    };
    // A frame must fill its text exactly: one byte short is refused and so is one byte too many.
    // Well-formed CBOR is not enough either, as the array, the wrong type, the missing key and the
    // unknown values show.
    for (const std::string& text :
         {std::string(), std::string("no frame"), whole.substr(0, whole.size() - 1), whole + "x",
          bytes(nlohmann::json::array({1, 2})), bytes(unknownOutcome), bytes(textAsNumber),
          bytes(noExitCode), bytes(unknownEnd)}) {
        // On failure the input is shown in hex, since most of these texts are binary.
        EXPECT_EQ(ReadResultOfFrame(text), std::nullopt)
            << support::ToHex(support::Bytes(text.begin(), text.end()));
    }
}

struct UtcCase {
    const char* name;
    std::chrono::system_clock::time_point time;
    std::string text;
};

void PrintTo(const UtcCase& param, std::ostream* out) {
    *out << param.name;
}

class UtcTimeTest : public ::testing::TestWithParam<UtcCase> {};

TEST_P(UtcTimeTest, IsIso8601WithMilliseconds) {
    EXPECT_EQ(UtcTimeText(GetParam().time), GetParam().text);
}

using std::chrono::sys_days;
using std::chrono::year;
using namespace std::chrono_literals;

// In MicrosecondsCut, 999999 us is 999.999 ms and gives .999; rounding would move it to the first
// second of 2028. BeforeTheEpoch lies 500 ms before zero, so the seconds must be rounded down and
// not towards zero: the second is 23:59:59 and the fraction a positive .500.
INSTANTIATE_TEST_SUITE_P(
    Table, UtcTimeTest,
    ::testing::Values(
        UtcCase{"Epoch", std::chrono::system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
        // Below a millisecond is cut, never rounded up into the next second.
        UtcCase{"MicrosecondsCut", sys_days{year{2027} / 12 / 31} + 23h + 59min + 59s + 999999us,
                "2027-12-31T23:59:59.999Z"},
        UtcCase{"LeapDay", sys_days{year{2028} / 2 / 29} + 1ms, "2028-02-29T00:00:00.001Z"},
        UtcCase{"BeforeTheEpoch", sys_days{year{1969} / 12 / 31} + 23h + 59min + 59s + 500ms,
                "1969-12-31T23:59:59.500Z"}),
    support::CaseName{});

// Whatever the card's text holds, the line stays one line of valid JSON that gives the text
// back decoded.
TEST(ReadResultJson, HostileTextIsEscapedAndDecoded) {
    ReadResult record = FullRecord();
    record.text = "\"\\\n\r\t\x01\x1b[31m\x7f/\xc0\xff\x98";
    const std::string line = ReadResultJson(record);
    // The first newline found must be the last character, which rules out a raw newline from the
    // card's text inside the line.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    // Checks the spelling of the escapes, which parsing would hide: short forms for newline,
    // return and tab, four hex digits for the other control bytes.
    EXPECT_NE(line.find(R"("text":"\"\\\n\r\t\u0001\u001b[31m)"), std::string::npos) << line;
    const nlohmann::json json = nlohmann::json::parse(line);
    // The last three bytes are decoded from Windows-1251: 0xC0 to А, 0xFF to я, and the unassigned
    // 0x98 to U+FFFD.
    EXPECT_EQ(json["text"].get<std::string>(),
              "\"\\\n\r\t\x01\x1b[31m\x7f/\xD0\x90\xD1\x8F\xEF\xBF\xBD");
}

TEST(ReadResultJson, ReaderNameThatIsNotUtf8StaysValid) {
    ReadResult record;
    record.reader = "Reader \xff";
    const nlohmann::json json = nlohmann::json::parse(ReadResultJson(record));
    // The reader's name is treated as UTF-8, unlike the card's text: 0xFF becomes U+FFFD here,
    // where the Windows-1251 decoder would give я.
    EXPECT_EQ(json["reader"].get<std::string>(), "Reader \xEF\xBF\xBD");
}

struct FailureCase {
    const char* name;
    ReadOutcome outcome;
    std::string failure;
    // Empty when no PC/SC code belongs to the failure; the JSON then has null and the reason ends
    // without a code.
    std::optional<uint32_t> pcscError;
    std::string json;  // the record's pcsc_error
    std::string text;
};

void PrintTo(const FailureCase& param, std::ostream* out) {
    *out << param.name;
}

class FailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureTest, JsonAndReasonNameTheCode) {
    ReadResult record;
    record.outcome = GetParam().outcome;
    record.failure = GetParam().failure;
    record.pcscError = GetParam().pcscError;
    record.exitCode = 2;
    const nlohmann::json json = nlohmann::json::parse(ReadResultJson(record));
    // Dumping the parsed value gives compact text with sorted keys, so code stands before name
    // whatever their order in the line.
    EXPECT_EQ(json["pcsc_error"].dump(), GetParam().json);
    EXPECT_EQ(FailureText(record), GetParam().text);
}

// The reason is the failure text, a colon, then the code's name, number and description. A code
// without a known name keeps its number, with null as the name in the JSON. An empty failure text
// with no code falls back to a fixed sentence, so the reason is not blank.
INSTANTIATE_TEST_SUITE_P(
    Failures, FailureTest,
    ::testing::Values(FailureCase{"UnknownReader", ReadOutcome::kCannotOpenReader,
                                  "cannot open reader \"No Such Reader\"", 0x80100009u,
                                  R"({"code":"0x80100009","name":"SCARD_E_UNKNOWN_READER"})",
                                  "cannot open reader \"No Such Reader\": "
                                  "SCARD_E_UNKNOWN_READER (0x80100009) Unknown reader specified"},
                      FailureCase{"CodeNotInTheTable", ReadOutcome::kWrongCard,
                                  "cannot read the chip", 0x80100040u,
                                  R"({"code":"0x80100040","name":null})",
                                  "cannot read the chip: 0x80100040 unknown PC/SC code"},
                      FailureCase{"NoCode", ReadOutcome::kFailed, "no readers found", std::nullopt,
                                  "null", "no readers found"},
                      FailureCase{"NothingSaid", ReadOutcome::kFailed, "", std::nullopt, "null",
                                  "the run failed"}),
    support::CaseName{});

}  // namespace
