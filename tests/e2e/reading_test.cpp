// Reading a card as a user does: the result and diagnosis lines of each outcome on both protocols,
// /log on the console and in the report, the files of the run, the standard descriptors as the
// program may find them, and the console without colours.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.hpp"
#include "tests/support/cases.hpp"

namespace {

using namespace e2e;

TEST_F(E2eTest, T0CardAnswersThroughGetResponseAndReissue) {
    const Outcome run = RunToEnd(RunSpec{});
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    EXPECT_EQ(run.out, kResult);
    EXPECT_EQ(CardLog(0), (std::vector<std::string>{
                              "00 A4 00 0C 02 3F 00",
                              "00 A4 04 0C 0B 53 79 73 5F 70 72 6F 66 69 6C 65",
                              "80 FE 06 00 00",
                              "80 FE 06 00 08",
                              "00 A4 00 0C 02 52 03",
                              "00 B2 08 00 00",
                              "00 C0 00 00 05",
                              "00 B2 07 00 00",
                              "00 C0 00 00 07",
                          }));
    // Silenced from the script's start and nothing said before: no files, a quiet console.
    EXPECT_EQ(run.console, " \n");
    EXPECT_FALSE(fs::exists(Work() / kReportFile));
    EXPECT_FALSE(fs::exists(Work() / kPlanFile));
}

TEST_F(E2eTest, T1CardAnswersDirectly) {
    RunSpec spec;
    spec.cards = {T1Card()};
    const Outcome run = RunToEnd(spec);
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    EXPECT_EQ(run.out, kResult);
    EXPECT_EQ(CardLog(0), (std::vector<std::string>{
                              "00 A4 00 0C 02 3F 00",
                              "00 A4 04 0C 0B 53 79 73 5F 70 72 6F 66 69 6C 65",
                              "80 FE 06 00",
                              "00 A4 00 0C 02 52 03",
                              "00 B2 08 00",
                              "00 B2 07 00",
                          }));
}

// Links that another user planted in place of the report and the plan lead nowhere: the run
// goes on and shows its traces, and neither link's target is written or created.
TEST_F(E2eTest, PlantedLinksInPlaceOfTheRunFilesAreNotFollowed) {
    const fs::path victim = dir_ / "victim";
    const fs::path absent = dir_ / "absent";
    WriteFile(victim, "precious\n");
    RunSpec spec;
    spec.args.push_back("/log");
    spec.prepareWork = [&](const fs::path& work) {
        fs::create_symlink(victim, work / kReportFile);
        fs::create_symlink(absent, work / kPlanFile);
    };
    const Outcome run = RunToEnd(spec);
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    EXPECT_EQ(run.out, kResult);
    EXPECT_NE(run.console.find("READ RECORD 07"), std::string::npos) << run.console;
    EXPECT_EQ(ReadFile(victim), "precious\n");
    EXPECT_FALSE(fs::exists(absent));
    EXPECT_TRUE(fs::is_symlink(Work() / kReportFile));
    // The report lost what it was given; the plan, given nothing, lost nothing.
    EXPECT_EQ(last_stderr_,
              "nuvar-read-num: the report file nuvar-read-num.rep.txt could not be written: Is a "
              "symbolic link\n");
}

// Hard links to another file planted in place of the report and the plan: a second name of the
// victim, which the run neither writes through nor empties.
TEST_F(E2eTest, PlantedHardLinksInPlaceOfTheRunFilesAreNotWrittenThrough) {
    const fs::path victim = dir_ / "victim";
    WriteFile(victim, "precious\n");
    RunSpec spec;
    spec.args.push_back("/log");
    spec.prepareWork = [&](const fs::path& work) {
        fs::create_hard_link(victim, work / kReportFile);
        fs::create_hard_link(victim, work / kPlanFile);
    };
    const Outcome run = RunToEnd(spec);
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    EXPECT_EQ(run.out, kResult);
    EXPECT_NE(run.console.find("READ RECORD 07"), std::string::npos) << run.console;
    EXPECT_EQ(ReadFile(victim), "precious\n");
    EXPECT_EQ(fs::hard_link_count(victim), 3u);
    EXPECT_EQ(last_stderr_,
              "nuvar-read-num: the report file nuvar-read-num.rep.txt could not be written: Has "
              "more than one link\n");
}

// The report on a disk that has run full: the run reads the card and ends as it would anyway,
// and says once on standard error that the report could not be written.
TEST_F(E2eTest, ReportOnAFullDiskIsSaidLost) {
    RunSpec spec;
    spec.args.push_back("/log");
    spec.wrapper = {NUVAR_FULL_DIRECTORY};
    const Outcome run = RunToEnd(spec);
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    EXPECT_EQ(run.out, kResult);
    EXPECT_NE(run.console.find("READ RECORD 07"), std::string::npos) << run.console;
    EXPECT_EQ(last_stderr_,
              "nuvar-read-num: the report file nuvar-read-num.rep.txt could not be written: No "
              "space left on device\n");
}

// The standard descriptors as the program may find them. A result that cannot be written fails
// the run; a closed descriptor is never taken over by a file or by the PC/SC client's socket,
// so no result goes into pcscd's connection.
struct DescriptorCase {
    const char* name;
    const char* redirection;
    int exitCode;
    bool resultShown;  // on the test's pipe
};

void PrintTo(const DescriptorCase& descriptorCase, std::ostream* out) {
    *out << descriptorCase.name;
}

class DescriptorTest : public E2eTest, public ::testing::WithParamInterface<DescriptorCase> {};

TEST_P(DescriptorTest, ResultIsWrittenInFullOrTheRunFails) {
    RunSpec spec;
    spec.args.push_back("/log");
    spec.redirection = GetParam().redirection;
    const Outcome run = RunToEnd(spec);
    EXPECT_EQ(run.exitCode, GetParam().exitCode) << last_stderr_;
    EXPECT_EQ(run.out, GetParam().resultShown ? kResult : "");
    // The card answered every command: the run failed, if at all, in writing the result.
    EXPECT_EQ(CardLog(0).size(), 9u);
    EXPECT_NE(run.console.find("READ RECORD 07"), std::string::npos) << run.console;
    EXPECT_EQ(run.console.find("Serial Number"), std::string::npos) << run.console;
}

INSTANTIATE_TEST_SUITE_P(StandardDescriptors, DescriptorTest,
                         ::testing::Values(DescriptorCase{"OutputOnFullDevice", ">/dev/full", 2,
                                                          false},
                                           DescriptorCase{"OutputClosed", ">&-", 2, false},
                                           DescriptorCase{"InputClosed", "<&-", 0, true},
                                           DescriptorCase{"ErrorClosed", "2>&-", 0, true},
                                           DescriptorCase{"AllClosed", "<&- >&- 2>&-", 2, false}),
                         support::CaseName{});

// The longest ATR that ISO/IEC 7816-3 allows (and pcscd carries): 33 bytes, with interface
// bytes up to TB5, fifteen historical bytes and the check byte.
TEST_F(E2eTest, LongestLegalAtrIsAccepted) {
    RunSpec spec;
    spec.cards = {T1Card()};
    spec.cards[0]->atr =
        "3B FF 11 00 00 C0 0A B1 FE 45 F1 FE 45 00 31 FE 45 "
        "41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F AE";
    spec.args.push_back("-log");
    const Outcome run = RunToEnd(spec);
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    EXPECT_EQ(run.out, kResult);
    EXPECT_NE(run.console.find("Card connected with T=1\n"), std::string::npos) << run.console;
    // The ATR check passed: it says nothing.
    EXPECT_EQ(run.console.find(" ATR ("), std::string::npos) << run.console;
}

TEST_F(E2eTest, LogKeyShowsConnectionAndEveryTraceOnConsoleAndInReport) {
    RunSpec spec;
    spec.args.push_back("/log");
    const Outcome run = RunToEnd(spec);
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    EXPECT_EQ(run.out, kResult);

    const std::string& console = run.console;
    size_t at = console.find("Card connected with T=0\n");
    EXPECT_NE(at, std::string::npos) << console;
    for (const char* name : {"SELECT MF", "SELECT DF", "VERIFY: Read OTP", "SELECT VRF",
                             "READ RECORD 08", "READ RECORD 07"}) {
        const std::string title = std::string(32, '=') + "\n" + name + "[at (0)\n";
        const size_t next = console.find(title, at);
        EXPECT_NE(next, std::string::npos) << name << " not traced in order:\n" << console;
        at = next == std::string::npos ? at : next;
    }
    EXPECT_NE(console.find("Data Out:\n11 22 33 44 55 66 77 88 \n"), std::string::npos);
    EXPECT_EQ(console.find("SW=OK?"), std::string::npos);

    // The report holds exactly what the console showed, up to the console's closing text.
    ASSERT_GE(console.size(), 2u);
    EXPECT_EQ(ReadFile(Work() / kReportFile), console.substr(0, console.size() - 2));
    EXPECT_TRUE(fs::exists(Work() / kPlanFile));
    EXPECT_EQ(ReadFile(Work() / kPlanFile), "");
}

struct CardCase {
    const char* name;
    std::optional<Card> card;
    std::string out;
    int exitCode;
};

// Parameters show as their case names in test listings.
void PrintTo(const CardCase& param, std::ostream* out) {
    *out << param.name;
}

class CardCaseTest : public E2eTest, public ::testing::WithParamInterface<CardCase> {};

TEST_P(CardCaseTest, PrintsTheLineOfTheOutcome) {
    RunSpec spec;
    spec.cards = {GetParam().card};
    const Outcome run = RunToEnd(spec);
    EXPECT_EQ(run.out, GetParam().out);
    EXPECT_EQ(run.exitCode, GetParam().exitCode) << last_stderr_;
    EXPECT_EQ(run.console, " \n");
}

INSTANTIATE_TEST_SUITE_P(
    Phases, CardCaseTest,
    ::testing::Values(
        CardCase{"NoCard", std::nullopt, "Error! Can not open reader!\n", 2},
        CardCase{"NoSysProfile", With(Card{}, &Card::selectDf, "6A 82"),
                 "Error! Wrong card inserted!\n", 2},
        CardCase{"OtpRefused", With(Card{}, &Card::otp, "69 85"), "Error! Wrong card inserted!\n",
                 2},
        // The third command goes unanswered: the card left during VERIFY.
        CardCase{"CardPulledDuringOtp", ClosingAfter(3), "Error! Wrong card inserted!\n", 2},
        // The card left after the chip serial was read (commands 3 and 4 were VERIFY and its
        // re-issue): the warning shows that serial.
        CardCase{"CardPulledAfterOtp", ClosingAfter(5), kWarning, 2},
        CardCase{"Record07NotFound", With(Card{}, &Card::record07, "6A 83"), kWarning, 2},
        CardCase{"Record07OneByte", With(Card{}, &Card::record07, "01 90 00"), kWarning, 2},
        CardCase{"Record07Empty", With(Card{}, &Card::record07, "90 00"), kWarning, 2},
        CardCase{"Record08OneByte", With(Card{}, &Card::record08, "02 90 00"), kWarning, 2},
        CardCase{"Record08Empty", With(Card{}, &Card::record08, "90 00"),
                 "\nSerial Number: 123456789A\nNUVAR: -.11223344556677\n", 0},
        CardCase{"Record08TwoBytes", With(Card{}, &Card::record08, "02 03 90 00 via61"),
                 "\nSerial Number: 123456789A\nNUVAR: .11223344556677\n", 0},
        CardCase{"Record08ZeroByte", With(Card{}, &Card::record08, "02 03 41 00 43 90 00 via61"),
                 "\nSerial Number: 123456789A\nNUVAR: A.11223344556677\n", 0},
        // A card cannot forge a line or drive the terminal: control bytes show as "?", other
        // bytes (0xC0 here) stay.
        CardCase{"Record08ControlBytes",
                 With(Card{}, &Card::record08,
                      "02 03 41 1B 5B 32 4A 0D 0A 53 4E 3A 09 7F 1F 20 7E C0 00 43 90 00 via61"),
                 "\nSerial Number: 123456789A\nNUVAR: A?[2J??SN:??? ~\xC0.11223344556677\n", 0},
        // Short answers show the bytes that are there and no others.
        CardCase{"OtpShort", With(Card{}, &Card::otp, "11 22 33 90 00 via6C"),
                 "\nSerial Number: 123456789A\nNUVAR: ABC.112233\n", 0},
        CardCase{"Record07Short", With(Card{}, &Card::record07, "01 05 12 34 90 00 via61"),
                 "\nSerial Number: 1234\nNUVAR: ABC.11223344556677\n", 0}),
    [](const ::testing::TestParamInfo<CardCase>& param) { return param.param.name; });

// An environment that asks for no colours: the console shows the same text as a coloured run
// does, without a single escape sequence (the reset at exit too); standard output and the
// report are the same.
struct ColourCase {
    const char* name;
    const char* variable;
    const char* value;
};

void PrintTo(const ColourCase& param, std::ostream* out) {
    *out << param.name;
}

class ColourCaseTest : public E2eTest, public ::testing::WithParamInterface<ColourCase> {};

TEST_P(ColourCaseTest, ConsoleShowsTheSameTextWithoutColours) {
    RunSpec spec;
    spec.cards = {With(Card{}, &Card::otp, "69 85")};  // the red "Invalid status"
    spec.args.push_back("/log");
    const Outcome coloured = RunToEnd(spec);
    const std::string colouredReport = ReadFile(Work() / kReportFile);
    EXPECT_NE(coloured.rawConsole.find("\x1b[91mInvalid status"), std::string::npos)
        << coloured.rawConsole;

    spec.environment = {{GetParam().variable, GetParam().value}};
    const Outcome plain = RunToEnd(spec);
    EXPECT_EQ(plain.exitCode, coloured.exitCode) << last_stderr_;
    EXPECT_EQ(plain.out, coloured.out);
    EXPECT_EQ(plain.rawConsole, coloured.console);
    EXPECT_EQ(plain.rawConsole.find('\x1b'), std::string::npos) << plain.rawConsole;
    EXPECT_EQ(ReadFile(Work() / kReportFile), colouredReport);
}

INSTANTIATE_TEST_SUITE_P(Console, ColourCaseTest,
                         ::testing::Values(ColourCase{"NoColor", "NO_COLOR", "1"},
                                           ColourCase{"DumbTerminal", "TERM", "dumb"}),
                         support::CaseName{});

}  // namespace
