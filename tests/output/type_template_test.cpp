// The template of --type: parsed against a list of fields, accepted and refused side by side,
// and expanded with the read's record as --json writes it into the keys to type.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cardio/cardio.h"
#include "output/keyboard.hpp"
#include "output/read_result.hpp"
#include "output/type_template.hpp"
#include "tests/support/cases.hpp"

namespace {

using Json = nlohmann::ordered_json;
using Kind = TemplatePart::Kind;

// The fields of a watch's record: every field that a read's record has today.
std::vector<std::string> RecordFields() {
    const Json json = ReadResultObject(ReadResult{}, {.sequence = 1});
    std::vector<std::string> fields;
    for (const auto& [field, value] : json.items()) {
        fields.push_back(field);
    }
    return fields;
}

TemplatePart Text(const char* text) {
    return {Kind::kText, text};
}
TemplatePart Field(const char* name) {
    return {Kind::kField, name};
}
const TemplatePart kTab{Kind::kTab, {}};
const TemplatePart kEnter{Kind::kEnter, {}};

}  // namespace

// Beside the types, in the global namespace, where GoogleTest looks for them.
static void PrintTo(const TemplatePart& part, std::ostream* out) {
    *out << "{" << static_cast<int>(part.kind) << " \"" << part.text << "\"}";
}

static void PrintTo(const TypedKey& key, std::ostream* out) {
    *out << DescribeCharacter(key.character) << "/" << static_cast<int>(key.kind);
}

namespace {

struct ParseCase {
    const char* name;
    std::string text;
    std::vector<TemplatePart> parts;  // when accepted
    std::string refusal;              // when refused
};

void PrintTo(const ParseCase& param, std::ostream* out) {
    *out << param.name;
}

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, AcceptsItsPartsOrRefusesNamingWhatAndWhere) {
    const TemplateParse parse = ParseTypeTemplate(GetParam().text, RecordFields());
    if (GetParam().refusal.empty()) {
        ASSERT_TRUE(parse.parsed) << parse.refusal;
        EXPECT_EQ(parse.parsed->parts, GetParam().parts);
        EXPECT_EQ(parse.refusal, "");
    } else {
        EXPECT_FALSE(parse.parsed);
        EXPECT_EQ(parse.refusal.rfind(GetParam().refusal, 0), 0U) << parse.refusal;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Templates, ParseTest,
    ::testing::Values(
        ParseCase{"Default", kDefaultTypeTemplate, {Field("serial_number"), kEnter}, ""},
        ParseCase{"TextFieldsAndKeys",
                  "SN {serial_number}{tab}{chip_serial}: {text}{enter}",
                  {Text("SN "), Field("serial_number"), kTab, Field("chip_serial"), Text(": "),
                   Field("text"), kEnter},
                  ""},
        ParseCase{"DoubledBracesAreBraces", "{{serial_number}}", {Text("{serial_number}")}, ""},
        ParseCase{"BracesAroundAField",
                  "{{{serial_number}}}",
                  {Text("{"), Field("serial_number"), Text("}")},
                  ""},
        ParseCase{"CyrillicText",
                  "\xE2\x84\x96 {serial_number}",  // № U+2116
                  {Text("\xE2\x84\x96 "), Field("serial_number")},
                  ""},
        ParseCase{"EmptyTypesNothing", "", {}, ""},
        ParseCase{"UnknownField",
                  "SN {serail_number}",
                  {},
                  "--type: unknown field {serail_number} at character 4 (the fields: "
                  "schema_version, sequence, time, station, id, reader, atr, protocol, "
                  "serial_number, text, chip_serial, outcome, message, pcsc_error, exit_code, "
                  "retryable, retries, duplicate, first_sequence; keys: {tab}, {enter})"},
        ParseCase{"NamesAreCaseSensitive",
                  "{Serial_Number}",
                  {},
                  "--type: unknown field {Serial_Number} at character 1"},
        ParseCase{"KeyNamesAreLowerCase", "{TAB}", {}, "--type: unknown field {TAB}"},
        ParseCase{"EmptyName", "{}", {}, "--type: unknown field {} at character 1"},
        ParseCase{"Unclosed",
                  "{serial_number}{enter",
                  {},
                  "--type: the { at character 16 opens a field that is not closed (write {{ "
                  "for a brace)"},
        ParseCase{"LoneClose",
                  "a}b",
                  {},
                  "--type: the } at character 2 closes no field (write }} for a brace)"},
        ParseCase{"ClosedTwiceAfterField", "{text}}", {}, "--type: the } at character 7"},
        // Positions count characters, not bytes.
        ParseCase{"PositionInCharacters", "\xD0\x96\xD0\x96}", {}, "--type: the } at character 3"},
        ParseCase{"ControlCharacter",
                  "{serial_number}\t",
                  {},
                  "--type: character 16 is a control character (U+0009): write {tab} or "
                  "{enter} for those keys"},
        ParseCase{"NewLine", "a\n", {}, "--type: character 2 is a control character (U+000A)"},
        ParseCase{"NotUtf8",
                  "SN \xFF",
                  {},
                  "--type: the template is not UTF-8 text (byte 0xFF at byte 4)"},
        ParseCase{"OverlongUtf8", "\xC0\xBD", {}, "--type: the template is not UTF-8 text"},
        ParseCase{"SurrogateInUtf8", "\xED\xA0\x80", {}, "--type: the template is not UTF-8"},
        ParseCase{"CutUtf8", "\xD0", {}, "--type: the template is not UTF-8 text (byte 0xD0"}),
    support::CaseName{});

// The fields are the caller's: a field is known as soon as the record has it.
TEST(ParseTypeTemplate, KnowsTheFieldsItIsGiven) {
    const std::string text = "{sold}:{serial_number}";
    std::vector<std::string> fields = RecordFields();
    EXPECT_FALSE(ParseTypeTemplate(text, fields).parsed);
    fields.push_back("sold");
    const TemplateParse parse = ParseTypeTemplate(text, fields);
    ASSERT_TRUE(parse.parsed) << parse.refusal;
    EXPECT_EQ(parse.parsed->parts,
              (std::vector<TemplatePart>{Field("sold"), Text(":"), Field("serial_number")}));
}

// The keys as text: tab and enter written as '\t' and '\n', which no typed character is.
TypedText Keys(std::u32string_view text) {
    TypedText keys;
    for (const char32_t c : text) {
        keys.push_back(c == U'\t'   ? TypedKey::Tab()
                       : c == U'\n' ? TypedKey::Enter()
                                    : TypedKey::Character(c));
    }
    return keys;
}

ReadResult ReadCard() {
    ReadResult record;
    record.reader = "Reader B";
    record.atr = std::vector<uint8_t>{0x3B, 0x02, 0x14, 0x50};
    record.protocol = CIO_PROTOCOL_T0;
    record.serialNumber = "123456789A";
    record.text = "\xCD\xC2-7";  // Windows-1251 for "НВ-7"
    record.chipSerial = "11223344556677";
    record.outcome = ReadOutcome::kRead;
    return record;
}

ReadResult FailedRead() {
    ReadResult record;
    record.reader = "Reader B";
    record.outcome = ReadOutcome::kCannotOpenReader;
    record.message = "Error! Can not open reader!";
    record.pcscError = 0x80100009;
    record.exitCode = 2;
    return record;
}

struct ExpandCase {
    const char* name;
    std::string text;
    ReadResult record;
    std::optional<uint32_t> sequence;  // a read of a watch
    std::u32string keys;
};

void PrintTo(const ExpandCase& param, std::ostream* out) {
    *out << param.name;
}

class ExpandTest : public ::testing::TestWithParam<ExpandCase> {};

// The record is the object that --json writes, parsed back as the caller has it.
TEST_P(ExpandTest, TypesTheRecordsFields) {
    const TemplateParse parse = ParseTypeTemplate(GetParam().text, RecordFields());
    ASSERT_TRUE(parse.parsed) << parse.refusal;
    const Json record = ReadResultObject(GetParam().record, {.sequence = GetParam().sequence});
    EXPECT_EQ(ExpandTypeTemplate(*parse.parsed, record), Keys(GetParam().keys));
}

INSTANTIATE_TEST_SUITE_P(
    Records, ExpandTest,
    ::testing::Values(
        ExpandCase{"Default", kDefaultTypeTemplate, ReadCard(), {}, U"123456789A\n"},
        ExpandCase{"TextDecodedFromWindows1251",
                   "{text}{tab}{chip_serial}",
                   ReadCard(),
                   {},
                   U"\u041D\u0412-7\t11223344556677"},
        ExpandCase{
            "NullFieldTypesNothing", "[{message}]{serial_number}", ReadCard(), {}, U"[]123456789A"},
        ExpandCase{"AbsentFieldTypesNothing", "[{sequence}]", ReadCard(), {}, U"[]"},
        ExpandCase{"NumberTypesItsDigits", "{sequence}/{exit_code}", FailedRead(), 17, U"17/2"},
        ExpandCase{"PcscErrorTypesItsCode", "{pcsc_error}", FailedRead(), {}, U"0x80100009"},
        ExpandCase{"StringsAsTheyAre", "{outcome} {time}", ReadCard(), 17,
                   U"read 1970-01-01T00:00:00.000Z"},
        ExpandCase{
            "BracesAndTextAround", "{{{reader}}} \u2116", ReadCard(), {}, U"{Reader B} \u2116"},
        ExpandCase{"BeyondTheBasicPlane",
                   "\xF0\x9F\x98\x80{atr}",
                   ReadCard(),
                   {},
                   U"\U0001F600"
                   U"3B021450"}),
    support::CaseName{});

// A card's text is outside input: its control characters are not typed, so that no card can
// press enter or tab in the window that has the focus; only the template makes those keys.
TEST(ExpandTypeTemplate, ControlCharactersOfAFieldAreNotTyped) {
    const TemplateParse parse = ParseTypeTemplate("{text}{enter}", RecordFields());
    ASSERT_TRUE(parse.parsed);
    ReadResult record = ReadCard();
    record.text = std::string("A\rB\n\tC\x1b[1m\x7f", 11);
    EXPECT_EQ(ExpandTypeTemplate(*parse.parsed, ReadResultObject(record)), Keys(U"ABC[1m\n"));
}

// Fields of later records: booleans as JSON writes them, a field's text that is not UTF-8
// with U+FFFD for each stray byte.
TEST(ExpandTypeTemplate, OtherValuesOfARecord) {
    const std::vector<std::string> fields = {"duplicate", "retryable", "reader", "ids"};
    const TemplateParse parse = ParseTypeTemplate("{duplicate},{retryable},{reader},{ids}", fields);
    ASSERT_TRUE(parse.parsed) << parse.refusal;
    Json record;
    record["duplicate"] = true;
    record["retryable"] = false;
    record["reader"] = "R\xFF\xD0";
    record["ids"] = Json::array({1, "a"});
    EXPECT_EQ(ExpandTypeTemplate(*parse.parsed, record),
              Keys(U"true,false,R\uFFFD\uFFFD,[1,\"a\"]"));
    EXPECT_EQ(ExpandTypeTemplate(*parse.parsed, Json()), Keys(U",,,"));
}

TEST(TemplateOwnKeys, AreTheTextAndKeysWithoutTheFields) {
    const TemplateParse parse =
        ParseTypeTemplate("\xD0\x96{serial_number}{tab}-{text}{enter}", RecordFields());
    ASSERT_TRUE(parse.parsed);
    EXPECT_EQ(TemplateOwnKeys(*parse.parsed), Keys(U"\u0416\t-\n"));
}

// A keyboard that types ASCII only, to show how the check says what it cannot type.
class AsciiKeyboard final : public Keyboard {
  public:
    std::string Name() const override { return "ascii"; }
    std::string CannotType(char32_t c) const override {
        return c < 0x80 ? "" : "it knows ASCII only";
    }
    std::string Type(const TypedText&) override { return {}; }
};

TEST(CannotTypeText, NamesTheFirstCharacterItCannotType) {
    const AsciiKeyboard keyboard;
    EXPECT_EQ(CannotTypeText(keyboard, Keys(U"ab\t1\n")), "");
    EXPECT_EQ(CannotTypeText(keyboard, Keys(U"a\u0436\u00E9")),
              "ascii cannot type U+0436: it knows ASCII only");
    EXPECT_EQ(DescribeCharacter(U'a'), "'a' (U+0061)");
    EXPECT_EQ(DescribeCharacter(U'\U0001F600'), "U+1F600");
}

}  // namespace
