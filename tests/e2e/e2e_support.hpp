// The end-to-end tests' own support: the program run as a user runs it, on the real PC/SC stack
// (pcscd, vpcd and virtual cards described by each test, started by tools/pcsc-rig in private
// namespaces), with its console on a pseudo-terminal, its standard output on a pipe of its own,
// in a fresh working directory; the virtual cards, and what the cases of several files share.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child.hpp"
#include "tests/support/scratch.hpp"

namespace e2e {

namespace fs = std::filesystem;

inline constexpr const char* kReader0 = "Virtual PCD 00 00";
inline constexpr const char* kReader1 = "Virtual PCD 00 01";
inline constexpr const char* kReportFile = "nuvar-read-num.rep.txt";
inline constexpr const char* kPlanFile = "nuvar-read-num.plan.txt";

// Generous bounds: they only keep a broken run from hanging the suite.
inline constexpr auto kRunLimit = std::chrono::seconds(90);
inline constexpr int kRunnerTimeoutSeconds = 75;

std::string ReadFile(const fs::path& path);
void WriteFile(const fs::path& path, const std::string& text);
// The console text without its colour changes (ESC [ digits m).
std::string WithoutColours(const std::string& text);
// The lines of a card's log file, one received command each.
std::vector<std::string> Lines(const std::string& text);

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
    bool sameCard = false;  // a cycle of one card, put in again and again: its numbers stay
    int delayMs = 0;        // before each answer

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
        if (cycle > 0 && !sameCard) {
            text += "serial 80 FE 06 00" + p3 + " = 0 7\n";
            text += "serial 00 B2 07 00" + p3 + " = 2 5\n";
        }
        if (cycle > 0) {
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

Card T1Card();
// The card with one of its answers changed.
Card With(Card card, std::string Card::*field, const std::string& value);
// The card leaves after that many commands.
Card ClosingAfter(int commands);
// Cards one after another in one reader, `pauseMs` between them.
Card Cycling(int cards, int pauseMs = 0);
// The default card taken out after each read and put in again, `times` in all.
Card PutInAgain(int times, int pauseMs = 0);

struct RunSpec {
    std::vector<std::optional<Card>> cards = {Card{}};  // per reader; none: an empty reader
    std::vector<std::string> args = {std::string("-a") + kReader0};
    std::optional<std::string> readersIni;
    std::vector<std::string> rigOptions;                    // --no-readers, --no-pcscd
    std::function<void(const fs::path& work)> prepareWork;  // before the run starts
    std::string redirection;           // shell redirections the program starts with, such as ">&-"
    std::vector<std::string> wrapper;  // runs the program as its last arguments
    std::vector<std::pair<std::string, std::string>> environment;  // set for the run
    std::string program = NUVAR_PROGRAM;  // the program run, relative to the work directory
};

struct Outcome {
    int exitCode = -1;
    std::string out;         // standard output
    std::string console;     // what reached the terminal, colours removed
    std::string rawConsole;  // what reached the terminal, byte for byte
};

RunSpec Spec(std::vector<std::optional<Card>> cards, std::vector<std::string> args,
             std::optional<std::string> ini = std::nullopt, std::vector<std::string> rig = {});

// A run's wrapper: a second client that holds the card of the first reader exclusively for `ms`,
// started before the program.
std::vector<std::string> HoldingTheCard(int ms);

// In a sanitizer build of the program, a leak or a memory error is reported on standard error
// and ends the run with an exit code of its own; the one leak the tool keeps on purpose (the
// listing session) is suppressed in leaks.supp, and nothing else is. A build without the
// sanitizers ignores these variables.
std::vector<std::pair<std::string, std::string>> SanitizerOptions();
// The first sanitizer report in a run's standard error, or nothing.
std::string SanitizerReport(const std::string& stderrText);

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
        argv.push_back(spec.program);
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

// The wrapper starts the program, waits for `trigger` (a whole line) in the file `log`, runs
// `act` with a shell and waits for the program.
std::vector<std::string> AfterLogLine(const fs::path& log, const std::string& trigger,
                                      const std::string& act);

// The process of the program itself among the runner's processes (they share its session).
pid_t FindProgram(pid_t session);
// The processes whose parent is `pid`.
std::vector<pid_t> ChildrenOf(pid_t pid);
// The descriptors a process holds, by number.
std::vector<int> DescriptorsOf(pid_t pid);
// True while a thread of the process is blocked in read() on its standard input.
bool ReadingStdin(pid_t pid);

inline constexpr int kSkipped = 77;

// Whether this machine can have the rig, asked once: 0 yes, kSkipped no (the runner has said
// why), anything else a failure (in CI a missing rig is one).
int RigProbe();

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

inline const std::string kAtReader0 = std::string("-a") + kReader0;
inline const std::string kResult = "\nSerial Number: 123456789A\nNUVAR: ABC.11223344556677\n";
inline const std::string kWarning = "Warning! No Serial Number info!\nMCU SN:11223344556677\n";

// A read's id: a random UUID, version 4, of the RFC 4122 variant, in lower case.
inline const std::regex kUuid4(
    "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// The reason line of a reader that PC/SC does not know.
std::string UnknownReader(const std::string& name);

// What card K of a cycle of default cards prints: the card serial and the chip serial count up.
std::string CycledResult(unsigned long long card, const std::string& text = "ABC");
std::string CycledResults(unsigned long long first, unsigned long long last);
// The lines of a cycling card's log that say a card left after its read.
size_t CardsServed(const std::vector<std::string>& log);
// How often each card of a cycle was sent SELECT MF: once each is one read each.
std::vector<size_t> ReadsPerCard(const std::vector<std::string>& log, size_t cards);

}  // namespace e2e
