// The record as CSV rows: read back by Python's csv module, as a spreadsheet or a script takes
// them, with texts that would break a careless writer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cardio/cardio.h"
#include "output/csv.hpp"
#include "output/read_result.hpp"
#include "tests/support/cases.hpp"
#include "tests/support/child.hpp"
#include "tests/support/scratch.hpp"

namespace {

using Json = nlohmann::ordered_json;

constexpr int kPythonMs = 20000;

// Reads the file as RFC 4180 with Python's own csv module, UTF-8 strictly, and prints the rows
// as one JSON array; fails on a row whose field count differs from the header's.
constexpr char kReader[] = R"(import csv, json, sys
with open(sys.argv[1], newline='', encoding='utf-8', errors='strict') as f:
    rows = list(csv.reader(f, strict=True))
assert all(len(row) == len(rows[0]) for row in rows), rows
print(json.dumps(rows))
)";

ReadResult Record(std::string text) {
    ReadResult record;
    record.reader = "Virtual PCD 00 00";
    record.atr = std::vector<uint8_t>{0x3B, 0x02, 0x14, 0x50};
    record.protocol = CIO_PROTOCOL_T1;
    record.serialNumber = "0471220935";
    record.text = std::move(text);
    record.chipSerial = "04A13C5E77108B";
    record.outcome = ReadOutcome::kRead;
    return record;
}

// The rows of the file as Python's csv module reads them.
Json ReadBack(const support::ScratchDirectory& directory, const std::string& csv) {
    directory.Write("reads.csv", csv);
    directory.Write("read.py", kReader);
    const support::ProgramRun run = support::RunToEnd(
        {{"/usr/bin/python3", directory.File("read.py"), directory.File("reads.csv")},
         directory.path(),
         directory.File("python.err"),
         {}},
        kPythonMs);
    EXPECT_EQ(run.exitCode, 0) << support::ReadFile(directory.File("python.err")).value_or("");
    return Json::parse(run.output, nullptr, false);
}

// The header names the JSON object's fields in its order, the PC/SC error in two columns; a
// watch's record has its place after the schema.
TEST(Csv, ColumnsAreTheJsonFieldsInTheirOrder) {
    ReadResult oneShot = Record("ABC");
    EXPECT_EQ(CsvColumns(ReadResultObject(oneShot)),
              (std::vector<std::string>{"schema_version", "station", "id", "reader", "atr",
                                        "protocol", "serial_number", "text", "chip_serial",
                                        "outcome", "message", "pcsc_error_code", "pcsc_error_name",
                                        "exit_code", "retryable", "retries"}));
    const std::vector<std::string> columns = CsvColumns(ReadResultObject(oneShot, {.sequence = 3}));
    ASSERT_GE(columns.size(), 5U);
    EXPECT_EQ(columns[1], "sequence");
    EXPECT_EQ(columns[2], "time");
    EXPECT_EQ(columns[3], "station");
    EXPECT_EQ(columns[4], "id");
    EXPECT_EQ(CsvHeader(CsvColumns(ReadResultObject(oneShot))),
              "schema_version,station,id,reader,atr,protocol,serial_number,text,chip_serial,"
              "outcome,message,pcsc_error_code,pcsc_error_name,exit_code,retryable,retries\r\n");
}

// Every value as the JSON record has it, a failure's null fields empty, the whole file as
// Python reads it; each row ends in CR LF.
TEST(Csv, RowsReadBackAsTheJsonRecordHasThem) {
    support::ScratchDirectory directory;
    ReadResult read = Record("NV-DEMO");
    ReadResult failed;
    failed.reader = "Virtual PCD 00 01";
    failed.outcome = ReadOutcome::kCannotOpenReader;
    failed.message = "Error! Can not open reader!";
    failed.pcscError = 0x80100069;  // SCARD_W_REMOVED_CARD
    failed.exitCode = 2;
    const RecordPlace first{1, "desk-1", "5f0c2a4e-8d3b-4b7a-9c1e-2f6d8a0b4c3e"};
    // A second read of the first card: its record says when that card was first read.
    const RecordPlace second{2, "desk-1", std::nullopt, 1};
    const std::vector<std::string> columns = CsvColumns(ReadResultObject(read, first));
    const std::string csv = CsvHeader(columns) + CsvRow(ReadResultObject(read, first), columns) +
                            CsvRow(ReadResultObject(failed, second), columns);
    const Json rows = ReadBack(directory, csv);
    ASSERT_TRUE(rows.is_array());
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows[1], Json::parse(R"(["1.4","1","1970-01-01T00:00:00.000Z","desk-1",
        "5f0c2a4e-8d3b-4b7a-9c1e-2f6d8a0b4c3e","Virtual PCD 00 00",
        "3B021450","T=1","0471220935","NV-DEMO","04A13C5E77108B","read","","","","0",
        "false","0","false",""])"));
    EXPECT_EQ(rows[2], Json::parse(R"(["1.4","2","1970-01-01T00:00:00.000Z","desk-1","",
        "Virtual PCD 00 01","","","","","","card_removed","Error! Can not open reader!",
        "0x80100069","SCARD_W_REMOVED_CARD","2","true","0","true","1"])"));
    EXPECT_EQ(csv.find('\n'), csv.find("\r\n") + 1);
    EXPECT_EQ(csv.substr(csv.size() - 2), "\r\n");
}

struct TextCase {
    const char* name;
    std::string text;  // record 08's text, Windows-1251
    std::string cell;  // what the spreadsheet's cell holds, UTF-8
};

void PrintTo(const TextCase& row, std::ostream* out) {
    *out << row.name;
}

class CsvTextTest : public ::testing::TestWithParam<TextCase> {};

// A card's text arrives in its cell as it is, whatever it holds; one that a spreadsheet would
// run as a formula is marked as text.
TEST_P(CsvTextTest, ArrivesInItsCellWhole) {
    support::ScratchDirectory directory;
    ReadResult record = Record(GetParam().text);
    record.reader = "Reader, \"quoted\"";
    const std::vector<std::string> columns = CsvColumns(ReadResultObject(record));
    const Json rows =
        ReadBack(directory, CsvHeader(columns) + CsvRow(ReadResultObject(record), columns) +
                                CsvRow(ReadResultObject(record), columns));
    ASSERT_TRUE(rows.is_array());
    ASSERT_EQ(rows.size(), 3U);
    for (size_t row = 1; row < rows.size(); ++row) {
        EXPECT_EQ(rows[row][7], GetParam().cell);
        EXPECT_EQ(rows[row][3], "Reader, \"quoted\"");
        EXPECT_EQ(rows[row][8], "04A13C5E77108B");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CsvTextTest,
    ::testing::Values(
        TextCase{"Plain", "NV-DEMO", "NV-DEMO"}, TextCase{"Comma", "a,b", "a,b"},
        TextCase{"Quotes", "say \"hi\"", "say \"hi\""},
        TextCase{"LineFeed", "one\ntwo", "one\ntwo"},
        TextCase{"CarriageReturnLineFeed", "one\r\ntwo\r", "one\r\ntwo\r"},
        TextCase{"ShellCharacters", "$(rm -rf ~); `id` 'x'", "$(rm -rf ~); `id` 'x'"},
        TextCase{"Cyrillic", "\xce\xf8\xe8\xe1\xea\xe0",
                 "\xD0\x9E\xD1\x88\xD0\xB8\xD0\xB1\xD0\xBA\xD0\xB0"},
        TextCase{"EmptyRecord", "-", "-"}, TextCase{"EmptyText", "", ""},
        TextCase{"Formula", "=HYPERLINK(\"http://x\",\"y\")", "'=HYPERLINK(\"http://x\",\"y\")"},
        TextCase{"DdeFormula", "=cmd|' /C calc'!A0", "'=cmd|' /C calc'!A0"},
        TextCase{"PlusFormula", "+1+1", "'+1+1"}, TextCase{"MinusFormula", "-2+3", "'-2+3"},
        TextCase{"AtFormula", "@SUM(A1)", "'@SUM(A1)"}, TextCase{"TabFirst", "\t=1", "'\t=1"},
        TextCase{"FormulaCharacterLaterIsText", "a=b", "a=b"}),
    support::CaseName{});

}  // namespace
