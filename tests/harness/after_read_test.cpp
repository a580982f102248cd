// What follows a read that has ended: its JSON line, its reason, and how it counts for the exit
// code; for a read in a process of its own also its output with its lines at their place; with
// standard output working or lost. Each case runs in a child whose standard output and error are
// files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "harness/after_read.hpp"
#include "harness/harness.hpp"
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
    RunSettings settings;
    settings.json = c.json;
    settings.watch = c.watch;
    const Written written = InChild(c.device, [&] {
        AfterReads after(settings);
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
const std::string kReadJson =
    R"("reader":"Virtual PCD 00 00","atr":null,"protocol":null,"serial_number":"123456789A",)"
    R"("text":"ABC","chip_serial":"11223344556677","outcome":"read","message":null,)"
    R"("pcsc_error":null,"exit_code":0})"
    "\n";

const TakeCase kTakeCases[] = {
    // The read's lines are its script's, written already.
    {"LinesAreTheReadsOwn", false, true, Read(), nullptr, "", "", 0},
    {"ReasonOfAFailedRead", false, false, WrongCard(), nullptr, "", kWrongCardReason,
     kExitScriptFailed},
    {"JsonOfAOneShotRead", true, false, Read(), nullptr, R"({"schema_version":"1.0",)" + kReadJson,
     "", 0},
    {"JsonOfAReadOfAWatch", true, true, Read(), nullptr,
     R"({"schema_version":"1.1","sequence":1,"time":"1970-01-01T00:00:00.000Z",)" + kReadJson, "",
     0},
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
    RunSettings settings;
    settings.json = true;
    settings.watch = true;
    const Written written = InChild(nullptr, [&] {
        AfterReads after(settings);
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
    RunSettings settings;
    settings.json = c.json;
    const Written written = InChild(
        nullptr,
        [&] {
            AfterReads after(settings);
            EndedRead read;
            read.reader = kReader;
            read.output = {{ChannelStream::kStandardError, "nuvar-read-num: before\n"},
                           {ChannelStream::kResultLines, ""},
                           {ChannelStream::kStandardError, "nuvar-read-num: after\n"}};
            read.errors = "what it wrote itself\n";
            read.exitCode = c.exitCode;
            read.result = c.result;
            read.failure = c.failure;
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
     kBefore + kAfter + R"({"schema_version":"1.0",)" + kReadJson, 0},
    {"NotEndedByItself", false, std::nullopt, std::nullopt, "did not end by itself",
     kBefore + kAfter + "nuvar-read-num: the read of Virtual PCD 00 00 did not end by itself\n",
     kExitFailure},
    // Ended from outside: a result of its own all the same, its record with --json.
    {"NotEndedByItselfWithJson", true, std::nullopt, std::nullopt, "did not end by itself",
     kBefore + kAfter +
         R"({"schema_version":"1.0","reader":"Virtual PCD 00 00","atr":null,"protocol":null,)"
         R"("serial_number":null,"text":null,"chip_serial":null,"outcome":"failed",)"
         R"("message":null,"pcsc_error":null,"exit_code":1})"
         "\nnuvar-read-num: the read of Virtual PCD 00 00 did not end by itself\n",
     kExitFailure},
    // A process that ended without a result: its code, as the one-shot run's.
    {"NoResult", false, 1, std::nullopt, "", kBefore + kAfter, kExitFailure},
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
    RunSettings settings;
    settings.json = c.json;
    const Written written = InChild("/dev/full", [&] {
        AfterReads after(settings);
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
            return std::to_string(after.Take(read));
        },
        true);
    EXPECT_EQ(written.counted, "0");
    EXPECT_EQ(written.out,
              "kept\nnuvar-read-num: the read of Virtual PCD 00 00 wrote 1000 bytes "
              "more on standard error, left out\n");
}

}  // namespace
