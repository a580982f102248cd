// The keys and options: the reader from -a, readers.ini or the numbered list, /pauseonerror,
// the "--" options and the keys they must not be mistaken for, and arguments without effect.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/e2e/e2e_support.hpp"
#include "tests/support/cases.hpp"

namespace {

using namespace e2e;

struct ReaderCase {
    const char* name;
    RunSpec spec;
    std::string input;  // typed on standard input
    std::string out;
    std::string console;  // a text the console must show ("" : nothing but the closing text)
    int exitCode;
    bool files;  // the report and plan files are created
};

void PrintTo(const ReaderCase& param, std::ostream* out) {
    *out << param.name;
}

const std::string kList =
    "1. Found reader: Virtual PCD 00 00.\n2. Found reader: Virtual PCD 00 01.\n";

// The second reader comes between the first length query of the reader list and its copy,
// which pcscd then answers with "insufficient buffer".
RunSpec ListGrowing(RunSpec spec) {
    spec.wrapper = {"env", std::string("LD_PRELOAD=") + NUVAR_LIST_GROWS};
    return spec;
}

class ReaderCaseTest : public E2eTest, public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(ReaderCaseTest, UsesTheReaderItWasGiven) {
    const ReaderCase& param = GetParam();
    const Outcome run = RunToEnd(param.spec, param.input);
    EXPECT_EQ(run.out, param.out);
    EXPECT_EQ(run.exitCode, param.exitCode) << last_stderr_;
    if (param.console.empty()) {
        EXPECT_EQ(run.console, " \n");
    } else {
        EXPECT_NE(run.console.find(param.console), std::string::npos) << run.console;
    }
    EXPECT_EQ(fs::exists(Work() / kReportFile), param.files);
    EXPECT_EQ(fs::exists(Work() / kPlanFile), param.files);
    if (param.files) {
        EXPECT_EQ(
            ReadFile(Work() / kReportFile),
            run.console.substr(0, run.console.size() - std::min<size_t>(2, run.console.size())));
    }
}

// ASCII text in UTF-16, little-endian, after its byte-order mark.
std::string Utf16LittleEndian(const std::string& ascii) {
    std::string bytes = "\xFF\xFE";
    for (const char c : ascii) {
        bytes += c;
        bytes += '\0';
    }
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Choice, ReaderCaseTest,
    ::testing::Values(
        ReaderCase{"KeyA", Spec({Card{}}, {std::string("-a") + kReader0}), "", kResult, "", 0,
                   false},
        ReaderCase{"KeyASlash", Spec({std::nullopt, Card{}}, {std::string("/a") + kReader1}), "",
                   kResult, "", 0, false},
        // The second reader is stored, the first one is used.
        ReaderCase{"KeyB",
                   Spec({Card{}, std::nullopt},
                        {std::string("/b") + kReader1, std::string("/a") + kReader0}),
                   "", kResult, "", 0, false},
        // No name: a session without a card, whose transaction and status check both fail.
        ReaderCase{"KeyAEmpty", Spec({Card{}}, {"-a"}), "", "Error! Wrong card inserted!\n", "", 1,
                   false},
        ReaderCase{
            "IniFirst",
            Spec({std::nullopt, Card{}}, {}, "[readers]\n#first=" + std::string(kReader1) + "\n"),
            "", kResult, "", 0, false},
        // As a Windows editor saves it: a UTF-8 byte-order mark first, CR LF line ends.
        ReaderCase{"IniWithByteOrderMark",
                   Spec({std::nullopt, Card{}}, {},
                        "\xEF\xBB\xBF[Readers]\r\n#First=" + std::string(kReader1) + "\r\n"),
                   "", kResult, "", 0, false},
        // As Notepad saves "Unicode" and PowerShell 5's > writes: UTF-16 with its mark.
        ReaderCase{"IniInUtf16",
                   Spec({std::nullopt, Card{}}, {},
                        Utf16LittleEndian("[Readers]\r\n#First=" + std::string(kReader1) + "\r\n")),
                   "", kResult, "", 0, false},
        ReaderCase{"IniOnlySecond",
                   Spec({Card{}}, {}, "[Readers]\n#Second=" + std::string(kReader0) + "\n"), "",
                   "Error! Wrong card inserted!\n", "", 1, false},
        ReaderCase{"ListAnswered2", Spec({std::nullopt, Card{}}, {}), "2\n", kResult,
                   kList + "Using Virtual PCD 00 01.\n", 0, true},
        ReaderCase{"ListAnswered3", Spec({Card{}, Card{}}, {}), "3\n", "",
                   kList + "Incorrect choise!\n", 1, true},
        ReaderCase{"ListGrowsBetweenTheCalls", ListGrowing(Spec({std::nullopt, Card{}}, {})), "2\n",
                   kResult, kList + "Using Virtual PCD 00 01.\n", 0, true},
        // The status check then finds the listing session, which has no card connection.
        ReaderCase{"ListChoiceWithoutCard", Spec({std::nullopt, Card{}}, {}), "1\n",
                   "Error! Can not open reader!\n", kList + "Using Virtual PCD 00 00.\n", 1, true},
        ReaderCase{"NoReaders", Spec({}, {}, std::nullopt, {"--no-readers"}), "", "",
                   "No readers found!\n", 1, true},
        ReaderCase{"NoServiceWithKeyA",
                   Spec({}, {std::string("-a") + kReader0}, std::nullopt, {"--no-pcscd"}), "",
                   "Error! Can not open reader!\n", "", 2, false},
        ReaderCase{"NoServiceWithoutKeyA", Spec({}, {}, std::nullopt, {"--no-pcscd"}), "", "",
                   "Exception in main\n", 1, true}),
    [](const ::testing::TestParamInfo<ReaderCase>& param) { return param.param.name; });

TEST_F(E2eTest, PauseOnErrorWaitsForOneCharacterAfterAFailure) {
    RunSpec spec;
    spec.cards = {With(Card{}, &Card::selectDf, "6A 82")};
    spec.args.push_back("/pauseonerror");
    spec.args.push_back("/log");
    ProgramRun run(dir_, spec);
    ASSERT_TRUE(run.WaitForOutput("Error! Wrong card inserted!\n")) << run.Stderr();

    pid_t program = -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until &&
           !((program = FindProgram(run.SessionId())) > 0 && ReadingStdin(program))) {
        usleep(20000);
    }
    ASSERT_GT(program, 0) << "program not found";
    ASSERT_TRUE(ReadingStdin(program)) << "the program does not wait on standard input";
    EXPECT_FALSE(run.Exited());
    // The failure was reported before the wait began.
    EXPECT_TRUE(run.WaitForConsole("Invalid status\n"));
    EXPECT_TRUE(run.WaitForConsole("Exception in Script\n"));
    EXPECT_TRUE(ReadingStdin(program));

    run.Input("x");
    const Outcome outcome = run.Finish();
    EXPECT_EQ(outcome.exitCode, 2) << run.Stderr();
    EXPECT_EQ(outcome.out, "Error! Wrong card inserted!\n");
}

TEST_F(E2eTest, PauseOnErrorDoesNotWaitWithoutAFailure) {
    RunSpec spec;
    spec.args.push_back("/pauseonerror");
    ProgramRun run(dir_, spec);  // standard input stays open and empty
    const Outcome outcome = run.Finish();
    EXPECT_EQ(outcome.exitCode, 0) << run.Stderr();
    EXPECT_EQ(outcome.out, kResult);
}
// The "--" options and the keys they must not be mistaken for (or mistaken with).
struct OptionCase {
    const char* name;
    RunSpec spec;
    int exitCode;
    std::string out;  // exactly; for the usage text its first line
    std::string err;
    std::string console;  // a text the console must show ("": nothing but the closing text)
};

void PrintTo(const OptionCase& param, std::ostream* out) {
    *out << param.name;
}

class OptionCaseTest : public E2eTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(OptionCaseTest, DoesWhatTheArgumentsSay) {
    const OptionCase& param = GetParam();
    const Outcome run = RunToEnd(param.spec);
    EXPECT_EQ(run.exitCode, param.exitCode) << last_stderr_;
    if (param.out.rfind("usage:", 0) == 0) {
        EXPECT_EQ(run.out.substr(0, run.out.find('\n') + 1), param.out);
    } else {
        EXPECT_EQ(run.out, param.out);
    }
    EXPECT_EQ(last_stderr_, param.err);
    if (param.console.empty()) {
        EXPECT_EQ(run.console, " \n");
    } else {
        EXPECT_NE(run.console.find(param.console), std::string::npos) << run.console;
    }
}

RunSpec Redirected(RunSpec spec, const char* redirection) {
    spec.redirection = redirection;
    return spec;
}

const std::string kUsageLine =
    "usage: nuvar-read-num [-aREADER] [-bREADER] [/log] [/pauseonerror] [--wait]\n";

INSTANTIATE_TEST_SUITE_P(
    Options, OptionCaseTest,
    ::testing::Values(
        OptionCase{"Help", Spec({Card{}}, {"--help"}), 0, kUsageLine, "", ""},
        OptionCase{"Version", Spec({Card{}}, {kAtReader0, "--version"}), 0,
                   std::string("nuvar-read-num ") + NUVAR_VERSION + "\n", "", ""},
        OptionCase{"ListReaders", Spec({Card{}, std::nullopt}, {"--list-readers"}), 0,
                   std::string(kReader0) + "\n" + kReader1 + "\n", "", ""},
        OptionCase{"ListReadersWhileTheListGrows",
                   ListGrowing(Spec({Card{}, std::nullopt}, {"--list-readers"})), 0,
                   std::string(kReader0) + "\n" + kReader1 + "\n", "", ""},
        OptionCase{"ListReadersWithoutReaders",
                   Spec({}, {"--list-readers"}, std::nullopt, {"--no-readers"}), 1, "",
                   "nuvar-read-num: cannot list the readers: SCARD_E_NO_READERS_AVAILABLE "
                   "(0x8010002E) No smart card reader found\n",
                   ""},
        OptionCase{"ListReadersWithoutService",
                   Spec({}, {"--list-readers"}, std::nullopt, {"--no-pcscd"}), 1, "",
                   "nuvar-read-num: cannot list the readers: SCARD_E_NO_SERVICE (0x8010001D) "
                   "Smart card service not running\n",
                   ""},
        OptionCase{"WaitWithCardPresent", Spec({Card{}}, {"--wait", kAtReader0}), 0, kResult, "",
                   ""},
        // A reader not plugged in is waited for, as long as --timeout allows.
        OptionCase{"WaitForUnknownReader",
                   Spec({Card{}}, {"-aNo such reader", "--wait", "--timeout", "1"}), 1, "",
                   std::string("nuvar-read-num: no reader \"No such reader\" (the readers: ") +
                       kReader0 + ", " + kReader1 +
                       "); waiting for it\n"
                       "nuvar-read-num: reader \"No such reader\" did not appear within 1 s\n",
                   ""},
        OptionCase{"WaitForEmptyReaderWithTimeout",
                   Spec({std::nullopt}, {kAtReader0, "--wait", "--timeout=1"}), 1, "",
                   std::string("nuvar-read-num: no card in ") + kReader0 + " within 1 s\n", ""},
        // With standard error on the terminal, one line says that the tool waits.
        OptionCase{
            "WaitSaysSoOnATerminal",
            Redirected(Spec({std::nullopt}, {kAtReader0, "--wait", "--timeout=1"}), "2>/dev/tty"),
            1, "", "", std::string("nuvar-read-num: waiting for a card in ") + kReader0},
        OptionCase{"WatchWithTimeoutAndNoCard",
                   Spec({std::nullopt}, {kAtReader0, "--watch", "--timeout", "1"}), 1, "",
                   std::string("nuvar-read-num: no card in ") + kReader0 + " within 1 s\n", ""},
        OptionCase{"WatchRefusesABadCount", Spec({Card{}}, {kAtReader0, "--watch", "--count=0"}), 1,
                   "",
                   "nuvar-read-num: --count takes a number of reads from 1 to 1000000000 "
                   "(--count N or --count=N), not \"0\"\n",
                   ""},
        OptionCase{
            "WaitWithSecondReader",
            Spec({Card{}, std::nullopt}, {std::string("-b") + kReader1, "--wait", kAtReader0}), 0,
            kResult, "", ""},
        // Keys by prefix, as ever: "-all" is reader "ll", "/logfile" is /log; "--log" is none.
        OptionCase{"DashAllIsReaderLl", Spec({Card{}}, {"-all"}), 2,
                   "Error! Can not open reader!\n", UnknownReader("ll"), ""},
        OptionCase{"SlashLogfileIsLog", Spec({Card{}}, {kAtReader0, "/logfile"}), 0, kResult, "",
                   "Card connected with T=0\n"},
        OptionCase{"DashDashLogIsRefused", Spec({Card{}}, {kAtReader0, "--log"}), 1, "",
                   "nuvar-read-num: unknown option --log (see --help)\n", ""},
        // The answer reaches standard output in full, or the run fails.
        OptionCase{"HelpOnFullDevice", Redirected(Spec({Card{}}, {"--help"}), ">/dev/full"), 1, "",
                   "nuvar-read-num: cannot write to standard output\n", ""},
        OptionCase{"ListReadersOutputClosed", Redirected(Spec({Card{}}, {"--list-readers"}), ">&-"),
                   1, "", "nuvar-read-num: cannot write to standard output\n", ""},
        // An unknown "--" option ends the run before anything else, --help beside it too.
        OptionCase{"UnknownOptionIsRefused", Spec({Card{}}, {kAtReader0, "/log", "--bogus"}), 1, "",
                   "nuvar-read-num: unknown option --bogus (see --help)\n", ""},
        OptionCase{"UnknownOptionBeforeHelp", Spec({Card{}}, {"--bogus", "--help"}), 1, "",
                   "nuvar-read-num: unknown option --bogus (see --help)\n", ""},
        OptionCase{"DashDashHelpmeIsRefused", Spec({Card{}}, {kAtReader0, "--helpme"}), 1, "",
                   "nuvar-read-num: unknown option --helpme (see --help)\n", ""},
        // Help where people look for it.
        OptionCase{"SlashQuestionPrintsTheUsage", Spec({Card{}}, {"/?"}), 0, kUsageLine, "", ""},
        OptionCase{"DashQuestionPrintsTheUsage", Spec({Card{}}, {"-?"}), 0, kUsageLine, "", ""},
        OptionCase{"DashHPrintsTheUsage", Spec({Card{}}, {kAtReader0, "-h"}), 0, kUsageLine, "",
                   ""},
        // Arguments that no key matches: named, and the run is as without them.
        OptionCase{"MistypedKeyHasNoEffect", Spec({Card{}}, {kAtReader0, "/lgo"}), 0, kResult,
                   "nuvar-read-num: /lgo has no effect\n", ""},
        OptionCase{"PlainArgumentHasNoEffect", Spec({Card{}}, {"reader", kAtReader0, "reader"}), 0,
                   kResult, "nuvar-read-num: reader has no effect\n", ""},
        OptionCase{"NoEffectBesideLog", Spec({Card{}}, {kAtReader0, "-hx", "/log"}), 0, kResult,
                   "nuvar-read-num: -hx has no effect\n", "Card connected with T=0\n"}),
    support::CaseName{});

// Refused before anything is done: the card receives no command and no file is begun, though
// /log would have shown the connection.
TEST_F(E2eTest, UnknownOptionTouchesNeitherCardNorFiles) {
    const Outcome run = RunToEnd(Spec({Card{}}, {kAtReader0, "/log", "--jsno"}));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(last_stderr_, "nuvar-read-num: unknown option --jsno (see --help)\n");
    EXPECT_EQ(CardLog(0), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(Work() / kReportFile));
    EXPECT_FALSE(fs::exists(Work() / kPlanFile));
}

TEST_F(E2eTest, EveryHelpSpellingPrintsTheSameUsage) {
    const Outcome help = RunToEnd(Spec({Card{}}, {"--help"}));
    ASSERT_EQ(help.exitCode, 0);
    for (const char* spelling : {"-h", "/h", "-?", "/?"}) {
        const Outcome run = RunToEnd(Spec({Card{}}, {spelling}));
        EXPECT_EQ(run.exitCode, 0) << spelling;
        EXPECT_EQ(run.out, help.out) << spelling;
    }
}

}  // namespace
