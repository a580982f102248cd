// The program run as a user runs it: on the real PC/SC stack (pcscd, vpcd and virtual cards
// described by each test), with its console on a pseudo-terminal, its standard output on a pipe
// of its own, in a fresh working directory.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/bytes.hpp"
#include "tests/support/cases.hpp"
#include "tests/support/child.hpp"
#include "tests/support/scratch.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* kReader0 = "Virtual PCD 00 00";
constexpr const char* kReader1 = "Virtual PCD 00 01";
constexpr const char* kReportFile = "nuvar-read-num.rep.txt";
constexpr const char* kPlanFile = "nuvar-read-num.plan.txt";

// Generous bounds: they only keep a broken run from hanging the suite.
constexpr auto kRunLimit = std::chrono::seconds(90);
constexpr int kRunnerTimeoutSeconds = 75;

std::string ReadFile(const fs::path& path) {
    return support::ReadFile(path).value_or("");
}

void WriteFile(const fs::path& path, const std::string& text) {
    support::WriteFile(path, text);
}

// The console text without its colour changes (ESC [ digits m).
std::string WithoutColours(const std::string& text) {
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            size_t end = i + 2;
            while (end < text.size() &&
                   (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == ';')) {
                ++end;
            }
            if (end < text.size() && text[end] == 'm') {
                i = end;
                continue;
            }
        }
        plain += text[i];
    }
    return plain;
}

// The lines of a card's log file, one received command each.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A virtual card in the rig's configuration format. The defaults answer the six commands of
// the script on T=0: the chip serial through a 6Cxx re-issue, the records through 61xx and
// GET RESPONSE.
struct Card {
    std::string atr = "3B 02 14 50";
    std::string selectDf = "90 00";
    std::string otp = "11 22 33 44 55 66 77 88 90 00 via6C";
    std::string record08 = "02 03 41 42 43 90 00 via61";
    std::string record07 = "01 05 12 34 56 78 9A 90 00 via61";
    bool t1 = false;  // commands without data then go out as the bare four-byte header
    int closeAfter = 0;
    // Cards one after another: card K answers the card serial and the chip serial plus K - 1,
    // and leaves once record 07 was read; the next comes `pauseMs` later.
    int cycle = 0;
    int pauseMs = 0;
    int delayMs = 0;  // before each answer

    std::string Config(const fs::path& log) const {
        const std::string p3 = t1 ? "" : " 00";
        std::string text = "atr " + atr + "\n";
        text += "answer 00 A4 00 0C 02 3F 00 = 90 00\n";
        text += "answer 00 A4 04 0C 0B 53 79 73 5F 70 72 6F 66 69 6C 65 = " + selectDf + "\n";
        text += "answer 80 FE 06 00" + p3 + " = " + otp + "\n";
        text += "answer 00 A4 00 0C 02 52 03 = 90 00\n";
        text += "answer 00 B2 08 00" + p3 + " = " + record08 + "\n";
        text += "answer 00 B2 07 00" + p3 + " = " + record07 + "\n";
        if (closeAfter > 0) {
            text += "close-after " + std::to_string(closeAfter) + "\n";
        }
        if (cycle > 0) {
            text += "serial 80 FE 06 00" + p3 + " = 0 7\n";
            text += "serial 00 B2 07 00" + p3 + " = 2 5\n";
            text += "leave-after 00 B2 07 00\n";
            text += "cycle " + std::to_string(cycle) + "\n";
            text += "pause " + std::to_string(pauseMs) + "\n";
        }
        if (delayMs > 0) {
            text += "delay " + std::to_string(delayMs) + "\n";
        }
        text += "log " + log.string() + "\n";
        return text;
    }
};

Card T1Card() {
    Card card;
    card.atr = "3B 80 80 01 01";
    card.t1 = true;
    card.otp = "11 22 33 44 55 66 77 88 90 00";
    card.record08 = "02 03 41 42 43 90 00";
    card.record07 = "01 05 12 34 56 78 9A 90 00";
    return card;
}

struct RunSpec {
    std::vector<std::optional<Card>> cards = {Card{}};  // per reader; none: an empty reader
    std::vector<std::string> args = {std::string("-a") + kReader0};
    std::optional<std::string> readersIni;
    std::vector<std::string> rigOptions;                    // --no-readers, --no-pcscd
    std::function<void(const fs::path& work)> prepareWork;  // before the run starts
    std::string redirection;           // shell redirections the program starts with, such as ">&-"
    std::vector<std::string> wrapper;  // runs the program as its last arguments
    std::vector<std::pair<std::string, std::string>> environment;  // set for the run
};

struct Outcome {
    int exitCode = -1;
    std::string out;         // standard output
    std::string console;     // what reached the terminal, colours removed
    std::string rawConsole;  // what reached the terminal, byte for byte
};

// In a sanitizer build of the program, a leak or a memory error is reported on standard error
// and ends the run with an exit code of its own; the one leak the tool keeps on purpose (the
// listing session) is suppressed in leaks.supp, and nothing else is. A build without the
// sanitizers ignores these variables.
constexpr const char* kSanitizerExitCode = "86";

std::vector<std::pair<std::string, std::string>> SanitizerOptions() {
    const std::string exitCode = std::string("exitcode=") + kSanitizerExitCode;
    return {
        {"ASAN_OPTIONS", "detect_leaks=1:" + exitCode},
        {"LSAN_OPTIONS",
         std::string("suppressions=") + NUVAR_LEAK_SUPPRESSIONS + ":print_suppressions=0"},
        {"UBSAN_OPTIONS", "print_stacktrace=1:" + exitCode},
    };
}

// The first sanitizer report in a run's standard error, or nothing.
std::string SanitizerReport(const std::string& stderrText) {
    for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
        const size_t at = stderrText.find(mark);
        if (at != std::string::npos) {
            return stderrText.substr(at);
        }
    }
    return "";
}

// One run of the program under the rig runner, on a terminal of its own
// (support::TerminalProcess).
class ProgramRun {
  public:
    ProgramRun(const fs::path& dir, const RunSpec& spec) : dir_(dir) {
        std::vector<std::string> argv = {NUVAR_RUNNER,
                                         "--vcard",
                                         NUVAR_VCARD,
                                         "--waiter",
                                         NUVAR_RIG_WAIT,
                                         "--timeout",
                                         std::to_string(kRunnerTimeoutSeconds)};
        for (const std::string& option : spec.rigOptions) {
            argv.push_back(option);
        }
        for (size_t i = 0; i < spec.cards.size(); ++i) {
            argv.push_back("--card");
            if (spec.cards[i]) {
                const fs::path config = dir / ("card" + std::to_string(i) + ".conf");
                WriteFile(config, spec.cards[i]->Config(CardLog(i)));
                argv.push_back(config.string());
            } else {
                argv.push_back("none");
            }
        }
        argv.push_back("--");
        if (!spec.redirection.empty()) {
            argv.insert(argv.end(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + spec.redirection});
        }
        argv.insert(argv.end(), spec.wrapper.begin(), spec.wrapper.end());
        argv.push_back(NUVAR_PROGRAM);
        argv.insert(argv.end(), spec.args.begin(), spec.args.end());

        const fs::path work = dir / "work";
        fs::create_directory(work);
        if (spec.readersIni) {
            WriteFile(work / "readers.ini", *spec.readersIni);
        }
        if (spec.prepareWork) {
            spec.prepareWork(work);
        }

        support::TerminalProcess::Launch launch;
        launch.argv = argv;
        launch.directory = work.string();
        launch.stderrFile = (dir / "stderr.txt").string();
        launch.environment = SanitizerOptions();
        launch.environment.emplace_back("LC_ALL", "C.UTF-8");
        launch.environment.insert(launch.environment.end(), spec.environment.begin(),
                                  spec.environment.end());
        process_.emplace(launch);
        started_ = std::chrono::steady_clock::now();
    }

    fs::path CardLog(size_t reader) const {
        return dir_ / ("card" + std::to_string(reader) + ".log");
    }
    fs::path Work() const { return dir_ / "work"; }
    pid_t SessionId() const { return process_->Pid(); }

    void Input(const std::string& text) { ASSERT_TRUE(process_->Input(text)); }
    void CloseInput() { process_->CloseInput(); }

    // Reads both outputs until standard output holds `text` (or ends, or the bound passes).
    bool WaitForOutput(const std::string& text) {
        while (!Holds(process_->Output(), text) && !process_->OutputEnded() && InTime()) {
            process_->Pump(kPumpMs);
        }
        return Holds(process_->Output(), text);
    }

    // Reads both outputs until standard output holds `text` `count` times.
    bool WaitForOutputTimes(const std::string& text, size_t count) {
        while (Occurrences(process_->Output(), text) < count && !process_->OutputEnded() &&
               InTime()) {
            process_->Pump(kPumpMs);
        }
        return Occurrences(process_->Output(), text) >= count;
    }

    // The same for the console.
    bool WaitForConsole(const std::string& text) {
        while (!Holds(WithoutColours(process_->Console()), text) && InTime()) {
            process_->Pump(kPumpMs);
        }
        return Holds(WithoutColours(process_->Console()), text);
    }

    bool Exited() { return process_->Exited(); }

    Outcome Finish() {
        while (!(Exited() && process_->OutputEnded()) && InTime()) {
            process_->Pump(kPumpMs);
        }
        if (!Exited()) {
            ADD_FAILURE() << "the run did not end in time";
            process_->Stop();
        }
        // The program's last console write is the closing text; wait for it to come through
        // the terminal (it always comes: the console writer is closed at exit).
        const auto drainUntil = std::chrono::steady_clock::now() + kDrainLimit;
        while (!EndsWithClosingText(process_->Console()) &&
               std::chrono::steady_clock::now() <= drainUntil) {
            process_->Pump(kDrainPumpMs);
        }
        EXPECT_EQ(SanitizerReport(Stderr()), "");
        Outcome outcome;
        outcome.exitCode = process_->ExitCode();
        outcome.out = process_->Output();
        outcome.console = WithoutColours(process_->Console());
        outcome.rawConsole = process_->Console();
        return outcome;
    }

    std::string Stderr() const { return ReadFile(dir_ / "stderr.txt"); }

  private:
    static constexpr int kPumpMs = 100;
    static constexpr int kDrainPumpMs = 50;
    static constexpr auto kDrainLimit = std::chrono::seconds(10);

    static bool Holds(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }
    static size_t Occurrences(const std::string& text, const std::string& part) {
        size_t count = 0;
        for (size_t at = text.find(part); at != std::string::npos;
             at = text.find(part, at + part.size())) {
            ++count;
        }
        return count;
    }
    static bool EndsWithClosingText(const std::string& console) {
        return console.size() >= 2 && console.compare(console.size() - 2, 2, " \n") == 0;
    }
    bool InTime() const { return std::chrono::steady_clock::now() - started_ < kRunLimit; }

    fs::path dir_;
    std::optional<support::TerminalProcess> process_;
    std::chrono::steady_clock::time_point started_;
};

// The process of the program itself among the runner's processes (they share its session).
pid_t FindProgram(pid_t session) {
    const fs::path program = fs::canonical(NUVAR_PROGRAM);
    std::map<pid_t, pid_t> parents;  // the program's processes in the session, and their parents
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code error;
        if (fs::read_symlink(entry.path() / "exe", error) != program) {
            continue;
        }
        const std::string stat = ReadFile(entry.path() / "stat");
        const size_t nameEnd = stat.rfind(')');
        if (nameEnd == std::string::npos || nameEnd + 2 > stat.size()) {
            continue;
        }
        std::istringstream fields(stat.substr(nameEnd + 2));
        std::string state;
        pid_t ppid = 0;
        pid_t pgrp = 0;
        pid_t sid = 0;
        fields >> state >> ppid >> pgrp >> sid;
        if (sid == session) {
            parents[static_cast<pid_t>(std::stol(name))] = ppid;
        }
    }
    // A watch's reads in processes of their own are the program's children; the watch is not.
    for (const auto& [pid, parent] : parents) {
        if (parents.count(parent) == 0) {
            return pid;
        }
    }
    return -1;
}

// True while the process is blocked in read() on its standard input.
bool ReadingStdin(pid_t pid) {
    std::istringstream syscall(ReadFile("/proc/" + std::to_string(pid) + "/syscall"));
    long number = -1;
    std::string fd;
    syscall >> number >> fd;
    return number == SYS_read && fd == "0x0";
}

constexpr int kSkipped = 77;

// Whether this machine can have the rig, asked once: 0 yes, kSkipped no (the runner has said
// why), anything else a failure (in CI a missing rig is one).
int RigProbe() {
    static const int status = [] {
        const int result = std::system((std::string("'") + NUVAR_RUNNER + "' --probe").c_str());
        return WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    }();
    return status;
}

class E2eTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const int probe = RigProbe();
        if (probe == kSkipped) {
            // CTest runs each test alone and reports this exit code as skipped.
            std::fflush(nullptr);
            std::_Exit(kSkipped);
        }
        ASSERT_EQ(probe, 0) << "the PC/SC rig cannot run here";
    }
    void TearDown() override {
        if (HasFailure()) {
            scratch_.Keep();
            std::cerr << "run files kept in " << dir_ << "\n";
        }
    }

    Outcome RunToEnd(const RunSpec& spec, const std::string& input = "") {
        ProgramRun run(dir_, spec);
        if (!input.empty()) {
            run.Input(input);
        }
        run.CloseInput();
        Outcome outcome = run.Finish();
        last_stderr_ = run.Stderr();
        return outcome;
    }

    fs::path Work() const { return dir_ / "work"; }
    std::vector<std::string> CardLog(size_t reader) const {
        return Lines(ReadFile(dir_ / ("card" + std::to_string(reader) + ".log")));
    }

    support::ScratchDirectory scratch_;
    fs::path dir_ = scratch_.path();
    std::string last_stderr_;
};

const std::string kResult = "\nSerial Number: 123456789A\nNUVAR: ABC.11223344556677\n";
const std::string kWarning = "Warning! No Serial Number info!\nMCU SN:11223344556677\n";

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

// The longest ATR that ISO/IEC 7816-3 allows (and pcscd carries): 33 bytes, with interface
// bytes up to TB5, fifteen historical bytes and the check byte.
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

Card With(Card card, std::string Card::*field, const std::string& value) {
    card.*field = value;
    return card;
}

Card ClosingAfter(int commands) {
    Card card;
    card.closeAfter = commands;
    return card;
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

RunSpec Spec(std::vector<std::optional<Card>> cards, std::vector<std::string> args,
             std::optional<std::string> ini = std::nullopt, std::vector<std::string> rig = {}) {
    RunSpec spec;
    spec.cards = std::move(cards);
    spec.args = std::move(args);
    spec.readersIni = std::move(ini);
    spec.rigOptions = std::move(rig);
    return spec;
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

// The dynamic symbols that a program file defines, by name.
std::set<std::string> ExportedSymbols(const std::string& program) {
    const std::string command = "nm -D --defined-only '" + program + "'";
    std::set<std::string> symbols;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return symbols;
    }
    char line[1024];
    while (fgets(line, sizeof line, pipe) != nullptr) {
        std::istringstream fields(line);
        std::vector<std::string> parts;
        for (std::string part; fields >> part;) {
            parts.push_back(part);
        }
        if (!parts.empty()) {
            symbols.insert(parts.back());
        }
    }
    EXPECT_EQ(pclose(pipe), 0) << command;
    return symbols;
}

// Mangled names in namespace std (members and free functions) and in libstdc++'s own
// __gnu_cxx.
constexpr const char* kStandardLibraryPrefixes[] = {"_ZNSt", "_ZNKSt", "_ZSt", "_ZN9__gnu_cxx"};

TEST(E2eProgramFile, ExportsTheCardIoFunctions) {
    std::set<std::string> cio;
    std::set<std::string> others;
    for (const std::string& symbol : ExportedSymbols(NUVAR_PROGRAM)) {
        (symbol.rfind("CIO", 0) == 0 ? cio : others).insert(symbol);
    }
    // What an empty program built the same way exports belongs to the toolchain.
    const std::set<std::string> toolchain = ExportedSymbols(NUVAR_EXPORT_REFERENCE);
    const std::set<std::string> expected = {"CIOOpenA",
                                            "CIOOpenExA",
                                            "CIOClose",
                                            "CIOReset",
                                            "CIOEnumReadersA",
                                            "CIOIsCardStateA",
                                            "CIOGetAttrib",
                                            "CIOGetCurrentProtocol",
                                            "CIOBeginTransaction",
                                            "CIOEndTransaction",
                                            "CIOCmd",
                                            "CIORawCmd",
                                            "CIOGetAnswer",
                                            "CIOGetAnswerSize",
                                            "CIOGetStatusWord",
                                            "CIOAutomateT0",
                                            "CIOSetLogA",
                                            "CIOAllowLogging",
                                            "CIOSetLogContext",
                                            "CIOGetMessageA",
                                            "CIOSetErrorMode",
                                            "CIOGetLastError"};
    EXPECT_EQ(cio, expected);
    // Beside them only what dynamic linking itself puts there: data copied from the shared
    // libraries (versioned names such as stdout@GLIBC_2.2.5) and, with the shared C++ runtime
    // only, the standard library's own weak instantiations, which the libstdc++ shared object
    // must bind to. Nothing of the program's own.
    for (const std::string& symbol : others) {
        const bool copied = symbol.find('@') != std::string::npos;
        bool standard = false;
        for (const char* prefix : kStandardLibraryPrefixes) {
            standard = standard || symbol.rfind(prefix, 0) == 0;
        }
        EXPECT_TRUE(copied || toolchain.count(symbol) != 0 ||
                    (!NUVAR_STATIC_CXX_RUNTIME && standard))
            << "also exported: " << symbol;
    }
}

TEST_F(E2eTest, InstallPutsProgramLibraryHeaderAndManualPageInPlace) {
    const std::string command = std::string("'") + NUVAR_CMAKE + "' --install '" + NUVAR_BUILD_DIR +
                                "' --prefix '" + (dir_ / "prefix").string() + "' >'" +
                                (dir_ / "install.txt").string() + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << ReadFile(dir_ / "install.txt");
    const fs::path prefix = dir_ / "prefix";
    EXPECT_TRUE(fs::exists(prefix / "bin/nuvar-read-num"));
    EXPECT_TRUE(fs::exists(prefix / "include/cardio/cardio.h"));
    EXPECT_TRUE(fs::exists(prefix / "share/man/man1/nuvar-read-num.1"));
    bool library = false;
    fs::path pkgconfig;
    for (const auto& entry : fs::recursive_directory_iterator(prefix)) {
        const std::string name = entry.path().filename();
        library = library || name.rfind("libcardio.so", 0) == 0;
        pkgconfig = name == "cardio.pc" ? entry.path().parent_path() : pkgconfig;
    }
    EXPECT_TRUE(library);
    ASSERT_FALSE(pkgconfig.empty());
    // The pkg-config file names the prefix installed to, not the one the build was configured
    // with.
    const std::string query = "PKG_CONFIG_PATH='" + pkgconfig.string() +
                              "' pkg-config --variable=includedir cardio >'" +
                              (dir_ / "includedir.txt").string() + "'";
    ASSERT_EQ(std::system(query.c_str()), 0);
    EXPECT_EQ(ReadFile(dir_ / "includedir.txt"), (prefix / "include").string() + "\n");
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

const std::string kAtReader0 = std::string("-a") + kReader0;

// The reason line of a reader that PC/SC does not know.
std::string UnknownReader(const std::string& name) {
    return "nuvar-read-num: cannot open reader \"" + name +
           "\": SCARD_E_UNKNOWN_READER (0x80100009) Unknown reader specified\n";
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
                   "nuvar-read-num: no card in No such reader within 1 s\n", ""},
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

// Threads of the process: the wait's watcher is there only while the program waits.
size_t ThreadCount(pid_t pid) {
    size_t count = 0;
    std::error_code error;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
         !error && it != end; it.increment(error)) {
        ++count;
    }
    return count;
}

// The program of the run once it waits for a card, or -1.
pid_t WaitingProgram(ProgramRun& run) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until && !run.Exited()) {
        const pid_t program = FindProgram(run.SessionId());
        if (program > 0 && ThreadCount(program) == 2) {
            return program;
        }
        usleep(20000);
    }
    return -1;
}

TEST_F(E2eTest, WaitReadsTheCardOnceItIsInserted) {
    // The reader is empty until the test says so; then the wrapper starts the card.
    const fs::path go = dir_ / "insert";
    const fs::path config = dir_ / "inserted.conf";
    WriteFile(config, Card{}.Config(dir_ / "inserted.log"));
    RunSpec spec;
    spec.cards = {std::nullopt};
    spec.args = {"--wait", kAtReader0};
    spec.wrapper = {"bash",
                    "-c",
                    "go=$1 vcard=$2 conf=$3; shift 3\n"
                    "env --default-signal=INT \"$@\" 0<&0 & program=$!\n"
                    "while [ ! -e \"$go\" ]; do sleep 0.05; done\n"
                    "\"$vcard\" --port \"$NUVAR_RIG_PORT\" \"$conf\" >/dev/null 2>&1 &\n"
                    "wait \"$program\"",
                    "-",
                    go.string(),
                    NUVAR_VCARD,
                    config.string()};
    ProgramRun run(dir_, spec);
    ASSERT_GT(WaitingProgram(run), 0) << "the program does not wait: " << run.Stderr();
    EXPECT_FALSE(run.Exited());
    WriteFile(go, "");
    const Outcome outcome = run.Finish();
    EXPECT_EQ(outcome.exitCode, 0) << run.Stderr();
    EXPECT_EQ(outcome.out, kResult);
    EXPECT_EQ(Lines(ReadFile(dir_ / "inserted.log")).size(), 9u);
}

TEST_F(E2eTest, InterruptWhileWaitingEndsCleanlyWithExitCode1) {
    RunSpec spec;
    spec.cards = {std::nullopt};
    spec.args = {kAtReader0, "--wait", "/log"};
    ProgramRun run(dir_, spec);
    const pid_t program = WaitingProgram(run);
    ASSERT_GT(program, 0) << "the program does not wait: " << run.Stderr();
    ASSERT_EQ(kill(program, SIGINT), 0);
    const Outcome outcome = run.Finish();
    EXPECT_EQ(outcome.exitCode, 1) << run.Stderr();
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(run.Stderr(), "nuvar-read-num: interrupted while waiting for a card\n");
    // The exit clean-up ran (its closing text reached the console), and nothing was said
    // before, so no file was begun.
    EXPECT_EQ(outcome.console, " \n");
    EXPECT_FALSE(fs::exists(Work() / kReportFile));
    EXPECT_FALSE(fs::exists(Work() / kPlanFile));
}

// --json: the one line on standard output, read back by a JSON parser, for every outcome and
// for card texts that try to break out of their string.
struct JsonCase {
    const char* name;
    RunSpec spec;
    nlohmann::json expected;
    std::string err;
    std::string console = " \n";  // what the console shows, the closing text included
};

void PrintTo(const JsonCase& param, std::ostream* out) {
    *out << param.name;
}

// The record of a read of the default card.
nlohmann::json DefaultRecord() {
    return {{"schema_version", "1.0"},
            {"reader", kReader0},
            {"atr", "3B021450"},
            {"protocol", "T=0"},
            {"serial_number", "123456789A"},
            {"text", "ABC"},
            {"chip_serial", "11223344556677"},
            {"outcome", "read"},
            {"message", nullptr},
            {"pcsc_error", nullptr},
            {"exit_code", 0}};
}

const std::vector<std::string> kJsonFields = {
    "schema_version", "reader",  "atr",     "protocol",   "serial_number", "text",
    "chip_serial",    "outcome", "message", "pcsc_error", "exit_code"};

nlohmann::json Changed(nlohmann::json changes, nlohmann::json record = DefaultRecord()) {
    record.update(changes);
    return record;
}

// A record of a run that never reached a card.
nlohmann::json NotConnected(const nlohmann::json& changes) {
    return Changed(changes, Changed({{"atr", nullptr},
                                     {"protocol", nullptr},
                                     {"serial_number", nullptr},
                                     {"text", nullptr},
                                     {"chip_serial", nullptr}}));
}

nlohmann::json PcscError(const char* code, const char* name) {
    return {{"code", code}, {"name", name}};
}

RunSpec Json(RunSpec spec) {
    spec.args.push_back("--json");
    return spec;
}

// Record 08 with every byte of the code page's upper half, and what those are in UTF-8
// (0x98, which the code page leaves undefined, as U+FFFD).
std::string UpperHalfRecord() {
    std::string record = "02 81";
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02X", byte);
        record += hex;
    }
    return record + " 90 00 via61";
}
const std::string kUpperHalfUtf8 =
    "\xD0\x82\xD0\x83\xE2\x80\x9A\xD1\x93\xE2\x80\x9E\xE2\x80\xA6\xE2\x80\xA0\xE2\x80\xA1\xE2\x82"
    "\xAC"
    "\xE2\x80\xB0\xD0\x89\xE2\x80\xB9\xD0\x8A\xD0\x8C\xD0\x8B\xD0\x8F\xD1\x92\xE2\x80\x98\xE2\x80"
    "\x99"
    "\xE2\x80\x9C\xE2\x80\x9D\xE2\x80\xA2\xE2\x80\x93\xE2\x80\x94\xEF\xBF\xBD\xE2\x84\xA2\xD1\x99"
    "\xE2"
    "\x80\xBA\xD1\x9A\xD1\x9C\xD1\x9B\xD1\x9F\xC2\xA0\xD0\x8E\xD1\x9E\xD0\x88\xC2\xA4\xD2\x90\xC2"
    "\xA6"
    "\xC2\xA7\xD0\x81\xC2\xA9\xD0\x84\xC2\xAB\xC2\xAC\xC2\xAD\xC2\xAE\xD0\x87\xC2\xB0\xC2\xB1\xD0"
    "\x86"
    "\xD1\x96\xD2\x91\xC2\xB5\xC2\xB6\xC2\xB7\xD1\x91\xE2\x84\x96\xD1\x94\xC2\xBB\xD1\x98\xD0\x85"
    "\xD1"
    "\x95\xD1\x97\xD0\x90\xD0\x91\xD0\x92\xD0\x93\xD0\x94\xD0\x95\xD0\x96\xD0\x97\xD0\x98\xD0\x99"
    "\xD0"
    "\x9A\xD0\x9B\xD0\x9C\xD0\x9D\xD0\x9E\xD0\x9F\xD0\xA0\xD0\xA1\xD0\xA2\xD0\xA3\xD0\xA4\xD0\xA5"
    "\xD0"
    "\xA6\xD0\xA7\xD0\xA8\xD0\xA9\xD0\xAA\xD0\xAB\xD0\xAC\xD0\xAD\xD0\xAE\xD0\xAF\xD0\xB0\xD0\xB1"
    "\xD0"
    "\xB2\xD0\xB3\xD0\xB4\xD0\xB5\xD0\xB6\xD0\xB7\xD0\xB8\xD0\xB9\xD0\xBA\xD0\xBB\xD0\xBC\xD0\xBD"
    "\xD0"
    "\xBE\xD0\xBF\xD1\x80\xD1\x81\xD1\x82\xD1\x83\xD1\x84\xD1\x85\xD1\x86\xD1\x87\xD1\x88\xD1\x89"
    "\xD1"
    "\x8A\xD1\x8B\xD1\x8C\xD1\x8D\xD1\x8E\xD1\x8F";

class JsonCaseTest : public E2eTest, public ::testing::WithParamInterface<JsonCase> {};

TEST_P(JsonCaseTest, OneObjectOnOneLineInPlaceOfTheResultLines) {
    const JsonCase& param = GetParam();
    const Outcome run = RunToEnd(param.spec);
    ASSERT_FALSE(run.out.empty());
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
    const nlohmann::ordered_json record = nlohmann::ordered_json::parse(run.out);
    std::vector<std::string> fields;
    for (const auto& [field, value] : record.items()) {
        fields.push_back(field);
    }
    EXPECT_EQ(fields, kJsonFields);
    EXPECT_EQ(nlohmann::json::parse(run.out), param.expected) << run.out;
    EXPECT_EQ(run.exitCode, param.expected["exit_code"].get<int>());
    EXPECT_EQ(last_stderr_, param.err);
    EXPECT_EQ(run.console, param.console);
}

const RunSpec kDefault = Json(RunSpec{});

INSTANTIATE_TEST_SUITE_P(
    Outcomes, JsonCaseTest,
    ::testing::Values(
        JsonCase{"Read", kDefault, DefaultRecord(), ""},
        JsonCase{"ReadT1", Json(Spec({T1Card()}, {kAtReader0})),
                 Changed({{"atr", "3B80800101"}, {"protocol", "T=1"}}), ""},
        // Quote, backslash, line ends, an escape sequence, DEL, Cyrillic, 0x98; the zero
        // byte ends the text.
        JsonCase{"HostileText",
                 Json(Spec({With(Card{}, &Card::record08,
                                 "02 03 22 5C 0A 0D 09 01 1B 5B 32 4A 7F C0 FF 98 00 41 90 00 "
                                 "via61")},
                           {kAtReader0})),
                 Changed({{"text", "\"\\\n\r\t\x01\x1b[2J\x7f\xD0\x90\xD1\x8F\xEF\xBF\xBD"}}), ""},
        JsonCase{"UpperHalfText",
                 Json(Spec({With(Card{}, &Card::record08, UpperHalfRecord())}, {kAtReader0})),
                 Changed({{"text", kUpperHalfUtf8}}), ""},
        JsonCase{"EmptyRecord08",
                 Json(Spec({With(Card{}, &Card::record08, "90 00")}, {kAtReader0})),
                 Changed({{"text", "-"}}), ""},
        JsonCase{"NoSerialNumber",
                 Json(Spec({With(Card{}, &Card::record07, "6A 83")}, {kAtReader0})),
                 Changed({{"serial_number", nullptr},
                          {"text", nullptr},
                          {"outcome", "no_serial_number"},
                          {"message", "Warning! No Serial Number info!"},
                          {"exit_code", 2}}),
                 "nuvar-read-num: cannot read the serial number of the card in reader \"" +
                     std::string(kReader0) + "\"\n"},
        JsonCase{"WrongCard", Json(Spec({With(Card{}, &Card::selectDf, "6A 82")}, {kAtReader0})),
                 Changed({{"serial_number", nullptr},
                          {"text", nullptr},
                          {"chip_serial", nullptr},
                          {"outcome", "wrong_card"},
                          {"message", "Error! Wrong card inserted!"},
                          {"exit_code", 2}}),
                 "nuvar-read-num: cannot read the chip of the card in reader \"" +
                     std::string(kReader0) + "\"\n"},
        JsonCase{"UnknownReader", Json(Spec({Card{}}, {"-aNo Such Reader"})),
                 NotConnected({{"reader", "No Such Reader"},
                               {"outcome", "cannot_open_reader"},
                               {"message", "Error! Can not open reader!"},
                               {"pcsc_error", PcscError("0x80100009", "SCARD_E_UNKNOWN_READER")},
                               {"exit_code", 2}}),
                 UnknownReader("No Such Reader")},
        JsonCase{"NoCard", Json(Spec({std::nullopt}, {kAtReader0})),
                 NotConnected({{"outcome", "cannot_open_reader"},
                               {"message", "Error! Can not open reader!"},
                               {"pcsc_error", PcscError("0x8010000C", "SCARD_E_NO_SMARTCARD")},
                               {"exit_code", 2}}),
                 "nuvar-read-num: cannot open reader \"" + std::string(kReader0) +
                     "\": SCARD_E_NO_SMARTCARD (0x8010000C) No smart card in the reader\n"},
        JsonCase{"ServiceStopped", Json(Spec({}, {kAtReader0}, std::nullopt, {"--no-pcscd"})),
                 NotConnected({{"outcome", "cannot_open_reader"},
                               {"message", "Error! Can not open reader!"},
                               {"pcsc_error", PcscError("0x8010001D", "SCARD_E_NO_SERVICE")},
                               {"exit_code", 2}}),
                 "nuvar-read-num: cannot open reader \"" + std::string(kReader0) +
                     "\": SCARD_E_NO_SERVICE (0x8010001D) Smart card service not running\n"},
        // No reader settled: none to name.
        JsonCase{"NoReaders", Json(Spec({}, {}, std::nullopt, {"--no-readers"})),
                 NotConnected({{"reader", nullptr}, {"outcome", "failed"}, {"exit_code", 1}}),
                 "nuvar-read-num: no readers found\n",
                 "No readers found!\nException in main\n \n"}),
    support::CaseName{});

// With /log the console and the report show what they show without --json; only standard
// output changes.
TEST_F(E2eTest, JsonLeavesConsoleAndReportAsTheyAre) {
    RunSpec plain;
    plain.args.push_back("/log");
    const Outcome shown = RunToEnd(plain);
    const std::string report = ReadFile(Work() / kReportFile);
    ASSERT_EQ(shown.out, kResult);
    fs::remove_all(Work());

    const Outcome json = RunToEnd(Json(plain));
    EXPECT_EQ(json.exitCode, 0) << last_stderr_;
    EXPECT_EQ(json.console, shown.console);
    EXPECT_EQ(ReadFile(Work() / kReportFile), report);
    EXPECT_EQ(nlohmann::json::parse(json.out), DefaultRecord());
}

// The tool options keep their own answers, with --json or without.
TEST_F(E2eTest, JsonDoesNotChangeAToolOption) {
    const Outcome run = RunToEnd(Spec({Card{}}, {"--json", "--list-readers"}));
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    EXPECT_EQ(run.out, std::string(kReader0) + "\n" + kReader1 + "\n");
}

// What card K of a cycle of default cards prints: the card serial and the chip serial count up.
std::string CycledResult(unsigned long long card, const std::string& text = "ABC") {
    char line[128];
    std::snprintf(line, sizeof line, "\nSerial Number: %010llX\nNUVAR: %s.%014llX\n",
                  0x123456789AULL + card - 1, text.c_str(), 0x11223344556677ULL + card - 1);
    return line;
}

std::string CycledResults(unsigned long long first, unsigned long long last) {
    std::string text;
    for (unsigned long long card = first; card <= last; ++card) {
        text += CycledResult(card);
    }
    return text;
}

Card Cycling(int cards, int pauseMs = 0) {
    Card card;
    card.cycle = cards;
    card.pauseMs = pauseMs;
    return card;
}

// The lines of a cycling card's log that say a card left after its read.
size_t CardsServed(const std::vector<std::string>& log) {
    return static_cast<size_t>(std::count_if(log.begin(), log.end(), [](const std::string& line) {
        return line.size() > 4 && line.compare(line.size() - 4, 4, " out") == 0;
    }));
}

// How often each card of a cycle was sent SELECT MF: once each is one read each.
std::vector<size_t> ReadsPerCard(const std::vector<std::string>& log, size_t cards) {
    std::vector<size_t> reads(cards, 0);
    for (const std::string& line : log) {
        unsigned long card = 0;
        if (std::sscanf(line.c_str(), "card %lu: 00 A4 00 0C 02 3F 00", &card) == 1 &&
            line.find(": 00 A4 00 0C 02 3F 00") != std::string::npos && card >= 1 &&
            card <= cards) {
            ++reads[card - 1];
        }
    }
    return reads;
}

using WatchE2eTest = E2eTest;

TEST_F(WatchE2eTest, FortyCycledCardsAreReadOnceEachInOrder) {
    constexpr size_t kCards = 40;
    const Outcome run = RunToEnd(Spec({Cycling(kCards)}, {kAtReader0, "--watch", "--count", "40"}));
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    EXPECT_EQ(run.out, CycledResults(1, kCards));
    EXPECT_EQ(last_stderr_, "");
    EXPECT_EQ(CardsServed(CardLog(0)), kCards);
    EXPECT_EQ(ReadsPerCard(CardLog(0), kCards), std::vector<size_t>(kCards, 1));
}

TEST_F(WatchE2eTest, TwoReadersWithCardsInTurnAreEachWatched) {
    Card other = Cycling(3);
    other.record07 = "01 05 AA 00 00 00 00 90 00 via61";
    const Outcome run = RunToEnd(Spec({Cycling(3), other}, {"--watch", "--count", "6"}));
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    EXPECT_EQ(CardsServed(CardLog(0)), 3u);
    EXPECT_EQ(CardsServed(CardLog(1)), 3u);
    // Each reader's cards in their order, the two readers' reads in any order.
    size_t at = 0;
    for (unsigned long long card = 1; card <= 3; ++card) {
        at = run.out.find(CycledResult(card), at);
        ASSERT_NE(at, std::string::npos) << run.out;
    }
    EXPECT_EQ(run.out.size(), 6 * CycledResult(1).size()) << run.out;
}

// With --json each read is one line of its own, parsed here: its place in the watch (sequence in
// the order of the lines; the times in order for each reader, whose reads never overlap, while
// two readers' reads may), and each reader's cards in their order with nothing of another card.
TEST_F(WatchE2eTest, TwoReadersInTurnWithJsonGiveOneRecordPerRead) {
    Card other = Cycling(3);
    other.record07 = "01 05 AA 00 00 00 00 90 00 via61";
    const Outcome run = RunToEnd(Spec({Cycling(3), other}, {"--watch", "--count=6", "--json"}));
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    EXPECT_EQ(last_stderr_, "");
    const std::regex utcMilliseconds(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
    std::istringstream lines(run.out);
    std::map<std::string, std::vector<std::string>> serials;  // by reader
    std::map<std::string, std::string> lastTime;              // by reader
    int sequence = 0;
    for (std::string line; std::getline(lines, line);) {
        const nlohmann::ordered_json record = nlohmann::ordered_json::parse(line);
        ++sequence;
        EXPECT_EQ(record["schema_version"], "1.1") << line;
        EXPECT_EQ(record["sequence"], sequence) << line;
        const std::string time = record["time"].get<std::string>();
        EXPECT_TRUE(std::regex_match(time, utcMilliseconds)) << line;
        const std::string reader = record["reader"].get<std::string>();
        EXPECT_LE(lastTime[reader], time) << line;
        lastTime[reader] = time;
        EXPECT_EQ(record["outcome"], "read") << line;
        EXPECT_EQ(record["exit_code"], 0) << line;
        EXPECT_EQ(record["message"], nullptr) << line;
        EXPECT_EQ(record["pcsc_error"], nullptr) << line;
        serials[record["reader"].get<std::string>()].push_back(
            record["serial_number"].get<std::string>());
    }
    EXPECT_EQ(sequence, 6) << run.out;
    EXPECT_EQ(serials[kReader0],
              (std::vector<std::string>{"123456789A", "123456789B", "123456789C"}));
    ASSERT_EQ(serials[kReader1].size(), 3u) << run.out;
    for (const std::string& serial : serials[kReader1]) {
        EXPECT_EQ(serial.rfind("AA", 0), 0u) << serial;
    }
    EXPECT_EQ(std::set<std::string>(serials[kReader1].begin(), serials[kReader1].end()).size(), 3u);
}

// The wrapper starts the program, waits for `trigger` in the card's log, runs `act`, and
// waits for the program.
std::vector<std::string> AfterLogLine(const fs::path& log, const std::string& trigger,
                                      const std::string& act) {
    return {"bash",
            "-c",
            "log=$1 trigger=$2 act=$3; shift 3\n"
            "env --default-signal=INT \"$@\" 0<&0 & program=$!\n"
            "until grep -qx \"$trigger\" \"$log\" 2>/dev/null; do sleep 0.05; done\n"
            "eval \"$act\"\n"
            "wait \"$program\"",
            "-",
            log.string(),
            trigger,
            act};
}

TEST_F(WatchE2eTest, PcscdStoppedAndStartedAgainMidWatch) {
    RunSpec spec = Spec({Cycling(5, 1000)}, {kAtReader0, "--watch", "--count", "5"});
    spec.wrapper =
        AfterLogLine(dir_ / "card0.log", "card 2 out",
                     "\"$NUVAR_RIG_CONTROL\" stop; sleep 1; \"$NUVAR_RIG_CONTROL\" start");
    const Outcome run = RunToEnd(spec);
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    EXPECT_EQ(run.out, CycledResults(1, 5));
    EXPECT_EQ(last_stderr_,
              "nuvar-read-num: lost the PC/SC service: SCARD_E_NO_SERVICE (0x8010001D) Smart card "
              "service not running; "
              "waiting for it to come back\n"
              "nuvar-read-num: the PC/SC service is back\n");
    EXPECT_EQ(ReadsPerCard(CardLog(0), 5), std::vector<size_t>(5, 1));
}

// One read at a time, so that the reads end in the readers' order; the same with reads at once
// is WatchOfReadersACardPulledWhileAnotherIsRead.
TEST_F(WatchE2eTest, ACardPulledMidReadFailsThatReadAndTheWatchGoesOn) {
    const Outcome run = RunToEnd(
        Spec({ClosingAfter(3), Cycling(2)}, {"--watch", "--count", "3", "--parallel", "1"}));
    EXPECT_EQ(run.exitCode, 2) << last_stderr_;
    EXPECT_EQ(run.out, "Error! Wrong card inserted!\n" + CycledResults(1, 2));
    EXPECT_EQ(CardsServed(CardLog(1)), 2u);
}

struct HoldCase {
    const char* name;
    int holdMs;
    int exitCode;
    std::string out;
    std::string err;
};

void PrintTo(const HoldCase& param, std::ostream* out) {
    *out << param.name;
}

class HeldCardE2eTest : public E2eTest, public ::testing::WithParamInterface<HoldCase> {};

// A second client holds the card exclusively: the watch waits up to 2 s for it.
TEST_P(HeldCardE2eTest, WaitsForTheHolderThenReads) {
    const HoldCase& param = GetParam();
    RunSpec spec = Spec({Card{}}, {kAtReader0, "--watch", "--count", "1"});
    spec.wrapper = {"bash",
                    "-c",
                    "client=$1 reader=$2 ms=$3; shift 3\n"
                    "coproc hold { \"$client\" hold \"$reader\" \"$ms\"; }\n"
                    "read -r line <&\"${hold[0]}\"\n"
                    "env --default-signal=INT \"$@\" 0<&0\n"
                    "code=$?; wait; exit $code",
                    "-",
                    NUVAR_RIG_CLIENT,
                    kReader0,
                    std::to_string(param.holdMs)};
    const Outcome run = RunToEnd(spec);
    EXPECT_EQ(run.exitCode, param.exitCode) << last_stderr_;
    EXPECT_EQ(run.out, param.out);
    EXPECT_EQ(last_stderr_, param.err);
}

INSTANTIATE_TEST_SUITE_P(
    Watch, HeldCardE2eTest,
    ::testing::Values(HoldCase{"ReleasedWithinTwoSeconds", 700, 0, kResult, ""},
                      HoldCase{"HeldLonger", 5000, 2, "Error! Can not open reader!\n",
                               std::string("nuvar-read-num: the card in ") + kReader0 +
                                   " is held by another program\n"
                                   "nuvar-read-num: cannot open reader \"" +
                                   kReader0 +
                                   "\": SCARD_E_SHARING_VIOLATION (0x8010000B) Card in use by "
                                   "another connection\n"}),
    support::CaseName{});

// Ctrl-C ends a watch as it is: the exit code of its reads, every file complete.
TEST_F(WatchE2eTest, InterruptEndsTheWatchWithTheReadsCodeAndCompleteFiles) {
    RunSpec spec = Spec({Cycling(3)}, {kAtReader0, "--watch", "/log"});
    ProgramRun run(dir_, spec);
    ASSERT_TRUE(run.WaitForOutputTimes("Serial Number: ", 3)) << run.Stderr();
    const pid_t program = FindProgram(run.SessionId());
    ASSERT_GT(program, 0);
    ASSERT_EQ(kill(program, SIGINT), 0);
    const Outcome outcome = run.Finish();
    EXPECT_EQ(outcome.exitCode, 0) << run.Stderr();
    EXPECT_EQ(outcome.out, CycledResults(1, 3));
    EXPECT_EQ(run.Stderr(), "");
    // One report for the whole watch, with every card's trace, ended by the exit clean-up.
    const std::string report = ReadFile(Work() / kReportFile);
    size_t traces = 0;
    for (size_t at = report.find("READ RECORD 07"); at != std::string::npos;
         at = report.find("READ RECORD 07", at + 1)) {
        ++traces;
    }
    EXPECT_EQ(traces, 3u) << report;
    EXPECT_TRUE(fs::exists(Work() / kPlanFile));
    EXPECT_NE(outcome.console.find("Card connected with T=0"), std::string::npos);
}

// The fewest descriptors the process holds over a few looks: a read in progress holds the
// socket of its own context for a moment.
size_t DescriptorCount(pid_t pid) {
    constexpr int kLooks = 10;
    constexpr useconds_t kBetweenLooks = 20000;
    size_t fewest = SIZE_MAX;
    for (int look = 0; look < kLooks; ++look) {
        size_t count = 0;
        std::error_code error;
        for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
             !error && it != end; it.increment(error)) {
            ++count;
        }
        fewest = std::min(fewest, count);
        usleep(kBetweenLooks);
    }
    return fewest;
}

// VmRSS of /proc/PID/status, in kB.
long ResidentKb(pid_t pid) {
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(std::strlen("VmRSS:")));
        }
    }
    return -1;
}

// A long watch leaves nothing behind: descriptors and resident memory at card 190 as at card
// 20, within a bound that only a leak per card would pass (not a measure of speed).
TEST_F(WatchE2eTest, TwoHundredCardsLeaveDescriptorsAndMemoryFlat) {
    constexpr size_t kPerReader = 50;
    constexpr long kMemoryGrowthKb = 1024;
    const Card card = Cycling(kPerReader);
    RunSpec spec = Spec({card, card, card, card}, {"--watch", "--count", "200"});
    // AddressSanitizer keeps freed memory in a quarantine, which grows any long run's resident
    // memory; without it the figure is what the program holds (LeakSanitizer checks at exit).
    for (const auto& [name, value] : SanitizerOptions()) {
        if (name == "ASAN_OPTIONS") {
            spec.environment.emplace_back(name, value + ":quarantine_size_mb=0");
        }
    }
    ProgramRun run(dir_, spec);
    ASSERT_TRUE(run.WaitForOutputTimes("Serial Number: ", 20)) << run.Stderr();
    const pid_t program = FindProgram(run.SessionId());
    ASSERT_GT(program, 0);
    const size_t descriptors20 = DescriptorCount(program);
    const long resident20 = ResidentKb(program);
    ASSERT_TRUE(run.WaitForOutputTimes("Serial Number: ", 190)) << run.Stderr();
    const size_t descriptors190 = DescriptorCount(program);
    const long resident190 = ResidentKb(program);
    const Outcome outcome = run.Finish();
    EXPECT_EQ(outcome.exitCode, 0) << run.Stderr();
    // A descriptor left per card would add 170; one read in progress at a look adds one.
    constexpr size_t kDescriptorSlack = 1;
    EXPECT_LE(descriptors190, descriptors20 + kDescriptorSlack);
    // Even without its quarantine, AddressSanitizer keeps a record of every thread that ran, and
    // a watch of several readers runs two for each read: there the bound would measure the
    // sanitizer, and LeakSanitizer's check at exit stands in for it.
    if (!NUVAR_SANITIZED) {
        EXPECT_LE(resident190, resident20 + kMemoryGrowthKb)
            << "resident memory at card 20: " << resident20 << " kB";
    }
    for (size_t reader = 0; reader < 4; ++reader) {
        EXPECT_EQ(CardsServed(CardLog(reader)), kPerReader) << "reader " << reader;
    }
}

// User and system CPU time of a process so far, from /proc/PID/stat.
double CpuSeconds(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    constexpr int kFieldsBeforeUserTime = 11;  // state ... majflt ... cmajflt
    for (int i = 0; i < kFieldsBeforeUserTime; ++i) {
        fields >> field;
    }
    unsigned long long user = 0;
    unsigned long long system = 0;
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class IdleE2eTest : public E2eTest, public ::testing::WithParamInterface<const char*> {};

// An idle wait costs almost nothing: at most 0.1 s of CPU over 5 s in the tool (a bound on
// resources, not on time: load on the machine does not make an idle wait spend more).
TEST_P(IdleE2eTest, CostsAlmostNoCpu) {
    constexpr int kIdleSeconds = 5;
    constexpr double kMostCpuSeconds = 0.1;
    RunSpec spec = Spec({std::nullopt}, {kAtReader0, GetParam()});
    ProgramRun run(dir_, spec);
    const pid_t program = WaitingProgram(run);
    ASSERT_GT(program, 0) << "the program does not wait: " << run.Stderr();
    const double before = CpuSeconds(program);
    sleep(kIdleSeconds);
    const double spent = CpuSeconds(program) - before;
    EXPECT_LE(spent, kMostCpuSeconds);
    ASSERT_EQ(kill(program, SIGINT), 0);
    run.Finish();
}

INSTANTIATE_TEST_SUITE_P(Watch, IdleE2eTest, ::testing::Values("--watch", "--wait"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             return std::string(param.param).substr(2);
                         });

// Reads in processes of their own, several at once, through nuvar-parallel-reads: the reads
// alone, without a watch around them. Every card answers after a delay, as a real one does, so
// that the reads overlap.
constexpr const char* kRigReaders[] = {"Virtual PCD 00 00", "Virtual PCD 00 01",
                                       "Virtual PCD 2 00 00", "Virtual PCD 2 00 01"};
constexpr int kCardDelayMs = 20;
constexpr const char* kParallelReport = "nuvar-parallel-reads.rep.txt";
constexpr const char* kParallelPlan = "nuvar-parallel-reads.plan.txt";

constexpr uint8_t kFirstSerialEnd = 0x90;

// The card in reader `number` (from 0): its card serial ends in kFirstSerialEnd + number.
Card NumberedCard(size_t number) {
    Card card;
    const std::string last = support::ToHex({static_cast<uint8_t>(kFirstSerialEnd + number)});
    card.record07 = "01 05 12 34 56 78 " + last + " 90 00 via61";
    card.delayMs = kCardDelayMs;
    return card;
}

std::string NumberedResult(size_t number) {
    return "\nSerial Number: 12345678" +
           support::ToHex({static_cast<uint8_t>(kFirstSerialEnd + number)}) +
           "\nNUVAR: ABC.11223344556677\n";
}

// The program run on each of the first `readers` readers, `bound` at once, with `args`.
RunSpec ParallelSpec(size_t readers, size_t bound, std::vector<std::string> args) {
    RunSpec spec;
    spec.cards.clear();
    spec.wrapper = {NUVAR_PARALLEL_READS, "--bound", std::to_string(bound)};
    for (size_t i = 0; i < readers; ++i) {
        spec.cards.push_back(NumberedCard(i));
        spec.wrapper.insert(spec.wrapper.end(), {"--reader", kRigReaders[i]});
    }
    spec.wrapper.push_back("--");
    spec.args = std::move(args);
    return spec;
}

struct ReadEnd {
    size_t reader;  // its place in kRigReaders
    int exitCode;
};

// What nuvar-parallel-reads said of each read's end, in the order of the ends.
std::vector<ReadEnd> ReadEnds(const std::string& stderrText) {
    std::vector<ReadEnd> ends;
    for (const std::string& line : Lines(stderrText)) {
        if (line.rfind("ended ", 0) != 0) {
            continue;
        }
        const size_t space = line.rfind(' ');
        const std::string reader = line.substr(6, space - 6);
        const auto* found = std::find(std::begin(kRigReaders), std::end(kRigReaders), reader);
        EXPECT_NE(found, std::end(kRigReaders)) << line;
        ends.push_back({static_cast<size_t>(found - std::begin(kRigReaders)),
                        std::stoi(line.substr(space + 1))});
    }
    return ends;
}

std::string MostAtOnce(const std::string& stderrText) {
    const size_t at = stderrText.find("most at once ");
    return at == std::string::npos ? "" : Lines(stderrText.substr(at + 13))[0];
}

struct ParallelCase {
    const char* name;
    size_t readers;
    size_t bound;
};

void PrintTo(const ParallelCase& c, std::ostream* out) {
    *out << c.name;
}

class ParallelReadsTest : public E2eTest, public ::testing::WithParamInterface<ParallelCase> {};

// Every card read once, each read's lines whole, in the order the reads ended, never more
// reads at once than the bound.
TEST_P(ParallelReadsTest, ReadsEveryCardOnceWithItsLinesWhole) {
    const ParallelCase& c = GetParam();
    const Outcome run = RunToEnd(ParallelSpec(c.readers, c.bound, {}));
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    const std::vector<ReadEnd> ends = ReadEnds(last_stderr_);
    ASSERT_EQ(ends.size(), c.readers) << last_stderr_;
    std::string expected;
    std::set<size_t> read;
    for (const ReadEnd& end : ends) {
        EXPECT_EQ(end.exitCode, 0);
        EXPECT_TRUE(read.insert(end.reader).second) << "read twice: " << end.reader;
        expected += NumberedResult(end.reader);
    }
    EXPECT_EQ(run.out, expected);
    for (size_t i = 0; i < c.readers; ++i) {
        EXPECT_EQ(CardLog(i).size(), 9u) << "card " << i;
    }
    EXPECT_EQ(MostAtOnce(last_stderr_), std::to_string(c.bound));
    EXPECT_EQ(run.console, " \n");
    EXPECT_FALSE(fs::exists(Work() / kParallelReport));
}

INSTANTIATE_TEST_SUITE_P(Parallel, ParallelReadsTest,
                         ::testing::Values(ParallelCase{"TwoAtOnce", 2, 2},
                                           ParallelCase{"FourAtOnce", 4, 4},
                                           ParallelCase{"FourTwoAtATime", 4, 2},
                                           ParallelCase{"FourOneAtATime", 4, 1}),
                         support::CaseName{});

// With /log the console and the report hold each read's messages as one block, in the order
// the reads ended: the same blocks as one-shot runs of the same cards, one after the other.
TEST_F(E2eTest, LogBlocksOfParallelReadsAreThoseOfOneShotRunsWhole) {
    std::vector<std::string> reports;
    std::vector<std::string> consoles;
    for (size_t number = 0; number < 2; ++number) {
        RunSpec alone;
        alone.cards = {NumberedCard(number)};
        alone.args = {kAtReader0, "/log"};
        const Outcome run = RunToEnd(alone);
        ASSERT_EQ(run.exitCode, 0) << last_stderr_;
        reports.push_back(ReadFile(Work() / kReportFile));
        ASSERT_GE(run.console.size(), 2u);
        consoles.push_back(run.console.substr(0, run.console.size() - 2));
        fs::remove_all(Work());
    }

    const Outcome run = RunToEnd(ParallelSpec(2, 2, {"/log"}));
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    const std::vector<ReadEnd> ends = ReadEnds(last_stderr_);
    ASSERT_EQ(ends.size(), 2u) << last_stderr_;
    std::string report;
    std::string console;
    std::string out;
    for (const ReadEnd& end : ends) {
        report += reports[end.reader];
        console += consoles[end.reader];
        out += NumberedResult(end.reader);
    }
    EXPECT_EQ(ReadFile(Work() / kParallelReport), report);
    EXPECT_EQ(run.console, console + " \n");
    EXPECT_EQ(run.out, out);
    EXPECT_TRUE(fs::exists(Work() / kParallelPlan));
    EXPECT_EQ(ReadFile(Work() / kParallelPlan), "");
    // The reads wrote no file of their own.
    EXPECT_FALSE(fs::exists(Work() / kReportFile));
    EXPECT_FALSE(fs::exists(Work() / kPlanFile));
}

// Each read's outcome is its own: its lines and its exit code as a one-shot run's, whatever
// the others do at the same time; a card pulled in one reader while another is read fails that
// read alone.
TEST_F(E2eTest, ParallelReadsCarryEachReadsLinesAndExitCode) {
    RunSpec spec = ParallelSpec(4, 4, {});
    Card pulled = ClosingAfter(5);
    pulled.delayMs = kCardDelayMs;
    spec.cards[1] = With(NumberedCard(1), &Card::selectDf, "6A 82");
    spec.cards[2] = std::nullopt;
    spec.cards[3] = pulled;
    const std::string outs[] = {NumberedResult(0), "Error! Wrong card inserted!\n",
                                "Error! Can not open reader!\n", kWarning};
    const int codes[] = {0, 2, 2, 2};

    const Outcome run = RunToEnd(spec);
    EXPECT_EQ(run.exitCode, 2) << last_stderr_;
    const std::vector<ReadEnd> ends = ReadEnds(last_stderr_);
    ASSERT_EQ(ends.size(), 4u) << last_stderr_;
    std::string out;
    for (const ReadEnd& end : ends) {
        EXPECT_EQ(end.exitCode, codes[end.reader]) << "reader " << end.reader;
        out += outs[end.reader];
    }
    EXPECT_EQ(run.out, out);
    EXPECT_EQ(CardLog(0).size(), 9u);
}

// With --json each read's one line, whole, names its reader; a read's reason line on standard
// error comes with its end, not in the middle of another's.
TEST_F(E2eTest, ParallelReadsWithJsonGiveEachReadsLineWhole) {
    RunSpec spec = ParallelSpec(3, 3, {"--json"});
    spec.cards[2] = std::nullopt;
    const Outcome run = RunToEnd(spec);
    EXPECT_EQ(run.exitCode, 2) << last_stderr_;
    const std::vector<ReadEnd> ends = ReadEnds(last_stderr_);
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(ends.size(), 3u) << last_stderr_;
    ASSERT_EQ(lines.size(), 3u) << run.out;
    for (size_t i = 0; i < ends.size(); ++i) {
        const nlohmann::json record = nlohmann::json::parse(lines[i]);
        const size_t reader = ends[i].reader;
        EXPECT_EQ(record["reader"], kRigReaders[reader]);
        EXPECT_EQ(record["exit_code"], ends[i].exitCode);
        if (reader == 2) {
            EXPECT_EQ(record["outcome"], "cannot_open_reader");
            EXPECT_EQ(ends[i].exitCode, 2);
        } else {
            EXPECT_EQ(
                record["serial_number"],
                "12345678" + support::ToHex({static_cast<uint8_t>(kFirstSerialEnd + reader)}));
            EXPECT_EQ(ends[i].exitCode, 0);
        }
    }
    const std::string reason =
        "nuvar-read-num: cannot open reader \"" + std::string(kRigReaders[2]) +
        "\": SCARD_E_NO_SMARTCARD (0x8010000C) No smart card in the reader\n";
    EXPECT_NE(last_stderr_.find(reason + "ended " + kRigReaders[2] + " 2\n"), std::string::npos)
        << last_stderr_;
}

// --watch of every reader with cards in several readers: each card read at once in a process of
// its own, its lines whole.
RunSpec WatchOfReaders(size_t readers, std::vector<std::string> args) {
    RunSpec spec;
    spec.cards.clear();
    for (size_t i = 0; i < readers; ++i) {
        spec.cards.push_back(NumberedCard(i));
    }
    spec.args = {"--watch", "--count", std::to_string(readers)};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    return spec;
}

// The readers whose results standard output holds, in its order; every line a whole result.
std::vector<size_t> ResultsInOrder(const std::string& out, size_t readers) {
    std::vector<std::pair<size_t, size_t>> found;  // place, reader
    for (size_t reader = 0; reader < readers; ++reader) {
        const std::string result = NumberedResult(reader);
        for (size_t at = out.find(result); at != std::string::npos; at = out.find(result, at + 1)) {
            found.emplace_back(at, reader);
        }
    }
    std::sort(found.begin(), found.end());
    std::vector<size_t> order;
    std::string whole;
    for (const auto& [at, reader] : found) {
        order.push_back(reader);
        whole += NumberedResult(reader);
    }
    EXPECT_EQ(out, whole) << "lines that are no whole result";
    return order;
}

class WatchOfReadersTest : public E2eTest, public ::testing::WithParamInterface<size_t> {};

// Cards in two or four readers at the start: every card read once, each read's lines whole.
TEST_P(WatchOfReadersTest, ReadsEveryCardOnceItsLinesWhole) {
    const size_t readers = GetParam();
    const Outcome run = RunToEnd(WatchOfReaders(readers, {}));
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    std::vector<size_t> order = ResultsInOrder(run.out, readers);
    std::sort(order.begin(), order.end());
    std::vector<size_t> each(readers);
    for (size_t i = 0; i < readers; ++i) {
        each[i] = i;
        EXPECT_EQ(CardLog(i).size(), 9u) << "card " << i;
    }
    EXPECT_EQ(order, each);
    EXPECT_EQ(last_stderr_, "");
    EXPECT_EQ(run.console, " \n");
}

INSTANTIATE_TEST_SUITE_P(Parallel, WatchOfReadersTest, ::testing::Values(2, 4));

// With /log the watch alone writes the console and the files: each read's block as a one-shot
// run of its card writes it, the blocks in the order of the results.
TEST_F(E2eTest, WatchOfReadersWritesEachReadsLogBlockWhole) {
    std::vector<std::string> reports;
    for (size_t number = 0; number < 2; ++number) {
        RunSpec alone;
        alone.cards = {NumberedCard(number)};
        alone.args = {kAtReader0, "/log"};
        ASSERT_EQ(RunToEnd(alone).exitCode, 0) << last_stderr_;
        reports.push_back(ReadFile(Work() / kReportFile));
        fs::remove_all(Work());
    }
    const Outcome run = RunToEnd(WatchOfReaders(2, {"/log"}));
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    std::string report;
    for (size_t reader : ResultsInOrder(run.out, 2)) {
        report += reports[reader];
    }
    EXPECT_EQ(ReadFile(Work() / kReportFile), report);
    ASSERT_GE(run.console.size(), 2u);
    EXPECT_EQ(run.console.substr(0, run.console.size() - 2), report);
    EXPECT_EQ(ReadFile(Work() / kPlanFile), "");
}

// A card pulled in one reader while another is read: that read fails as a run of its own
// would, the other's lines come whole, the exit code is the failed read's.
TEST_F(E2eTest, WatchOfReadersACardPulledWhileAnotherIsRead) {
    RunSpec spec = WatchOfReaders(2, {});
    Card pulled = ClosingAfter(5);
    pulled.delayMs = kCardDelayMs;
    spec.cards[1] = pulled;
    const Outcome run = RunToEnd(spec);
    EXPECT_EQ(run.exitCode, 2) << last_stderr_;
    EXPECT_TRUE(run.out == NumberedResult(0) + kWarning || run.out == kWarning + NumberedResult(0))
        << run.out;
    EXPECT_EQ(CardLog(0).size(), 9u);
}

// Ctrl-C while two reads are in progress: both finish, their lines and blocks whole, the
// files complete, and the watch ends with their exit code.
TEST_F(E2eTest, WatchOfReadersInterruptedLetsTheReadsInProgressFinish) {
    constexpr int kSlowCardMs = 150;
    RunSpec spec = WatchOfReaders(2, {"/log"});
    spec.args = {"--watch", "/log"};
    for (std::optional<Card>& card : spec.cards) {
        card->delayMs = kSlowCardMs;
    }
    ProgramRun run(dir_, spec);
    // Both reads have begun once both cards have had their first command.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((CardLog(0).empty() || CardLog(1).empty()) && std::chrono::steady_clock::now() < until) {
        usleep(10000);
    }
    ASSERT_FALSE(CardLog(0).empty() || CardLog(1).empty()) << run.Stderr();
    const pid_t program = FindProgram(run.SessionId());
    ASSERT_GT(program, 0);
    ASSERT_EQ(kill(program, SIGINT), 0);
    const Outcome outcome = run.Finish();
    EXPECT_EQ(outcome.exitCode, 0) << run.Stderr();
    const std::vector<size_t> order = ResultsInOrder(outcome.out, 2);
    EXPECT_EQ(order.size(), 2u) << outcome.out;
    EXPECT_EQ(CardLog(0).size(), 9u);
    EXPECT_EQ(CardLog(1).size(), 9u);
    const std::string report = ReadFile(Work() / kReportFile);
    size_t blocks = 0;
    for (size_t at = report.find("Card connected with T=0\n"); at != std::string::npos;
         at = report.find("Card connected with T=0\n", at + 1)) {
        ++blocks;
    }
    EXPECT_EQ(blocks, 2u) << report;
    // The last trace ends as every trace does.
    const std::string traceEnd = std::string(32, '>') + "\n";
    ASSERT_GE(report.size(), traceEnd.size());
    EXPECT_EQ(report.substr(report.size() - traceEnd.size()), traceEnd) << report;
}

// pcscd stopped and started again between the reads of a watch of two readers: the watch says
// so, carries on, and reads every card once.
TEST_F(E2eTest, WatchOfReadersSurvivesAServiceRestart) {
    constexpr int kCards = 3;
    constexpr int kPauseMs = 1500;
    RunSpec spec = Spec({Cycling(kCards, kPauseMs), Cycling(kCards, kPauseMs)},
                        {"--watch", "--count", std::to_string(2 * kCards)});
    spec.wrapper = {"bash",
                    "-c",
                    "first=$1 second=$2; shift 2\n"
                    "env --default-signal=INT \"$@\" 0<&0 & program=$!\n"
                    "until grep -qx 'card 2 out' \"$first\" 2>/dev/null &&\n"
                    "      grep -qx 'card 2 out' \"$second\" 2>/dev/null; do sleep 0.05; done\n"
                    "\"$NUVAR_RIG_CONTROL\" stop; sleep 1; \"$NUVAR_RIG_CONTROL\" start\n"
                    "wait \"$program\"",
                    "-",
                    (dir_ / "card0.log").string(),
                    (dir_ / "card1.log").string()};
    const Outcome run = RunToEnd(spec);
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    EXPECT_EQ(last_stderr_,
              "nuvar-read-num: lost the PC/SC service: SCARD_E_NO_SERVICE (0x8010001D) Smart card "
              "service not running; waiting for it to come back\n"
              "nuvar-read-num: the PC/SC service is back\n");
    for (size_t reader = 0; reader < 2; ++reader) {
        EXPECT_EQ(ReadsPerCard(CardLog(reader), kCards), std::vector<size_t>(kCards, 1))
            << "reader " << reader;
    }
    EXPECT_EQ(run.out.size(), 2 * kCards * CycledResult(1).size()) << run.out;
}

// With --json, four reads at once: one whole line each, naming its reader, numbered in the order
// of the lines, with the time its read began.
TEST_F(E2eTest, WatchOfReadersWithJsonGivesEachReadsRecordWhole) {
    constexpr size_t kReaders = 4;
    const Outcome run = RunToEnd(WatchOfReaders(kReaders, {"--json"}));
    EXPECT_EQ(run.exitCode, 0) << last_stderr_;
    const std::regex utcMilliseconds(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), kReaders) << run.out;
    std::set<size_t> readers;
    for (size_t i = 0; i < lines.size(); ++i) {
        const nlohmann::ordered_json record = nlohmann::ordered_json::parse(lines[i]);
        EXPECT_EQ(record["schema_version"], "1.1") << lines[i];
        EXPECT_EQ(record["sequence"], i + 1) << lines[i];
        EXPECT_TRUE(std::regex_match(record["time"].get<std::string>(), utcMilliseconds))
            << lines[i];
        const auto* reader = std::find(std::begin(kRigReaders), std::end(kRigReaders),
                                       record["reader"].get<std::string>());
        ASSERT_NE(reader, std::end(kRigReaders)) << lines[i];
        const size_t number = static_cast<size_t>(reader - std::begin(kRigReaders));
        readers.insert(number);
        EXPECT_EQ(record["serial_number"],
                  "12345678" + support::ToHex({static_cast<uint8_t>(kFirstSerialEnd + number)}));
        EXPECT_EQ(record["exit_code"], 0);
    }
    EXPECT_EQ(readers.size(), kReaders);
}

}  // namespace
