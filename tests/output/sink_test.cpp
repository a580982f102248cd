// The output sink as a run sees it: the bytes on the terminal, the report and plan files, the
// fallback sink, and the start-up registration of the program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "output/channel.hpp"
#include "output/output.hpp"
#include "output/registration.hpp"
#include "output/sink.hpp"
#include "output/writer.hpp"
#include "tests/support/cases.hpp"
#include "tests/support/child.hpp"
#include "tests/support/scratch.hpp"

namespace {

using support::ReadFile;
using TempDir = support::ScratchDirectory;

const std::string kClosing = "\x1b[0m \n";  // every console ends in the normal colour

struct Message {
    // Only the low byte counts, so 0x102 acts as 2. Type 2 goes to the console and the report,
    // type 1 goes where its flags say, and the other types tested show no text.
    uint32_t type;
    // The low two bits pick the colour: 0 normal, 1 green, 2 yellow, 3 red; 0x22 is therefore
    // yellow and 0x13 red. They take effect even when the text is not shown. For type 1, 0x20
    // selects the console and report, and 0x10 the plan.
    uint32_t flags;
    const char* text;
};

// For the two files, nullopt means that the file must not exist, and an empty string that it
// exists without content. Both are created by the first message, whatever its type.
struct ConsoleCase {
    const char* name;
    const char* locale;
    std::vector<Message> messages;
    std::string console;  // before the closing text
    std::optional<std::string> report;
    std::optional<std::string> plan;
};

// One run: start-up registration, the messages straight into OutputSink, the exit clean-up.
int SendAll(const std::vector<Message>& messages) {
    // The clean-up has to come last, because it writes the closing text and later messages are
    // dropped. The result is fixed at 0, so another exit code means that the body threw or the
    // child ended abnormally.
    RegisterOutputAtStartUp();
    for (const Message& message : messages) {
        OutputSink(0, message.text, message.type, message.flags);
    }
    OutputCleanUpAtExit();
    return 0;
}

void PrintTo(const ConsoleCase& c, std::ostream* out) {
    *out << c.name;
}

class ConsoleOutput : public ::testing::TestWithParam<ConsoleCase> {};

// The terminal is in raw mode, so the comparison covers every byte, colour sequences included. The
// files hold the same text without colours and in its original Windows-1251 bytes.
TEST_P(ConsoleOutput, TerminalAndFilesReceiveExactBytes) {
    const ConsoleCase& c = GetParam();
    TempDir dir;
    support::ChildRun run =
        support::RunOnTerminal(dir.path(), c.locale, [&]() { return SendAll(c.messages); });
    ASSERT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.console, c.console + kClosing);
    std::string base = ProgramBaseName();
    EXPECT_EQ(ReadFile(dir.File(base + ".rep.txt")), c.report);
    EXPECT_EQ(ReadFile(dir.File(base + ".plan.txt")), c.plan);
}

// "Абв №" then 0x98, which Windows-1251 leaves unassigned.
const char kCyrillic[] = "\xc0\xe1\xe2 \xb9\x98\n";
// The unassigned 0x98 becomes "?" on the console, while the files keep the byte itself.
const char kCyrillicUtf8[] = "\xd0\x90\xd0\xb1\xd0\xb2 \xe2\x84\x96?\n";

// A type 2 message that starts with "=" makes the next type 2 message a title. Of a title, the
// text before ";" and the text after "[" are shown: "A;B[C" gives "AC", and "SELECT MF" without
// ";" gives nothing. A "|" before the ";" suppresses the name, so "A|B;C[D" gives "D". Messages of
// other types in between leave the title pending, and a title that itself starts with "=" does not
// announce another.
const ConsoleCase kConsoleCases[] = {
    {"NoMessageNoFiles", "C.UTF-8", {}, "", std::nullopt, std::nullopt},
    {"FirstNormalMessageSetsNoColour", "C.UTF-8", {{2, 0, "x\n"}}, "x\n", "x\n", ""},
    {"ColourSetOnlyWhenColourBitsChange",
     "C.UTF-8",
     {{2, 3, "a\n"}, {2, 3, "b\n"}, {2, 0, "c\n"}},
     "\x1b[91m"
     "a\nb\n\x1b[0m"
     "c\n",
     "a\nb\nc\n",
     ""},
    {"GreenYellowRedFromLowBitsOnly",
     "C.UTF-8",
     {{2, 1, "g"}, {2, 0x22, "y"}, {2, 0x13, "r"}},
     "\x1b[92mg\x1b[93my\x1b[91mr",
     "gyr",
     ""},
    {"LibraryLineSilentButSetsColour",
     "C.UTF-8",
     {{2, 3, "e\n"}, {3, 0, "-> 00 "}, {2, 0, "n\n"}},
     "\x1b[91m"
     "e\n\x1b[0mn\n",
     "e\nn\n",
     ""},
    {"OtherTypesSilentLowByteCounts",
     "C.UTF-8",
     {{0, 0, "t0"},
      {4, 1, "t4"},
      {5, 0, "t5"},
      {255, 0, "t255"},
      {0x100, 0, "t256"},
      {0x102, 0, "shown\n"}},
     "\x1b[92m\x1b[0mshown\n",
     "shown\n",
     ""},
    {"TraceTitleShowsName",
     "C.UTF-8",
     {{2, 0, "================================\n"},
      {2, 0, "SELECT MF; SW=OK?"},
      {2, 0, "[at (0)\n"},
      {2, 0, "CLA=00\n"}},
     "================================\nSELECT MF[at (0)\nCLA=00\n",
     "================================\nSELECT MF[at (0)\nCLA=00\n",
     ""},
    {"TitleWithoutSemicolonShowsNothing",
     "C.UTF-8",
     {{2, 0, "=\n"}, {2, 0, "SELECT MF"}, {2, 0, "next\n"}},
     "=\nnext\n",
     "=\nnext\n",
     ""},
    {"TitlePipeBeforeSemicolonShowsOnlyBracketText",
     "C.UTF-8",
     {{2, 0, "=\n"}, {2, 0, "A|B;C[D"}},
     "=\nD",
     "=\nD",
     ""},
    {"TitleNameThenBracketText", "C.UTF-8", {{2, 0, "=\n"}, {2, 0, "A;B[C"}}, "=\nAC", "=\nAC", ""},
    {"TitleBracketFirst", "C.UTF-8", {{2, 0, "=\n"}, {2, 0, "[x;y"}}, "=\nx;y", "=\nx;y", ""},
    {"EqualsLineWhileTitlePendingIsTitle",
     "C.UTF-8",
     {{2, 0, "=1\n"}, {2, 0, "=2;x"}, {2, 0, "A;B"}},
     "=1\n=2A;B",
     "=1\n=2A;B",
     ""},
    {"OtherTypesLeaveTitlePending",
     "C.UTF-8",
     {{2, 0, "=\n"}, {3, 0, "lib"}, {1, 0x20, "routed "}, {2, 0, "N;x"}, {2, 0, "B;C"}},
     "=\nrouted NB;C",
     "=\nrouted NB;C",
     ""},
    {"TypeOneRouting",
     "C.UTF-8",
     {{1, 0x30, "both "}, {1, 0x10, "plan "}, {1, 0x20, "con "}, {1, 0, "none "}, {1, 1, "green "}},
     "both con \x1b[92m",
     "both con ",
     "both plan "},
    {"CyrillicToUtf8Locale", "C.UTF-8", {{2, 0, kCyrillic}}, kCyrillicUtf8, kCyrillic, ""},
    {"CyrillicToUtf8InPlainC", "C", {{2, 0, kCyrillic}}, kCyrillicUtf8, kCyrillic, ""},
    {"CyrillicToUtf8InPosix", "POSIX", {{1, 0x30, kCyrillic}}, kCyrillicUtf8, kCyrillic, kCyrillic},
};

INSTANTIATE_TEST_SUITE_P(Sink, ConsoleOutput, ::testing::ValuesIn(kConsoleCases),
                         support::CaseName{});

// Colours as the environment asks for them when the console opens: NO_COLOR set to any text,
// or a dumb terminal, leaves every colour change out, the one at exit too; the text is the same.
struct ColourCase {
    const char* name;
    const char* variable;
    const char* value;  // null: the variable is not set
    bool colours;
};

void PrintTo(const ColourCase& c, std::ostream* out) {
    *out << c.name;
}

class ColourEnvironment : public ::testing::TestWithParam<ColourCase> {};

TEST_P(ColourEnvironment, DecidesWhetherTheConsoleIsColoured) {
    const ColourCase& c = GetParam();
    TempDir dir;
    support::ChildRun run = support::RunOnTerminal(dir.path(), "C.UTF-8", [&]() {
        if (c.value != nullptr) {
            setenv(c.variable, c.value, 1);
        } else {
            unsetenv(c.variable);
        }
        return SendAll({{2, 3, "a\n"}, {2, 1, "g"}, {2, 0, "c\n"}});
    });
    ASSERT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.console, c.colours ? "\x1b[91ma\n\x1b[92mg\x1b[0mc\n" + kClosing : "a\ngc\n \n");
    EXPECT_EQ(ReadFile(dir.File(ProgramBaseName() + ".rep.txt")), "a\ngc\n");
}

INSTANTIATE_TEST_SUITE_P(Sink, ColourEnvironment,
                         ::testing::Values(ColourCase{"NoColorSet", "NO_COLOR", "1", false},
                                           ColourCase{"NoColorAnyValue", "NO_COLOR", "0", false},
                                           ColourCase{"NoColorEmpty", "NO_COLOR", "", true},
                                           ColourCase{"NoColorUnset", "NO_COLOR", nullptr, true},
                                           ColourCase{"DumbTerminal", "TERM", "dumb", false},
                                           ColourCase{"OtherTerminal", "TERM", "vt100", true},
                                           ColourCase{"DumbInTheName", "TERM", "dumb-ish", true},
                                           ColourCase{"NoTerminalNamed", "TERM", nullptr, true}),
                         support::CaseName{});

// The channel's bytes of a run in a read's process, which must create no file of its own in
// `directory`; a text beginning with "!" when it went wrong.
std::string ChannelOfRun(const std::string& directory, const std::vector<Message>& messages) {
    return support::RunInChild("", [&]() -> std::string {
        int ends[2];
        if (chdir(directory.c_str()) != 0 || !support::OfferReadChannel(ends)) {
            return "!no channel";
        }
        SendAll(messages);
        WriteStandardOutput("result\n");
        close(ends[1]);
        std::string bytes;
        char chunk[4096];
        for (ssize_t n; (n = read(ends[0], chunk, sizeof chunk)) > 0;) {
            bytes.append(chunk, static_cast<size_t>(n));
        }
        if (!std::filesystem::is_empty(directory)) {
            return "!the read's process created a file";
        }
        return bytes;
    });
}

class RelayedOutput : public ::testing::TestWithParam<ConsoleCase> {};

// What the read's process sends, written by the watching process: its terminal and its files
// receive what a run of their own would have given them, the block ending in the normal colour,
// and its standard output the result.
TEST_P(RelayedOutput, GivesWhatTheRunOfItsOwnGives) {
    const ConsoleCase& c = GetParam();
    TempDir readDir;
    const std::string bytes = ChannelOfRun(readDir.path(), c.messages);
    ASSERT_NE(bytes.substr(0, 1), "!") << bytes;
    ChannelDecoder decoder;
    ASSERT_TRUE(decoder.Feed(bytes));
    ASSERT_FALSE(decoder.Incomplete());

    TempDir dir;
    const std::string out = dir.File("stdout");
    support::ChildRun run = support::RunOnTerminal(dir.path(), c.locale, [&]() {
        if (std::freopen(out.c_str(), "w", stdout) == nullptr) {
            return 1;
        }
        RegisterOutputAtStartUp();
        const bool written = WriteReadOutput(decoder.Frames());
        OutputCleanUpAtExit();
        return written ? 0 : 1;
    });
    ASSERT_EQ(run.exitCode, 0);
    const bool endsInColour = !c.messages.empty() && (c.messages.back().flags & 3) != 0;
    EXPECT_EQ(run.console, c.console + (endsInColour ? "\x1b[0m" : "") + kClosing);
    std::string base = ProgramBaseName();
    EXPECT_EQ(ReadFile(dir.File(base + ".rep.txt")), c.report);
    EXPECT_EQ(ReadFile(dir.File(base + ".plan.txt")), c.plan);
    EXPECT_EQ(ReadFile(out), "result\n");
}

INSTANTIATE_TEST_SUITE_P(Sink, RelayedOutput, ::testing::ValuesIn(kConsoleCases),
                         support::CaseName{});

// Whether colours show is the watching process's console's to say: the read's process sends
// its colour changes whatever its own environment.
TEST(RelayedOutput, ColoursAsTheWatchingProcessesConsoleShowsThem) {
    TempDir readDir;
    ChannelDecoder read;
    ASSERT_TRUE(read.Feed(support::RunInChild("", [&]() -> std::string {
        setenv("NO_COLOR", "1", 1);
        return ChannelOfRun(readDir.path(), {{2, 3, "red\n"}, {2, 0, "back\n"}});
    })));
    for (const bool colours : {true, false}) {
        TempDir dir;
        support::ChildRun run = support::RunOnTerminal(dir.path(), "C.UTF-8", [&]() {
            if (std::freopen("/dev/null", "w", stdout) == nullptr) {
                return 1;
            }
            if (!colours) {
                setenv("NO_COLOR", "1", 1);
            }
            RegisterOutputAtStartUp();
            WriteReadOutput(read.Frames());
            OutputCleanUpAtExit();
            return 0;
        });
        ASSERT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.console,
                  colours ? "\x1b[91mred\n\x1b[0mback\n" + kClosing : "red\nback\n \n");
    }
}

// Two reads one after the other: the files are created once and keep both, and the second
// read starts in the normal colour although the first ended in red.
TEST(RelayedOutput, FilesOnceForEveryReadAndEachReadFromTheNormalColour) {
    TempDir readDir;
    ChannelDecoder first;
    ASSERT_TRUE(first.Feed(ChannelOfRun(readDir.path(), {{2, 0, "one\n"}, {2, 3, "red\n"}})));
    ChannelDecoder second;
    ASSERT_TRUE(second.Feed(ChannelOfRun(readDir.path(), {{2, 0, "two\n"}, {1, 0x10, "p\n"}})));

    TempDir dir;
    support::ChildRun run = support::RunOnTerminal(dir.path(), "C.UTF-8", [&]() {
        if (std::freopen("/dev/null", "w", stdout) == nullptr) {
            return 1;
        }
        RegisterOutputAtStartUp();
        WriteReadOutput(first.Frames());
        WriteReadOutput(second.Frames());
        OutputCleanUpAtExit();
        return 0;
    });
    ASSERT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.console, "one\n\x1b[91mred\n\x1b[0mtwo\n" + kClosing);
    std::string base = ProgramBaseName();
    EXPECT_EQ(ReadFile(dir.File(base + ".rep.txt")), "one\nred\ntwo\n");
    EXPECT_EQ(ReadFile(dir.File(base + ".plan.txt")), "p\n");
}

TEST(OutputFiles, NextRunEmptiesBothFilesAndCreatesThemForAnyTypeWithMode0666) {
    TempDir dir;
    std::string base = ProgramBaseName();
    auto firstRun = [] {
        // With no bits masked, the file's mode is the one it was created with; a mask of 022 would
        // turn 0666 into 0644. The change stays in the child.
        umask(0);
        return SendAll({{2, 0, "first run\n"}, {1, 0x10, "plan line\n"}});
    };
    ASSERT_EQ(support::RunOnTerminal(dir.path(), "C.UTF-8", firstRun).exitCode, 0);
    EXPECT_EQ(ReadFile(dir.File(base + ".rep.txt")), "first run\n");
    EXPECT_EQ(ReadFile(dir.File(base + ".plan.txt")), "plan line\n");
    struct stat info {};
    ASSERT_EQ(stat(dir.File(base + ".rep.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666u);

    // The second run's only message is a library line, shown nowhere.
    auto secondRun = [] { return SendAll({{3, 0, "lib\n"}}); };
    ASSERT_EQ(support::RunOnTerminal(dir.path(), "C.UTF-8", secondRun).exitCode, 0);
    // Empty, not absent: the library line is written nowhere, yet it is enough to empty what the
    // first run left.
    EXPECT_EQ(ReadFile(dir.File(base + ".rep.txt")), "");
    EXPECT_EQ(ReadFile(dir.File(base + ".plan.txt")), "");
}

// Without a terminal the console text is discarded and does not move to standard output. The
// report still gets the unconverted bytes, with no colour sequence for flags 3.
TEST(OutputFiles, WithoutTerminalTheReportIsStillWritten) {
    TempDir dir;
    support::ChildRun run = support::RunDetached(dir.path(), "C.UTF-8", dir.File("stdout"), [] {
        return SendAll({{2, 3, "\xce\xf8\xe8\xe1\xea\xe0\n"}, {2, 0, "ok\n"}});  // "Ошибка\n"
    });
    ASSERT_EQ(run.exitCode, 0);
    EXPECT_EQ(ReadFile(dir.File(ProgramBaseName() + ".rep.txt")), "\xce\xf8\xe8\xe1\xea\xe0\nok\n");
    EXPECT_EQ(ReadFile(dir.File("stdout")), "");
}

TEST(OutputFiles, NothingAfterTheExitCleanUp) {
    TempDir dir;
    auto run = [] {
        RegisterOutputAtStartUp();
        OutputSink(0, "kept\n", 2, 0);
        OutputCleanUpAtExit();
        // Flags 3 would also turn the console red, so this checks that neither text nor colour
        // follows the closing text.
        OutputSink(0, "late\n", 2, 3);
        return 0;
    };
    support::ChildRun result = support::RunOnTerminal(dir.path(), "C.UTF-8", run);
    ASSERT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.console, "kept\n" + kClosing);
    EXPECT_EQ(ReadFile(dir.File(ProgramBaseName() + ".rep.txt")), "kept\n");
}

TEST(FallbackSink, ConvertsToStdoutAndCopiesBytesToLog) {
    TempDir dir;
    support::ChildRun run = support::RunDetached(dir.path(), "C", dir.File("stdout"), [] {
        // This run has no start-up registration, so it loads the charset itself before the first
        // text that needs converting.
        ReloadTerminalCharset();
        FallbackSink(0, "\xc0 one\n", 2, 3);
        // The "%s" must come out literally, since the text is not a format. Type 0, which
        // OutputSink keeps silent, is written here too.
        FallbackSink(0, "two%s\n", 0, 0);
        OutputCleanUpAtExit();
        return 0;
    });
    ASSERT_EQ(run.exitCode, 0);
    EXPECT_EQ(ReadFile(dir.File("stdout")), "\xd0\x90 one\ntwo%s\n");
    EXPECT_EQ(ReadFile(dir.File(ProgramBaseName() + ".log")), "\xc0 one\ntwo%s\n");
}

TEST(FallbackSink, ThrowsLongTwoAfterStdoutWhenLogCannotBeOpened) {
    TempDir dir;
    // A directory in the log file's place cannot be opened for writing, not even by root.
    ASSERT_EQ(mkdir(dir.File(ProgramBaseName() + ".log").c_str(), 0700), 0);
    // Exit code 2 proves both the type and the value: no exception would give 0, and an exception
    // of another type 99.
    support::ChildRun run = support::RunDetached(dir.path(), "C", dir.File("stdout"), [] {
        try {
            FallbackSink(0, "lost\n", 2, 0);
        } catch (long value) {
            return static_cast<int>(value);
        }
        return 0;
    });
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(ReadFile(dir.File("stdout")), "lost\n");
}

// The program's own start-up object: registration before main, clean-up after it.
TEST(StartUp, ProgramRegistersBeforeMainAndClosesConsoleAtExit) {
    TempDir dir;
    // A separate program is needed because its start-up object has to run before its own main, a
    // point this test process has already passed.
    support::ChildRun run = support::ExecOnTerminal(dir.path(), "C.UTF-8", OUTPUT_STARTUP_PROBE);
    EXPECT_EQ(run.exitCode, 0) << "2: trace off, 3: locale changed";
    EXPECT_EQ(run.console,
              "\x1b[91m\xd0\x9e\xd1\x88\xd0\xb8\xd0\xb1\xd0\xba\xd0\xb0\n"  // Ошибка
              "\x1b[0m"
              "done\n" +
                  kClosing);
    // The files are named after the program that runs, here the probe and not this test.
    EXPECT_EQ(ReadFile(dir.File("output_startup_probe.rep.txt")),
              "\xce\xf8\xe8\xe1\xea\xe0\ndone\n");
    EXPECT_EQ(ReadFile(dir.File("output_startup_probe.plan.txt")), "");
}

struct BaseNameCase {
    const char* path;
    const char* base;
};

TEST(ProgramBaseName, NameAfterLastSlashBeforeLastDot) {
    // The directory is removed before the dot is looked for; otherwise "/a.b/prog" would be cut
    // inside "a.b". Only the last dot counts, so "archive.tar.gz" keeps "archive.tar".
    const BaseNameCase cases[] = {
        {"/usr/bin/nuvar-read-num", "nuvar-read-num"},
        {"/opt/tool/nuvar-read-num.bin", "nuvar-read-num"},
        {"/a.b/prog", "prog"},  // a dot in a directory is no extension
        {"/x/archive.tar.gz", "archive.tar"},
        {"/x/.hidden", ".hidden"},  // a dot at the start of the name stays
        {"/x/name.", "name"},
        {"prog.exe", "prog"},
        {"prog", "prog"},
        {"/x/", ""},
        {"", ""},
    };
    for (const BaseNameCase& c : cases) {
        EXPECT_EQ(BaseNameOfPath(c.path), c.base) << c.path;
    }
    // This is the name of the test's own executable, so renaming that breaks the check.
    EXPECT_EQ(ProgramBaseName(), "output_test");
}

struct ConversionCase {
    const char* codeset;
    std::string text;
    std::string converted;
};

TEST(CharsetConverter, ConvertsWindows1251AndMarksMissingCharacters) {
    // A character that the target charset lacks becomes a single "?". With an unknown charset,
    // ASCII still passes and 0xc0 becomes "?".
    const ConversionCase cases[] = {
        {"UTF-8", "", ""},
        {"UTF-8", "plain %s\n", "plain %s\n"},
        {"UTF-8", "\xc0\xff\xa8\xb8", "\xd0\x90\xd1\x8f\xd0\x81\xd1\x91"},  // "АяЁё"
        {"UTF-8",
         "a\x98"
         "b",
         "a?b"},                                     // unassigned byte
        {"IBM866", "\xc0\xff\xb9", "\x80\xef\xfc"},  // "Ая№" in OEM 866
        {"ISO-8859-1", "\xa0\xc0x", "\xa0?x"},       // no Cyrillic in Latin-1
        {"NO-SUCH-CHARSET", "ok\xc0", "ok?"},
    };
    for (const ConversionCase& c : cases) {
        CharsetConverter converter(c.codeset);
        EXPECT_EQ(converter.Convert(c.text), c.converted) << c.codeset << " " << c.text;
    }
    CharsetConverter utf8("UTF-8");
    // Each 0xc0 turns into two UTF-8 bytes, so 100000 bytes must give 200000. Output space sized
    // by the input would lose half.
    std::string longText(100000, '\xc0');
    EXPECT_EQ(utf8.Convert(longText).size(), 200000u);
}

// --bell: one BEL on the terminal after a read that succeeded, two after one that failed, in
// their place among the messages; none in the report file or on standard output.
TEST(Bell, RingsOnTheTerminalOnceOrTwice) {
    TempDir dir;
    const std::string out = dir.File("stdout");
    const support::ChildRun run = support::RunOnTerminal(dir.path(), "C.UTF-8", [&]() {
        if (std::freopen(out.c_str(), "w", stdout) == nullptr) {
            return 1;
        }
        RegisterOutputAtStartUp();
        RingBell(true);
        OutputSink(0, "x\n", kHarnessMessage, kInfo);
        RingBell(false);
        OutputCleanUpAtExit();
        RingBell(true);  // after the clean-up: nothing
        return 0;
    });
    ASSERT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.console, "\ax\n\a\a" + kClosing);
    EXPECT_EQ(ReadFile(dir.File(ProgramBaseName() + ".rep.txt")), "x\n");
    EXPECT_EQ(ReadFile(out), "");
}

// Without a terminal the bell is nowhere: not on standard output, not in a file.
TEST(Bell, SilentWithoutATerminal) {
    TempDir dir;
    const std::string out = dir.File("stdout");
    const support::ChildRun run = support::RunDetached(dir.path(), "C.UTF-8", out, [&]() {
        RegisterOutputAtStartUp();
        RingBell(true);
        RingBell(false);
        OutputCleanUpAtExit();
        return 0;
    });
    ASSERT_EQ(run.exitCode, 0);
    EXPECT_EQ(ReadFile(out), "");
    EXPECT_FALSE(std::filesystem::exists(dir.File(ProgramBaseName() + ".rep.txt")));
}

}  // namespace
