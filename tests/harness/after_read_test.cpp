// What follows a read that has ended: its JSON line, its reason, its typing with --type, and how
// it counts for the exit code; for a read in a process of its own also its output with its lines
// at their place; with standard output working or lost; its record in the spool before anything
// else tells of it, as CSV rows, and to the hook of --exec, which the end of the run waits for
// within its bound. Each case runs in a child whose standard output and error are files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness/after_read.hpp"
#include "harness/harness.hpp"
#include "harness/typing.hpp"
#include "output/keyboard.hpp"
#include "output/type_template.hpp"
#include "tests/support/cases.hpp"
#include "tests/support/child.hpp"
#include "tests/support/scratch.hpp"

namespace {

constexpr char kReader[] = "Virtual PCD 00 00";
const std::string kLines = "\nSerial Number: 123456789A\nNUVAR: ABC.11223344556677\n";

ReadResult Read() {
    ReadResult result;
    result.reader = kReader;
    result.outcome = ReadOutcome::kRead;
    result.serialNumber = "123456789A";
    result.text = "ABC";
    result.chipSerial = "11223344556677";
    return result;
}

ReadResult WrongCard() {
    ReadResult result;
    result.reader = kReader;
    result.outcome = ReadOutcome::kWrongCard;
    result.message = "Error! Wrong card inserted!";
    result.failure = "cannot read the chip of the card in reader \"Virtual PCD 00 00\"";
    result.exitCode = kExitScriptFailed;
    return result;
}

// The settings of a station named for the test.
RunSettings Desk() {
    RunSettings settings;
    settings.station = "desk-1";
    return settings;
}

// Ids that a test can foresee: "id-1", "id-2", ...
ReadIdSource CountingIds() {
    auto taken = std::make_shared<int>(0);
    return [taken]() -> std::optional<std::string> { return "id-" + std::to_string(++*taken); };
}

struct Written {
    std::string out;
    std::string err;
    std::string counted;  // the exit codes as counted, or why not
};

// Runs `takes` in a child with standard output on `device` (a file when null) and standard
// error on a file, or both on one file when `together`.
Written InChild(const char* device, const std::function<std::string()>& takes,
                bool together = false) {
    support::ScratchDirectory dir;
    const std::string out = device != nullptr ? device : dir.File("stdout");
    const std::string err = dir.File("stderr");
    Written written;
    written.counted = support::RunInChild("", [&]() -> std::string {
        if (std::freopen(out.c_str(), "w", stdout) == nullptr ||
            (together ? dup2(STDOUT_FILENO, STDERR_FILENO) < 0
                      : std::freopen(err.c_str(), "w", stderr) == nullptr)) {
            return "no redirection";
        }
        const std::string counted = takes();
        std::fflush(stderr);
        return counted;
    });
    written.out = device != nullptr ? "" : support::ReadFile(out).value_or("");
    written.err = together ? "" : support::ReadFile(err).value_or("");
    return written;
}

struct TakeCase {
    const char* name;
    bool json;
    bool watch;
    ReadResult result;
    const char* device;  // standard output; null: a file
    std::string out;     // with a file
    std::string err;
    int counted;
};

void PrintTo(const TakeCase& c, std::ostream* out) {
    *out << c.name;
}

class AfterReadTest : public ::testing::TestWithParam<TakeCase> {};

TEST_P(AfterReadTest, WritesTheReadAndCountsIt) {
    const TakeCase& c = GetParam();
    RunSettings settings = Desk();
    settings.json = c.json;
    settings.watch = c.watch;
    const Written written = InChild(c.device, [&] {
        AfterReads after(settings, CountingIds());
        const int counted = after.Take(c.result);
        return std::to_string(counted) + " " + std::to_string(after.HighestExitCode());
    });
    EXPECT_EQ(written.counted, std::to_string(c.counted) + " " + std::to_string(c.counted));
    EXPECT_EQ(written.out, c.out);
    EXPECT_EQ(written.err, c.err);
}

const std::string kWrongCardReason =
    "nuvar-read-num: cannot read the chip of the card in reader \"Virtual PCD 00 00\"\n";
const std::string kOutputLostLine = "nuvar-read-num: cannot write to standard output\n";
const std::string kReadFields =
    R"("reader":"Virtual PCD 00 00","atr":null,"protocol":null,"serial_number":"123456789A",)"
    R"("text":"ABC","chip_serial":"11223344556677","outcome":"read","message":null,)"
    R"("pcsc_error":null,"exit_code":0,"retryable":false,"retries":0)";
// A read's fields after its place: a one-shot run's, and a watch's, whose card was not read
// before.
const std::string kReadJson = kReadFields + "}\n";
const std::string kWatchReadJson =
    kReadFields + R"(,"duplicate":false,"first_sequence":null})" + "\n";

const TakeCase kTakeCases[] = {
    // The read's lines are its script's, written already.
    {"LinesAreTheReadsOwn", false, true, Read(), nullptr, "", "", 0},
    {"ReasonOfAFailedRead", false, false, WrongCard(), nullptr, "", kWrongCardReason,
     kExitScriptFailed},
    {"JsonOfAOneShotRead", true, false, Read(), nullptr,
     R"({"schema_version":"1.3","station":"desk-1","id":"id-1",)" + kReadJson, "", 0},
    {"JsonOfAReadOfAWatch", true, true, Read(), nullptr,
     R"({"schema_version":"1.4","sequence":1,"time":"1970-01-01T00:00:00.000Z",)"
     R"("station":"desk-1","id":"id-1",)" +
         kWatchReadJson,
     "", 0},
    // As a one-shot run whose record cannot be written: a failure outside the script.
    {"JsonLost", true, false, Read(), "/dev/full", "", kOutputLostLine, kExitFailure},
    // In a watch the lost output is said once, whatever the read's own reason.
    {"JsonOfAFailedReadLost", true, true, WrongCard(), "/dev/full", "",
     std::string("nuvar-read-num: ") + kOutputLostForGood + "\n", kExitFailure},
};

INSTANTIATE_TEST_SUITE_P(Reads, AfterReadTest, ::testing::ValuesIn(kTakeCases),
                         support::CaseName{});

// The reads of a watch are numbered in the order they are taken, whichever began first; the
// watch's exit code is the highest of theirs.
TEST(AfterReads, NumbersTheReadsInTheOrderTakenAndKeepsTheHighestCode) {
    RunSettings settings = Desk();
    settings.json = true;
    settings.watch = true;
    const Written written = InChild(nullptr, [&] {
        AfterReads after(settings, CountingIds());
        ReadResult later = Read();
        later.began += std::chrono::seconds(2);
        std::string counted;
        for (const ReadResult& result : {later, WrongCard(), Read()}) {
            counted += std::to_string(after.Take(result)) + " ";
        }
        return counted + std::to_string(after.HighestExitCode());
    });
    EXPECT_EQ(written.counted, "0 2 0 2");
    std::vector<std::string> places;
    for (size_t at = written.out.find(R"("sequence":)"); at != std::string::npos;
         at = written.out.find(R"("sequence":)", at + 1)) {
        places.push_back(written.out.substr(at, written.out.find(',', at) - at));
    }
    EXPECT_EQ(places,
              (std::vector<std::string>{R"("sequence":1)", R"("sequence":2)", R"("sequence":3)"}));
    EXPECT_NE(written.out.find(R"("sequence":1,"time":"1970-01-01T00:00:02.000Z")"),
              std::string::npos)
        << written.out;
}

struct EndedCase {
    const char* name;
    bool json;
    std::optional<int> exitCode;
    std::optional<ReadResult> result;
    std::string failure;
    std::string written;  // standard output and error, one file
    int counted;
};

void PrintTo(const EndedCase& c, std::ostream* out) {
    *out << c.name;
}

class EndedReadTest : public ::testing::TestWithParam<EndedCase> {};

// A read of a process of its own: its output in its order, with its lines, made from its result,
// where its script marked their place; what it wrote to standard error itself; then what follows
// its result.
TEST_P(EndedReadTest, WritesItsOutputThenTakesItsResult) {
    const EndedCase& c = GetParam();
    RunSettings settings = Desk();
    settings.json = c.json;
    const Written written = InChild(
        nullptr,
        [&] {
            AfterReads after(settings, CountingIds());
            EndedRead read;
            read.reader = kReader;
            read.output = {{ChannelStream::kStandardError, "nuvar-read-num: before\n"},
                           {ChannelStream::kResultLines, ""},
                           {ChannelStream::kStandardError, "nuvar-read-num: after\n"}};
            read.errors = "what it wrote itself\n";
            read.exitCode = c.exitCode;
            read.result = c.result;
            read.failure = c.failure;
            if (!c.exitCode) {
                read.abnormalEnd = AbnormalEnd::kNotEndedByItself;
            }
            const int counted = after.Take(read);
            return std::to_string(counted) + " " + std::to_string(after.HighestExitCode());
        },
        true);
    EXPECT_EQ(written.counted, std::to_string(c.counted) + " " + std::to_string(c.counted));
    EXPECT_EQ(written.out, c.written);
}

const std::string kBefore = "nuvar-read-num: before\n";
const std::string kAfter = "nuvar-read-num: after\nwhat it wrote itself\n";

const EndedCase kEndedCases[] = {
    {"Read", false, 0, Read(), "", kBefore + kLines + kAfter, 0},
    {"Failed", false, 2, WrongCard(), "",
     kBefore + "Error! Wrong card inserted!\n" + kAfter + kWrongCardReason, 2},
    {"JsonInPlaceOfTheLines", true, 0, Read(), "",
     kBefore + kAfter + R"({"schema_version":"1.3","station":"desk-1","id":"id-1",)" + kReadJson,
     0},
    {"NotEndedByItself", false, std::nullopt, std::nullopt, "did not end by itself",
     kBefore + kAfter + "nuvar-read-num: the read of Virtual PCD 00 00 did not end by itself\n",
     kExitFailure},
    // Ended from outside: a result of its own all the same, its record with --json.
    {"NotEndedByItselfWithJson", true, std::nullopt, std::nullopt, "did not end by itself",
     kBefore + kAfter +
         R"({"schema_version":"1.3","station":"desk-1","id":"id-1",)"
         R"("reader":"Virtual PCD 00 00","atr":null,"protocol":null,)"
         R"("serial_number":null,"text":null,"chip_serial":null,"outcome":"not_started",)"
         R"("message":"the read of Virtual PCD 00 00 did not end by itself",)"
         R"("pcsc_error":null,"exit_code":1,"retryable":true,"retries":0})"
         "\nnuvar-read-num: the read of Virtual PCD 00 00 did not end by itself\n",
     kExitFailure},
    // A process that ended without a result: a record all the same, with its code.
    {"NoResult", false, 1, std::nullopt, "",
     kBefore + kAfter +
         "nuvar-read-num: the read of Virtual PCD 00 00 ended without its result (exit code 1)\n",
     kExitFailure},
    {"NoResultWithJson", true, 3, std::nullopt, "",
     kBefore + kAfter +
         R"({"schema_version":"1.3","station":"desk-1","id":"id-1",)"
         R"("reader":"Virtual PCD 00 00","atr":null,"protocol":null,)"
         R"("serial_number":null,"text":null,"chip_serial":null,"outcome":"failed",)"
         R"j("message":"the read of Virtual PCD 00 00 ended without its result (exit code 3)",)j"
         R"("pcsc_error":null,"exit_code":3,"retryable":false,"retries":0})"
         "\nnuvar-read-num: the read of Virtual PCD 00 00 ended without its result (exit code "
         "3)\n",
     3},
    // Its result says it read the card, but its process ended otherwise (a sanitizer's report).
    {"ProcessEndedHigher", false, 86, Read(), "", kBefore + kLines + kAfter, 86},
};

INSTANTIATE_TEST_SUITE_P(Reads, EndedReadTest, ::testing::ValuesIn(kEndedCases),
                         support::CaseName{});

struct LostCase {
    const char* name;
    bool json;
    ReadResult result;
    int counted;
    std::string err;
};

void PrintTo(const LostCase& c, std::ostream* out) {
    *out << c.name;
}

class LostLinesTest : public ::testing::TestWithParam<LostCase> {};

// Lines of a read in a process of its own that do not reach standard output in full fail it as
// they fail a one-shot run's script; a failed read keeps its own code and reason.
TEST_P(LostLinesTest, FailTheReadAsTheyFailAOneShotRun) {
    const LostCase& c = GetParam();
    RunSettings settings = Desk();
    settings.json = c.json;
    const Written written = InChild("/dev/full", [&] {
        AfterReads after(settings, CountingIds());
        EndedRead read;
        read.reader = kReader;
        read.output = {{ChannelStream::kResultLines, ""}};
        read.exitCode = c.result.exitCode;
        read.result = c.result;
        return std::to_string(after.Take(read));
    });
    EXPECT_EQ(written.counted, std::to_string(c.counted));
    EXPECT_EQ(written.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, LostLinesTest,
    ::testing::Values(LostCase{"Read", false, Read(), kExitScriptFailed, kOutputLostLine},
                      LostCase{"Failed", false, WrongCard(), kExitScriptFailed, kWrongCardReason},
                      LostCase{"Json", true, Read(), kExitFailure, kOutputLostLine}),
    support::CaseName{});

// A keyboard that keeps what it is given to type, as text: characters as UTF-8, "<tab>" and
// "<enter>" for the keys; and fails every typing with `failure` when it has one. `whenTyping`,
// when given, is called as each typing begins.
class RecordingKeyboard final : public Keyboard {
  public:
    RecordingKeyboard(std::string* typed, std::string failure,
                      std::function<void()> whenTyping = nullptr)
        : typed_(typed), failure_(std::move(failure)), whenTyping_(std::move(whenTyping)) {}

    std::string Name() const override { return "the test's keyboard"; }
    std::string CannotType(char32_t) const override { return {}; }
    std::string Type(const TypedText& text) override {
        if (whenTyping_) {
            whenTyping_();
        }
        for (const TypedKey& key : text) {
            switch (key.kind) {
                case TypedKey::Kind::kTab:
                    *typed_ += "<tab>";
                    break;
                case TypedKey::Kind::kEnter:
                    *typed_ += "<enter>";
                    break;
                case TypedKey::Kind::kCharacter:
                    *typed_ += key.character < 0x80
                                   ? std::string(1, static_cast<char>(key.character))
                                   : "<U+" + std::to_string(key.character) + ">";
                    break;
            }
        }
        *typed_ += "|";
        return failure_;
    }

  private:
    std::string* typed_;
    std::string failure_;
    std::function<void()> whenTyping_;
};

// The typing of a run with this template over the fields of its records.
ReadTyping TestTyping(const RunSettings& settings, const std::string& typeTemplate,
                      std::string* typed, const std::string& failure = "",
                      std::function<void()> whenTyping = nullptr) {
    TemplateParse parse = ParseTypeTemplate(typeTemplate, RecordFields(settings.watch));
    EXPECT_TRUE(parse.parsed) << parse.refusal;
    return ReadTyping{parse.parsed.value_or(TypeTemplate{}),
                      std::make_unique<RecordingKeyboard>(typed, failure, std::move(whenTyping))};
}

struct TypingCase {
    const char* name;
    bool json;
    bool watch;
    const char* typeTemplate;
    ReadResult result;
    const char* device;   // standard output; null: a file
    std::string failure;  // of the keyboard
    std::string typed;    // each typing ended by "|"
    std::string err;
    int counted;
};

void PrintTo(const TypingCase& c, std::ostream* out) {
    *out << c.name;
}

class TypingStepTest : public ::testing::TestWithParam<TypingCase> {};

// A read that succeeded is typed, its template expanded over the read's record; one that failed,
// or whose output was lost, is not; a typing that fails is said and changes nothing of the read.
TEST_P(TypingStepTest, TypesWhatSucceededAndSaysWhatFailed) {
    const TypingCase& c = GetParam();
    RunSettings settings;
    settings.json = c.json;
    settings.watch = c.watch;
    const Written written = InChild(c.device, [&] {
        std::string typed;
        AfterReads after(settings, TestTyping(settings, c.typeTemplate, &typed, c.failure));
        return std::to_string(after.Take(c.result)) + " " + typed;
    });
    EXPECT_EQ(written.counted, std::to_string(c.counted) + " " + c.typed);
    EXPECT_EQ(written.err, c.err);
    if (c.device == nullptr && c.json) {
        EXPECT_NE(written.out.find(c.watch ? kWatchReadJson : kReadJson), std::string::npos)
            << written.out;
    }
}

ReadResult CyrillicRead() {
    ReadResult result = Read();
    result.text = "\xCD\xC2-\xC4\xE5\xEC\xEE\x0A!";  // "НВ-Демо", a line feed, "!"
    return result;
}

const TypingCase kTypingCases[] = {
    {"Default", false, false, kDefaultTypeTemplate, Read(), nullptr, "", "123456789A<enter>|", "",
     0},
    // The card's text decoded from Windows-1251, its control characters left out.
    {"FieldsAndKeys", false, false, "{text}{tab}{chip_serial}{enter}", CyrillicRead(), nullptr, "",
     "<U+1053><U+1042>-<U+1044><U+1077><U+1084><U+1086>!<tab>11223344556677<enter>|", "", 0},
    {"JsonLineAndTyping", true, false, "{reader}", Read(), nullptr, "", "Virtual PCD 00 00|", "",
     0},
    {"FailedReadIsNotTyped", false, false, kDefaultTypeTemplate, WrongCard(), nullptr, "", "",
     kWrongCardReason, kExitScriptFailed},
    // Its record did not get out: the read failed after all.
    {"LostOutputIsNotTyped", true, false, kDefaultTypeTemplate, Read(), "/dev/full", "", "",
     kOutputLostLine, kExitFailure},
    {"FailedTypingIsSaid", true, true, kDefaultTypeTemplate, Read(), nullptr,
     "the connection to the X display :9 is lost", "123456789A<enter>|",
     "nuvar-read-num: --type did not type the read of Virtual PCD 00 00: the connection to the "
     "X display :9 is lost\n",
     0},
};

INSTANTIATE_TEST_SUITE_P(Reads, TypingStepTest, ::testing::ValuesIn(kTypingCases),
                         support::CaseName{});

// The reads of a watch, those of processes of their own too, are typed in the order they are
// taken, each with the sequence of its own JSON line; a failed one keeps its number untyped.
TEST(AfterReads, TypesEachReadOfAWatchWithItsSequence) {
    RunSettings settings;
    settings.json = true;
    settings.watch = true;
    const Written written = InChild(nullptr, [&] {
        std::string typed;
        AfterReads after(settings,
                         TestTyping(settings, "{sequence}:{serial_number}{enter}", &typed));
        EndedRead ended;
        ended.reader = kReader;
        ended.exitCode = 0;
        ended.result = Read();
        ended.result->serialNumber = "0000000003";
        EndedRead notEnded;
        notEnded.reader = kReader;
        notEnded.failure = "did not end by itself";
        after.Take(Read());
        after.Take(WrongCard());
        after.Take(ended);
        after.Take(notEnded);
        return typed;
    });
    EXPECT_EQ(written.counted, "1:123456789A<enter>|3:0000000003<enter>|");
    EXPECT_NE(written.out.find(R"("sequence":3,)"), std::string::npos) << written.out;
}

// ---- Beyond standard output: the spool of --append, CSV rows, the program of --exec.

const std::string kOneShotHeader =
    "schema_version,station,id,reader,atr,protocol,serial_number,text,chip_serial,outcome,"
    "message,pcsc_error_code,pcsc_error_name,exit_code,retryable,retries\r\n";
const std::string kWatchHeader =
    "schema_version,sequence,time,station,id,reader,atr,protocol,serial_number,text,chip_serial,"
    "outcome,message,pcsc_error_code,pcsc_error_name,exit_code,retryable,retries,duplicate,"
    "first_sequence\r\n";
const std::string kOneShotRow =
    "1.3,desk-1,id-1,Virtual PCD 00 00,,,123456789A,ABC,11223344556677,read,,,,0,false,0\r\n";
const std::string kWatchRows =
    "1.4,1,1970-01-01T00:00:00.000Z,desk-1,id-1,Virtual PCD 00 00,,,123456789A,ABC,"
    "11223344556677,read,,,,0,false,0,false,\r\n"
    "1.4,2,1970-01-01T00:00:00.000Z,desk-1,id-2,Virtual PCD 00 00,,,,,,wrong_card,"
    "Error! Wrong card inserted!,,,2,false,0,false,\r\n";
const std::string kOneShotJson =
    R"({"schema_version":"1.3","station":"desk-1","id":"id-1",)" + kReadJson;
const std::string kWatchJson =
    R"({"schema_version":"1.4","sequence":1,"time":"1970-01-01T00:00:00.000Z",)"
    R"("station":"desk-1","id":"id-1",)" +
    kWatchReadJson +
    R"({"schema_version":"1.4","sequence":2,"time":"1970-01-01T00:00:00.000Z",)"
    R"("station":"desk-1","id":"id-2","reader":"Virtual PCD 00 00","atr":null,"protocol":null,)"
    R"("serial_number":null,"text":null,"chip_serial":null,"outcome":"wrong_card",)"
    R"("message":"Error! Wrong card inserted!","pcsc_error":null,"exit_code":2,)"
    R"("retryable":false,"retries":0,"duplicate":false,"first_sequence":null})"
    "\n";

struct HandOnCase {
    const char* name;
    bool json;
    bool csv;
    bool watch;            // two reads, else one
    const char* oldSpool;  // what the spool of --append holds before; null: no --append
    std::string out;
    std::string spool;
};

void PrintTo(const HandOnCase& c, std::ostream* out) {
    *out << c.name;
}

class HandOnTest : public ::testing::TestWithParam<HandOnCase> {};

// Every form of the record from one object: the same fields, station and id in each; CSV rows
// under one header, which a spool that holds rows already does not get again.
TEST_P(HandOnTest, EachFormHoldsTheSameRecord) {
    const HandOnCase& c = GetParam();
    support::ScratchDirectory directory;
    RunSettings settings = Desk();
    settings.json = c.json;
    settings.csv = c.csv;
    settings.watch = c.watch;
    if (c.oldSpool != nullptr) {
        settings.append = directory.File("reads");
        if (*c.oldSpool != '\0') {
            directory.Write("reads", c.oldSpool);
        }
    }
    const Written written = InChild(nullptr, [&] {
        AfterReads after(settings, CountingIds());
        std::string refusal;
        if (!after.Open(&refusal)) {
            return refusal;
        }
        std::string counted;
        for (const ReadResult& result :
             c.watch ? std::vector{Read(), WrongCard()} : std::vector{Read()}) {
            counted += std::to_string(after.Take(result)) + " ";
        }
        after.Finish(false);
        return counted;
    });
    EXPECT_EQ(written.counted, c.watch ? "0 2 " : "0 ");
    EXPECT_EQ(written.out, c.out);
    EXPECT_EQ(support::ReadFile(directory.File("reads")).value_or("no spool"),
              c.oldSpool != nullptr ? c.spool : "no spool");
}

INSTANTIATE_TEST_SUITE_P(
    Reads, HandOnTest,
    ::testing::Values(HandOnCase{"CsvOfAOneShotRunWithItsHeader", false, true, false, nullptr,
                                 kOneShotHeader + kOneShotRow, ""},
                      HandOnCase{"CsvOfAWatchUnderOneHeader", false, true, true, nullptr,
                                 kWatchHeader + kWatchRows, ""},
                      HandOnCase{"SpoolOfJsonLines", true, false, true, "", kWatchJson, kWatchJson},
                      HandOnCase{"NewSpoolOfCsvRowsBeginsWithTheHeader", false, true, true, "",
                                 kWatchHeader + kWatchRows, kWatchHeader + kWatchRows},
                      HandOnCase{"SpoolWithRowsGetsNoSecondHeader", false, true, false, "a,b\r\n",
                                 kOneShotHeader + kOneShotRow, "a,b\r\n" + kOneShotRow},
                      // The lines wait for the spool: the read's lines come from here, the spool
                      // has the JSON line.
                      HandOnCase{"ResultLinesAfterTheSpool", false, false, false, "", kLines,
                                 kOneShotJson}),
    support::CaseName{});

// The hook's program of the tests: HOOK_PROBE_MODE and HOOK_PROBE_DIR say what it does.
void UseProbe(RunSettings& settings, const char* mode, const std::string& folder) {
    settings.exec = HOOK_PROBE;
    setenv("HOOK_PROBE_MODE", mode, 1);
    setenv("HOOK_PROBE_DIR", folder.c_str(), 1);
}

// A pipe as standard output that holds nothing more: the next write to it waits until the
// pipe's other end is read. That end, or -1.
int FullStandardOutput() {
    int ends[2];
    if (pipe(ends) != 0) {
        return -1;
    }
    fcntl(ends[1], F_SETFL, O_NONBLOCK);
    const std::string page(4096, 'x');
    while (write(ends[1], page.data(), page.size()) > 0) {
    }
    fcntl(ends[1], F_SETFL, 0);
    if (dup2(ends[1], STDOUT_FILENO) < 0) {
        return -1;
    }
    close(ends[1]);
    return ends[0];
}

// The record is on the disk before standard output is written: while the JSON line waits on a
// full pipe, the spool holds it already and the hook has not been started; then the three hold
// the same line.
TEST(HandOn, SpoolFirstThenStandardOutputThenTheHook) {
    support::ScratchDirectory directory;
    RunSettings settings = Desk();
    settings.json = true;
    settings.append = directory.File("reads.jsonl");
    const Written written = InChild(nullptr, [&]() -> std::string {
        UseProbe(settings, "record", directory.path());
        const int pipeEnd = FullStandardOutput();
        if (pipeEnd < 0) {
            return "no pipe";
        }
        std::string seen;
        std::string out;
        std::thread reader([&] {
            // Up to 10 s for the spool to have the record while the line waits.
            for (int tries = 0; tries < 1000 && support::ReadFile(*settings.append)->empty();
                 ++tries) {
                usleep(10000);
            }
            seen = "spool: " + support::ReadFile(*settings.append).value_or("") +
                   "hook: " + support::ReadFile(directory.File("stdin")).value_or("not yet") + "\n";
            char buffer[65536];
            for (ssize_t count; (count = read(pipeEnd, buffer, sizeof buffer)) > 0;) {
                out.append(buffer, static_cast<size_t>(count));
            }
        });
        AfterReads after(settings, CountingIds());
        std::string refusal;
        if (!after.Open(&refusal)) {
            return refusal;
        }
        after.Take(Read());
        after.Finish(false);
        std::fclose(stdout);
        close(STDOUT_FILENO);
        reader.join();
        return seen + "out: " + out.substr(out.find('{')) +
               "hook: " + support::ReadFile(directory.File("stdin")).value_or("none");
    });
    EXPECT_EQ(written.counted, "spool: " + kOneShotJson + "hook: not yet\nout: " + kOneShotJson +
                                   "hook: " + kOneShotJson);
}

// A spool as large as a file of the process may grow: standard output and error stay below.
constexpr rlim_t kFileLimit = 300;

void FillTheSpool(support::ScratchDirectory& directory, const std::string& name) {
    directory.Write(name, std::string(kFileLimit - 1, 'x') + "\n");
}

// Lets no file of the process grow past kFileLimit, a write beyond failing; false when it cannot.
bool LimitFileSize() {
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    const rlimit room = {kFileLimit, limit.rlim_max};
    return signal(SIGXFSZ, SIG_IGN) != SIG_ERR && setrlimit(RLIMIT_FSIZE, &room) == 0;
}

// A record that the spool cannot take is said, and the read counts as failed outside the
// script; it is told on standard output all the same.
TEST(HandOn, RecordTheSpoolCannotTakeFailsTheRead) {
    support::ScratchDirectory directory;
    RunSettings settings = Desk();
    settings.json = true;
    settings.append = directory.File("reads.jsonl");
    FillTheSpool(directory, "reads.jsonl");
    const Written written = InChild(nullptr, [&] {
        AfterReads after(settings, CountingIds());
        std::string refusal;
        if (!after.Open(&refusal)) {
            return refusal;
        }
        if (!LimitFileSize()) {
            return std::string("no limit");
        }
        return std::to_string(after.Take(Read()));
    });
    EXPECT_EQ(written.counted, std::to_string(kExitFailure));
    EXPECT_EQ(written.err, "nuvar-read-num: cannot append the read to " + *settings.append +
                               ": File too large\n");
    EXPECT_EQ(written.out, kOneShotJson);
}

// A file that cannot be a spool is refused when the run opens it, before any read.
TEST(HandOn, SpoolThatCannotBeOpenedIsRefused) {
    support::ScratchDirectory directory;
    RunSettings settings = Desk();
    settings.append = directory.File("no such folder/reads.jsonl");
    AfterReads after(settings, CountingIds());
    std::string refusal;
    EXPECT_FALSE(after.Open(&refusal));
    EXPECT_EQ(refusal, "cannot append to " + *settings.append + ": No such file or directory");
}

// A hook that fails is one line with the read's number, and changes no exit code.
TEST(HandOn, FailedHookIsSaidAndChangesNoExitCode) {
    support::ScratchDirectory directory;
    RunSettings settings = Desk();
    settings.watch = true;
    const Written written = InChild(nullptr, [&] {
        UseProbe(settings, "exit", "3");
        AfterReads after(settings, CountingIds());
        std::string refusal;
        if (!after.Open(&refusal)) {
            return refusal;
        }
        const int counted = after.Take(Read());
        after.Finish(false);
        return std::to_string(counted) + " " + std::to_string(after.HighestExitCode());
    });
    EXPECT_EQ(written.counted, "0 0");
    EXPECT_EQ(written.err, "nuvar-read-num: --exec " + std::string(HOOK_PROBE) +
                               " (read 1) exited with code 3\n");
}

// Every form of the record and the typed one are one record: when the read is typed, the spool
// holds it already, and the typed sequence, station and id are those of its JSON line, its
// line in the spool and its hook's input.
TEST(HandOn, TypesTheRecordThatTheOtherFormsHold) {
    support::ScratchDirectory directory;
    RunSettings settings = Desk();
    settings.json = true;
    settings.watch = true;
    settings.append = directory.File("reads.jsonl");
    const Written written = InChild(nullptr, [&]() -> std::string {
        UseProbe(settings, "record", directory.path());
        std::string typed;
        std::string spoolWhenTyped = "not typed";
        AfterReads after(
            settings,
            TestTyping(
                settings, "{sequence} {station} {id}{enter}", &typed, "",
                [&] { spoolWhenTyped = support::ReadFile(*settings.append).value_or("none"); }),
            CountingIds());
        std::string refusal;
        if (!after.Open(&refusal)) {
            return refusal;
        }
        after.Take(Read());
        after.Finish(false);
        return typed + "\nspool: " + spoolWhenTyped +
               "hook: " + support::ReadFile(directory.File("stdin")).value_or("none");
    });
    const std::string record = kWatchJson.substr(0, kWatchJson.find('\n') + 1);
    EXPECT_EQ(written.counted, "1 desk-1 id-1<enter>|\nspool: " + record + "hook: " + record);
    EXPECT_EQ(written.out, record);
}

// A read whose record the spool did not take failed: it is not typed.
TEST(HandOn, ReadTheSpoolCannotTakeIsNotTyped) {
    support::ScratchDirectory directory;
    RunSettings settings = Desk();
    settings.append = directory.File("reads.jsonl");
    FillTheSpool(directory, "reads.jsonl");
    const Written written = InChild(nullptr, [&] {
        std::string typed;
        AfterReads after(settings, TestTyping(settings, kDefaultTypeTemplate, &typed));
        std::string refusal;
        if (!after.Open(&refusal)) {
            return refusal;
        }
        if (!LimitFileSize()) {
            return std::string("no limit");
        }
        return std::to_string(after.Take(Read())) + " typed: " + typed;
    });
    EXPECT_EQ(written.counted, std::to_string(kExitFailure) + " typed: ");
}

struct FinishCase {
    const char* name;
    bool interrupted;       // the watch ended by Ctrl-C
    bool ctrlCWhileEnding;  // a Ctrl-C comes while the run ends
    std::chrono::seconds limit;
    std::string said;
};

void PrintTo(const FinishCase& c, std::ostream* out) {
    *out << c.name;
}

class FinishTest : public ::testing::TestWithParam<FinishCase> {};

// At the end of the run a hook that never ends is ended: at its own limit; after Ctrl-C within
// the bound of an interrupted run, far below its limit; at once when Ctrl-C comes meanwhile.
TEST_P(FinishTest, HookThatNeverEndsIsEndedAndSaid) {
    const FinishCase& c = GetParam();
    support::ScratchDirectory directory;
    RunSettings settings = Desk();
    settings.watch = true;
    settings.execTimeout = c.limit;
    const Written written = InChild(nullptr, [&] {
        UseProbe(settings, "hang", directory.path());
        AfterReads after(settings, CountingIds());
        std::string refusal;
        if (!after.Open(&refusal)) {
            return refusal;
        }
        after.Take(Read());
        std::thread interrupt;
        if (c.ctrlCWhileEnding) {
            // As the terminal sends it, to the process; this thread takes none of it.
            interrupt = std::thread([] {
                sigset_t interruptSignal;
                sigemptyset(&interruptSignal);
                sigaddset(&interruptSignal, SIGINT);
                pthread_sigmask(SIG_BLOCK, &interruptSignal, nullptr);
                usleep(300000);
                kill(getpid(), SIGINT);
            });
        }
        after.Finish(c.interrupted);
        if (interrupt.joinable()) {
            interrupt.join();
        }
        return std::string("ended");
    });
    EXPECT_EQ(written.counted, "ended");
    EXPECT_EQ(written.err,
              "nuvar-read-num: --exec " + std::string(HOOK_PROBE) + " (read 1) " + c.said + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FinishTest,
    ::testing::Values(FinishCase{"AtItsLimit", false, false, std::chrono::seconds(1),
                                 "did not end within 1 s and was ended"},
                      FinishCase{"AfterCtrlCWithinTheBound", true, false, std::chrono::seconds(60),
                                 "was ended when the run ended"},
                      FinishCase{"CtrlCWhileEnding", false, true, std::chrono::seconds(60),
                                 "was ended when the run ended"}),
    support::CaseName{});

}  // namespace

namespace {

// What a read wrote on standard error beyond its bound is said to be left out.
TEST(AfterReadsTest, SaysWhatWasLeftOutOfAReadsStandardError) {
    RunSettings settings;
    const Written written = InChild(
        nullptr,
        [&] {
            AfterReads after(settings);
            EndedRead read;
            read.reader = kReader;
            read.errors = "kept\n";
            read.errorsLeftOut = 1000;
            read.exitCode = 0;
            read.result = Read();
            return std::to_string(after.Take(read));
        },
        true);
    EXPECT_EQ(written.counted, "0");
    EXPECT_EQ(written.out,
              "kept\nnuvar-read-num: the read of Virtual PCD 00 00 wrote 1000 bytes "
              "more on standard error, left out\n");
}

}  // namespace

namespace {

// ---- A card read before in a watch, and --unique.

ReadResult ReadOf(const std::string& serial) {
    ReadResult result = Read();
    result.serialNumber = serial;
    return result;
}

struct DuplicateCase {
    const char* name;
    bool json;
    bool csv;
    bool unique;
    std::string out;    // standard output after the CSV header, if any
    std::string spool;  // the sequences in the spool, one a line
    std::string hooks;  // the sequences the hooks were run for
    std::string typed;  // what was typed
    std::string err;    // standard error
};

void PrintTo(const DuplicateCase& c, std::ostream* out) {
    *out << c.name;
}

class DuplicateTest : public ::testing::TestWithParam<DuplicateCase> {};

// The field of each line of a spool of JSON lines or CSV rows that holds the sequence.
std::string Sequences(const std::string& text) {
    static const std::regex sequence(R"((?:"sequence":|^1\.4,)(\d+))", std::regex::multiline);
    std::string sequences;
    for (std::sregex_iterator it(text.begin(), text.end(), sequence), end; it != end; ++it) {
        sequences += (*it)[1].str() + "\n";
    }
    return sequences;
}

const std::string kReadBefore = "nuvar-read-num: card 123456789A was read before (read 1)\n";

// Four reads of a watch: a card, a wrong card, the first card again and another card. The third
// is a duplicate of the first: marked everywhere it is handed on, or with --unique handed on
// nowhere and only said, taking no sequence: the numbers of the lines have no gap.
TEST_P(DuplicateTest, IsMarkedOrWithUniqueOnlySaid) {
    const DuplicateCase& c = GetParam();
    support::ScratchDirectory directory;
    RunSettings settings = Desk();
    settings.watch = true;
    settings.json = c.json;
    settings.csv = c.csv;
    settings.unique = c.unique;
    settings.append = directory.File("spool");
    settings.linesAfterRead = true;
    const Written written = InChild(nullptr, [&]() -> std::string {
        UseProbe(settings, "log", directory.path());
        std::string typed;
        AfterReads after(settings, TestTyping(settings, "{sequence}{enter}", &typed),
                         CountingIds());
        std::string refusal;
        if (!after.Open(&refusal)) {
            return refusal;
        }
        std::string counted;
        for (const ReadResult& result :
             {ReadOf("123456789A"), WrongCard(), ReadOf("123456789A"), ReadOf("123456789B")}) {
            counted += std::to_string(after.Take(result));
        }
        after.Finish(false);
        return counted + " " + typed;
    });
    EXPECT_EQ(written.counted, "0200 " + c.typed);
    const std::string header = c.csv ? written.out.substr(0, written.out.find('\n') + 1) : "";
    EXPECT_EQ(written.out.substr(header.size()), c.out);
    const std::string spool = support::ReadFile(directory.File("spool")).value_or("");
    EXPECT_EQ(Sequences(spool), c.spool) << spool;
    std::string hooks;
    const std::string log = support::ReadFile(directory.File("log")).value_or("");
    static const std::regex start(R"(Virtual PCD 00 00 (\d+) start)");
    for (std::sregex_iterator it(log.begin(), log.end(), start), end; it != end; ++it) {
        hooks += (*it)[1].str() + "\n";
    }
    EXPECT_EQ(hooks, c.hooks);
    EXPECT_EQ(written.err, c.err);
}

// The third read's record in a watch's JSON line and CSV row.
const std::string kDuplicateJsonEnd = R"("duplicate":true,"first_sequence":1})";
const std::string kDuplicateCsvEnd = ",true,1\r\n";

std::string WatchJson(int sequence, const std::string& id, const std::string& serial,
                      const std::string& end = R"("duplicate":false,"first_sequence":null})") {
    std::string line = R"({"schema_version":"1.4","sequence":)" + std::to_string(sequence);
    line += R"(,"time":"1970-01-01T00:00:00.000Z","station":"desk-1","id":")" + id;
    line += R"(","reader":"Virtual PCD 00 00","atr":null,"protocol":null,"serial_number":")";
    line += serial;
    line += R"(","text":"ABC","chip_serial":"11223344556677","outcome":"read","message":null,)";
    line += R"("pcsc_error":null,"exit_code":0,"retryable":false,"retries":0,)";
    return line + end + "\n";
}

const std::string kWrongCardJson =
    R"({"schema_version":"1.4","sequence":2,"time":"1970-01-01T00:00:00.000Z",)"
    R"("station":"desk-1","id":"id-2","reader":"Virtual PCD 00 00","atr":null,"protocol":null,)"
    R"("serial_number":null,"text":null,"chip_serial":null,"outcome":"wrong_card",)"
    R"("message":"Error! Wrong card inserted!","pcsc_error":null,"exit_code":2,)"
    R"("retryable":false,"retries":0,"duplicate":false,"first_sequence":null})"
    "\n";

std::string CsvRowOf(int sequence, const std::string& id, const std::string& serial,
                     const std::string& end = ",false,\r\n") {
    return "1.4," + std::to_string(sequence) + ",1970-01-01T00:00:00.000Z,desk-1," + id +
           ",Virtual PCD 00 00,,," + serial + ",ABC,11223344556677,read,,,,0,false,0" + end;
}

const std::string kWrongCardRow =
    "1.4,2,1970-01-01T00:00:00.000Z,desk-1,id-2,Virtual PCD 00 00,,,,,,wrong_card,"
    "Error! Wrong card inserted!,,,2,false,0,false,\r\n";
const std::string kLinesB = "\nSerial Number: 123456789B\nNUVAR: ABC.11223344556677\n";

INSTANTIATE_TEST_SUITE_P(
    Reads, DuplicateTest,
    ::testing::Values(DuplicateCase{"LinesAndTheLine", false, false, false,
                                    kLines + "Error! Wrong card inserted!\n" + kLines + kLinesB,
                                    "1\n2\n3\n4\n", "1\n2\n3\n4\n", "1<enter>|3<enter>|4<enter>|",
                                    kWrongCardReason + kReadBefore},
                      // The record says it: no line.
                      DuplicateCase{"JsonMarked", true, false, false,
                                    WatchJson(1, "id-1", "123456789A") + kWrongCardJson +
                                        WatchJson(3, "id-3", "123456789A", kDuplicateJsonEnd) +
                                        WatchJson(4, "id-4", "123456789B"),
                                    "1\n2\n3\n4\n", "1\n2\n3\n4\n", "1<enter>|3<enter>|4<enter>|",
                                    kWrongCardReason},
                      DuplicateCase{"CsvMarked", false, true, false,
                                    CsvRowOf(1, "id-1", "123456789A") + kWrongCardRow +
                                        CsvRowOf(3, "id-3", "123456789A", kDuplicateCsvEnd) +
                                        CsvRowOf(4, "id-4", "123456789B"),
                                    "1\n2\n3\n4\n", "1\n2\n3\n4\n", "1<enter>|3<enter>|4<enter>|",
                                    kWrongCardReason},
                      DuplicateCase{"UniqueLines", false, false, true,
                                    kLines + "Error! Wrong card inserted!\n" + kLinesB, "1\n2\n3\n",
                                    "1\n2\n3\n", "1<enter>|3<enter>|",
                                    kWrongCardReason + kReadBefore},
                      DuplicateCase{"UniqueJson", true, false, true,
                                    WatchJson(1, "id-1", "123456789A") + kWrongCardJson +
                                        WatchJson(3, "id-3", "123456789B"),
                                    "1\n2\n3\n", "1\n2\n3\n", "1<enter>|3<enter>|",
                                    kWrongCardReason + kReadBefore},
                      DuplicateCase{"UniqueCsv", false, true, true,
                                    CsvRowOf(1, "id-1", "123456789A") + kWrongCardRow +
                                        CsvRowOf(3, "id-3", "123456789B"),
                                    "1\n2\n3\n", "1\n2\n3\n", "1<enter>|3<enter>|",
                                    kWrongCardReason + kReadBefore}),
    support::CaseName{});

// A one-shot run keeps no cards: the same card twice is no duplicate.
TEST(AfterReads, OnlyAWatchMarksACardReadBefore) {
    RunSettings settings = Desk();
    settings.json = true;
    settings.unique = true;
    const Written written = InChild(nullptr, [&] {
        AfterReads after(settings, CountingIds());
        return std::to_string(after.Take(Read())) + std::to_string(after.Take(Read()));
    });
    EXPECT_EQ(written.counted, "00");
    EXPECT_EQ(written.out, kOneShotJson +
                               R"({"schema_version":"1.3","station":"desk-1",)"
                               R"("id":"id-2",)" +
                               kReadJson);
    EXPECT_EQ(written.err, "");
}

}  // namespace

namespace {

// A read in a process of its own whose card was read before: with --unique its own lines on
// standard error still come, its result lines and record do not; without it, both come.
TEST(AfterReads, ADuplicateReadInAProcessOfItsOwnKeepsItsStandardError) {
    for (const bool unique : {false, true}) {
        RunSettings settings = Desk();
        settings.watch = true;
        settings.unique = unique;
        const Written written = InChild(
            nullptr,
            [&] {
                AfterReads after(settings, CountingIds());
                std::string counted;
                for (int i = 0; i < 2; ++i) {
                    EndedRead read;
                    read.reader = kReader;
                    read.output = {{ChannelStream::kStandardError, "nuvar-read-num: its own\n"},
                                   {ChannelStream::kResultLines, ""}};
                    read.exitCode = 0;
                    read.result = Read();
                    counted += std::to_string(after.Take(read));
                }
                return counted;
            },
            true);
        EXPECT_EQ(written.counted, "00");
        const std::string own = "nuvar-read-num: its own\n";
        // The line comes first, before what the second read wrote itself.
        EXPECT_EQ(written.out, own + kLines +
                                   "nuvar-read-num: card 123456789A was read before (read 1)\n" +
                                   (unique ? own : own + kLines))
            << "unique: " << unique;
    }
}

}  // namespace
