// The command line's table: which argument gives which option, and the usage text made from it.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "harness/arguments.hpp"
#include "harness/command_line.hpp"
#include "harness/harness.hpp"
#include "harness/testing.hpp"
#include "tests/support/cases.hpp"

namespace {

// The expected option is compared by address, so a case must point at the program's own row and
// not at a copy with equal text.
struct MatchCase {
    const char* name;
    const char* argument;
    const OptionRow* option;  // null: no option of the program
};

void PrintTo(const MatchCase& row, std::ostream* out) {
    *out << row.name;
}

class RowMatchingTest : public ::testing::TestWithParam<MatchCase> {
  protected:
    void SetUp() override { ResetHarnessForTests(); }
};

TEST_P(RowMatchingTest, ArgumentGivesItsOption) {
    const char* vector[] = {"prog", GetParam().argument};
    ParseCommandLine(2, vector);
    EXPECT_EQ(RowMatching(Arguments[1]), GetParam().option);
    EXPECT_EQ(ReadRunSettings(2, vector).instead,
              GetParam().option != nullptr && GetParam().option->use == OptionUse::kInstead
                  ? GetParam().option
                  : nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RowMatchingTest,
    ::testing::Values(MatchCase{"KeyWithGluedValue", "-aReader", &option::kFirstReader},
                      MatchCase{"KeyByItsBeginning", "-all", &option::kFirstReader},
                      MatchCase{"SlashKey", "/bReader", &option::kSecondReader},
                      MatchCase{"LongerKeyByItsBeginning", "/logfile", &option::kLog},
                      MatchCase{"KeyAfterDash", "-pauseonerrors", &option::kPauseOnError},
                      MatchCase{"KeyCaseMatters", "/A", nullptr},
                      MatchCase{"DashDashKeyIsNoKey", "--log", nullptr},
                      MatchCase{"DashDashOption", "--wait", &option::kWait},
                      MatchCase{"DashDashMatchedWhole", "--waiting", nullptr},
                      MatchCase{"OneDashIsNoDashDashOption", "-help", nullptr},
                      MatchCase{"PlainArgument", "help", nullptr},
                      MatchCase{"ListReaders", "--list-readers", &option::kListReaders},
                      MatchCase{"Help", "--help", &option::kHelp},
                      MatchCase{"Version", "--version", &option::kVersion},
                      MatchCase{"DashH", "-h", &option::kHelpShort},
                      MatchCase{"SlashH", "/h", &option::kHelpShort},
                      MatchCase{"HWhole", "/home", nullptr}, MatchCase{"DashDashH", "--h", nullptr},
                      MatchCase{"SlashQuestion", "/?", &option::kHelpQuestion},
                      MatchCase{"DashQuestion", "-?", &option::kHelpQuestion},
                      MatchCase{"QuestionWhole", "-?x", nullptr},
                      MatchCase{"ValueApart", "--count", &option::kCount},
                      MatchCase{"ValueGlued", "--timeout=5", &option::kTimeout},
                      MatchCase{"NoValueGlued", "--watch=5", nullptr},
                      MatchCase{"GluedWithoutSign", "--count5", nullptr},
                      MatchCase{"TypeAlone", "--type", &option::kType},
                      MatchCase{"TypeWithTemplate", "--type={text}", &option::kType},
                      MatchCase{"TypeDelayIsNoType", "--type-delay", &option::kTypeDelay},
                      MatchCase{"TypeLonger", "--typed", nullptr}),
    support::CaseName{});

// The settings that a command line gives, described: each one given, then what the program does
// not take ("-" for an argument without effect, "!" for a refusal). Nothing given: "".
std::string Described(const RunSettings& settings) {
    std::vector<std::string> parts;
    const auto add = [&parts](bool given, const std::string& part) {
        if (given) {
            parts.push_back(part);
        }
    };
    add(settings.firstReader.has_value(), "a=" + settings.firstReader.value_or(""));
    add(settings.secondReader.has_value(), "b=" + settings.secondReader.value_or(""));
    add(settings.log, "log");
    add(settings.pauseOnError, "pauseonerror");
    add(settings.instead != nullptr,
        std::string("instead=") + (settings.instead ? settings.instead->spelling : ""));
    add(settings.wait, "wait");
    add(settings.json, "json");
    add(settings.watch, "watch");
    add(settings.count.has_value(), "count=" + std::to_string(settings.count.value_or(0)));
    add(settings.timeout.has_value(),
        "timeout=" + std::to_string(settings.timeout.value_or(std::chrono::seconds{0}).count()));
    add(settings.parallel.has_value(), "parallel=" + std::to_string(settings.parallel.value_or(0)));
    add(settings.exec.has_value(), "exec=" + settings.exec.value_or(""));
    add(settings.execTimeout.has_value(),
        "exec-timeout=" +
            std::to_string(settings.execTimeout.value_or(std::chrono::seconds{0}).count()));
    add(settings.append.has_value(), "append=" + settings.append.value_or(""));
    add(settings.csv, "csv");
    add(settings.station.has_value(), "station=" + settings.station.value_or(""));
    add(settings.bell, "bell");
    add(settings.typeTemplate.has_value(), "type=" + settings.typeTemplate.value_or(""));
    add(settings.typeDelay.count() != 0,
        "type-delay=" + std::to_string(settings.typeDelay.count()));
    for (const std::string& argument : settings.forEachRead) {
        parts.push_back("each:" + argument);
    }
    add(settings.unknownOption.has_value(), "unknown:" + settings.unknownOption.value_or(""));
    for (const std::string& argument : settings.withoutEffect) {
        parts.push_back("-" + argument);
    }
    for (const std::string& refusal : settings.refused) {
        parts.push_back("!" + refusal);
    }
    std::string text;
    for (const std::string& part : parts) {
        text += (text.empty() ? "" : " ") + part;
    }
    return text;
}

struct SettingsCase {
    const char* name;
    std::vector<const char*> vector;
    std::string settings;  // as Described() gives them
};

void PrintTo(const SettingsCase& row, std::ostream* out) {
    *out << row.name;
}

class RunSettingsTest : public ::testing::TestWithParam<SettingsCase> {
  protected:
    void SetUp() override { ResetHarnessForTests(); }
};

// The command line read once: keys by their beginning with the value glued, "--" options whole
// with their value after "=" or as the next argument (which is then no argument of its own), the
// first tool option, the numbers of the watch, what each read in a process of its own is given,
// and what the program does not take.
TEST_P(RunSettingsTest, AreWhatTheCommandLineSays) {
    const SettingsCase& c = GetParam();
    ParseCommandLine(static_cast<int>(c.vector.size()), c.vector.data());
    EXPECT_EQ(Described(ReadRunSettings(static_cast<int>(c.vector.size()), c.vector.data())),
              c.settings);
}

const std::string kCountRefused =
    "!--count takes a number of reads from 1 to 1000000000 (--count N or --count=N), not ";

INSTANTIATE_TEST_SUITE_P(
    Table, RunSettingsTest,
    ::testing::Values(
        SettingsCase{"Nothing", {"prog"}, ""},
        SettingsCase{"Keys",
                     {"prog", "/aReader 1", "-bSecond", "/logfile", "-pauseonerrors"},
                     "a=Reader 1 b=Second log pauseonerror each:-bSecond each:/log "
                     "each:/pauseonerror"},
        SettingsCase{"FirstKeyWins", {"prog", "/aX", "/aY", "-b", "-bZ"}, "a=X b= each:-b"},
        SettingsCase{"KeyWithoutValue", {"prog", "/a"}, "a="},
        // The program's name is in the key list too, as every entry is.
        SettingsCase{"ProgramNameIsAKey", {"/aX/prog"}, "a=X/prog"},
        SettingsCase{"Apart", {"prog", "--count", "5"}, "count=5"},
        SettingsCase{"Glued", {"prog", "--count=5"}, "count=5"},
        SettingsCase{"GluedEmpty", {"prog", "--count=", "5"}, "-5 " + kCountRefused + "\"\""},
        SettingsCase{"Missing", {"prog", "--count"}, kCountRefused + "\"\""},
        SettingsCase{"KeyIsNoValue", {"prog", "--count", "-aR"}, "a=R " + kCountRefused + "\"\""},
        // A "--" option given twice must say the same both times.
        SettingsCase{"TwiceTheSame", {"prog", "--timeout=3", "--timeout", "3"}, "timeout=3"},
        SettingsCase{"TwiceDifferent",
                     {"prog", "--timeout=3", "--timeout", "4"},
                     "timeout=3 !--timeout is given more than once with different values (\"3\" "
                     "and \"4\")"},
        SettingsCase{"OptionWithoutValueTakesNone", {"prog", "--watch", "5"}, "watch -5"},
        SettingsCase{"KeyValueStaysGlued", {"prog", "-a", "R"}, "a= -R"},
        SettingsCase{"WatchNumbers",
                     {"prog", "--watch", "--parallel", "3", "--timeout=60", "--json", "--wait"},
                     "wait json watch timeout=60 parallel=3"},
        SettingsCase{"EveryNumberRefused",
                     {"prog", "--count=0", "--timeout=1.5", "--parallel", "x"},
                     kCountRefused + "\"0\" !--timeout takes a number of seconds from 1 to "
                                     "2147483 (--timeout S or --timeout=S), not \"1.5\" "
                                     "!--parallel takes a number of reads from 1 to 1000000000 "
                                     "(--parallel N or --parallel=N), not \"x\""},
        SettingsCase{"Largest",
                     {"prog", "--count=1000000000", "--timeout", "2147483"},
                     "count=1000000000 timeout=2147483"},
        SettingsCase{
            "ToolOptionFirstWins", {"prog", "--version", "-aR", "--help"}, "a=R instead=--version"},
        SettingsCase{
            "UnknownOption", {"prog", "/lgo", "--one", "--two", "x"}, "unknown:--one -/lgo -x"},
        SettingsCase{"EmptyEntriesAreSkipped", {"prog", "", "--count", "", "7"}, "count=7"},
        // --type takes its template after "=" only: alone it is the default, and the next
        // argument is one of its own.
        SettingsCase{
            "TypeAlone", {"prog", "--type", "{text}"}, "type={serial_number}{enter} -{text}"},
        SettingsCase{"TypeTemplate", {"prog", "--type={text}{tab}x=y"}, "type={text}{tab}x=y"},
        SettingsCase{"TypeEmptyTemplate", {"prog", "--type="}, "type="},
        SettingsCase{"TypeTwiceDifferent",
                     {"prog", "--type=A", "--type"},
                     "type=A !--type is given more than once with different values (\"A\" and "
                     "\"\")"},
        // The template is taken from its entry of the command line, which the key list numbers
        // without the empty ones.
        SettingsCase{
            "TypeAfterEmptyEntries", {"prog", "", "x", "", "--type={reader}"}, "type={reader} -x"},
        // The watching process types: a read of its own is given neither option.
        SettingsCase{"TypeStaysWithTheWatch",
                     {"prog", "--watch", "--type=T", "--type-delay", "25", "/log"},
                     "log watch type=T type-delay=25 each:/log"},
        SettingsCase{"TypeDelayZero", {"prog", "--type-delay=0"}, ""},
        SettingsCase{"TypeDelayLargest", {"prog", "--type-delay", "10000"}, "type-delay=10000"},
        SettingsCase{"TypeDelayRefused",
                     {"prog", "--type-delay=10001"},
                     "!--type-delay takes a number of milliseconds from 0 to 10000 "
                     "(--type-delay MS or --type-delay=MS), not \"10001\""},
        SettingsCase{"HandOn",
                     {"prog", "--exec", "hook", "--exec-timeout", "3", "--append=reads.csv",
                      "--csv", "--station", "desk 1", "--bell"},
                     "exec=hook exec-timeout=3 append=reads.csv csv station=desk 1 bell"},
        // A program, a file or a name may begin as a key does; it stays whole and is no key:
        // "/abin/hook" names no reader, "-b" no second one.
        SettingsCase{
            "PathsThatLookLikeKeys",
            {"prog", "--exec", "/abin/hook", "--append", "/bin/reads", "--station", "-b", "-aR"},
            "a=R exec=/abin/hook append=/bin/reads station=-b"},
        SettingsCase{"PathLikeAToolOptionIsNone",
                     {"prog", "--station", "-h", "/log"},
                     "log station=-h each:/log"},
        // Only a "--" option is never a value.
        SettingsCase{"DashDashIsNoValue",
                     {"prog", "--exec", "--json", "--append"},
                     "json !--exec takes a program (--exec PROGRAM or --exec=PROGRAM) "
                     "!--append takes a file (--append FILE or --append=FILE)"},
        SettingsCase{"EmptyName",
                     {"prog", "--station="},
                     "!--station takes a name (--station NAME or --station=NAME)"},
        SettingsCase{"ExecTimeoutIsANumber",
                     {"prog", "--exec-timeout", "-1"},
                     "--1 !--exec-timeout takes a number of seconds from 1 to 2147483 "
                     "(--exec-timeout S or --exec-timeout=S), not \"\""},
        // The value forms side by side: --type never takes the next argument, and is no value
        // of the options that take any other.
        SettingsCase{"TypeIsNoValueOfAnother",
                     {"prog", "--exec", "--type", "--station", "/aR", "--type-delay", "5"},
                     "station=/aR type={serial_number}{enter} type-delay=5 !--exec takes a "
                     "program (--exec PROGRAM or --exec=PROGRAM)"},
        SettingsCase{"TypeTakesNoPath",
                     {"prog", "--type", "/abin/hook", "--exec=--type"},
                     "a=bin/hook exec=--type type={serial_number}{enter}"},
        SettingsCase{"CsvOrJson",
                     {"prog", "--csv", "--json"},
                     "json csv !--csv and --json cannot be given together: standard output "
                     "takes one of them"}),
    support::CaseName{});

TEST(UsageText, ShowsTheTable) {
    EXPECT_EQ(
        UsageText(),
        "usage: nuvar-read-num [-aREADER] [-bREADER] [/log] [/pauseonerror] [--wait]\n"
        "                      [--json] [--watch] [--count N] [--timeout S]\n"
        "                      [--parallel N] [--read-timeout S] [--events]\n"
        "                      [--exec PROGRAM] [--exec-timeout S] [--append FILE]\n"
        "                      [--csv] [--station NAME] [--bell] [--unique]\n"
        "                      [--type[=TEMPLATE]] [--type-delay MS]\n"
        "       nuvar-read-num --list-readers | --help | -h | /? | --version\n"
        "\n"
        "Reads the serial numbers of the contact smart card in a PC/SC reader and prints them.\n"
        "\n"
        "  -aREADER           the reader to use; without it, readers.ini in the current "
        "directory,\n"
        "                     else the readers that PC/SC lists, to choose from by number\n"
        "  -bREADER           a second reader's name (stored, not used for reading)\n"
        "  /log               show the connection and every command on the terminal, in colour,\n"
        "                     and write them to the report file\n"
        "  /pauseonerror      after a failure, wait for one character on standard input\n"
        "  --wait             wait until a card is in the reader, then read it\n"
        "  --json             in place of the result lines, one JSON object on one line on\n"
        "                     standard output: reader, ATR, protocol, numbers, outcome, reason\n"
        "  --watch            read every card put into the reader (any reader without -a or\n"
        "                     readers.ini, several at once), until Ctrl-C\n"
        "  --count N          with --watch: end after N reads\n"
        "  --timeout S        with --wait or --watch: end after S seconds without a card\n"
        "                     (exit status 1 when none was read)\n"
        "  --parallel N       with --watch of any reader: at most N reads at once, each in a\n"
        "                     process of its own (default: one per reader; 1: one after another)\n"
        "  --read-timeout S   with --watch of any reader: end a read that takes longer than S\n"
        "                     seconds, and count it as failed (default: 60)\n"
        "  --events           with --json and --watch or --wait: what the watch meets (ready,\n"
        "                     readers and cards, the service, retries, its end) as JSON lines\n"
        "                     of their own among the records\n"
        "  --exec PROGRAM     after each read, run PROGRAM (no shell) with the read's JSON "
        "record\n"
        "                     on its standard input, its fields in NUVAR_ variables\n"
        "  --exec-timeout S   with --exec: end the program after S seconds (default 10)\n"
        "  --append FILE      append each read's record to FILE (a JSON line, a CSV row with\n"
        "                     --csv), on the disk before the read is reported anywhere else\n"
        "  --csv              in place of the result lines, the JSON record's fields as CSV\n"
        "                     rows on standard output, after a header row\n"
        "  --station NAME     the station's name in every record (default: the host name)\n"
        "  --bell             ring the terminal's bell after each read: once when it\n"
        "                     succeeded, twice when it failed\n"
        "  --unique           with --watch: a card read before in the watch is not printed,\n"
        "                     appended, run or typed; only said on standard error and in "
        "--events\n"
        "  --type[=TEMPLATE]  after each successful read, type TEMPLATE into the focused\n"
        "                     window (default {serial_number}{enter}; fields of --json in\n"
        "                     braces, {tab}, {enter}, {{ and }} for braces)\n"
        "  --type-delay MS    with --type: pause MS milliseconds between keys (default 0)\n"
        "  --list-readers     print the readers that PC/SC lists, one a line\n"
        "  --help             print this text\n"
        "  -h                 the same as --help\n"
        "  /?                 the same as --help, also written -?\n"
        "  --version          print the version\n"
        "\n"
        "Keys begin with / or -, are recognised by their beginning (-h and /? only whole), and\n"
        "take their value glued to the name (\"-aVirtual PCD 00 00\"); an option of two dashes\n"
        "takes its value after = or as the next argument (\"--count=5\", \"--count 5\"), --type "
        "its\n"
        "template only after = (\"--type={text}\"). An unknown --option, or one given twice "
        "with\n"
        "two values, is refused; an option where it does nothing (--count without --watch) and "
        "any\n"
        "other argument that no key matches are said to have no effect. Exit status: 0 the card\n"
        "was read, 2 the card script failed, 1 any other failure; after --watch the highest of "
        "its\n"
        "reads' statuses.\n");
}

// More options than one line holds: the synopsis goes on under its first option, a "--"
// option's value stands apart from its name, and the help column follows the widest one.
TEST(UsageText, LongSynopsisWrapsUnderItsFirstOption) {
    // These rows exist in this test alone; they make the synopsis too long for one line without
    // touching the program's own table.
    constexpr OptionRow kJson{"--json", nullptr, "print JSON", OptionUse::kReading};
    constexpr OptionRow kCount{"--count", "N", "read N cards", OptionUse::kReading};
    constexpr OptionRow kTimeout{"--timeout", "S", "give up after S seconds", OptionUse::kReading};
    const OptionRow* rows[] = {&option::kFirstReader,
                               &option::kLog,
                               &option::kPauseOnError,
                               &option::kWait,
                               &kJson,
                               &kCount,
                               &kTimeout,
                               &option::kHelp};
    const std::string text = UsageText(rows);
    // Cutting at the first empty line leaves the synopsis. Its first line has 73 characters up to
    // "[--json]"; " [--count N]" would make 85, so it moves to the next line, indented by the 22
    // characters of "usage: nuvar-read-num ". The 75 characters of the program's own synopsis
    // still fit on one line.
    EXPECT_EQ(text.substr(0, text.find("\n\n")),
              "usage: nuvar-read-num [-aREADER] [/log] [/pauseonerror] [--wait] [--json]\n"
              "                      [--count N] [--timeout S]\n"
              "       nuvar-read-num --help");
    // The widest option here is "/pauseonerror" with 13 characters, so help starts at offset 17:
    // two blanks, the nine characters of "--count N" and six blanks of padding.
    EXPECT_NE(text.find("\n  --count N      read N cards\n"), std::string::npos) << text;
}

}  // namespace
