// Typing into the focused window on the real stack: the program with --type reads its cards
// through pcscd and vpcd and types into the recorder window of the typing tests on an X server
// of the test's own (Xvfb); a watch of cycled cards, a Cyrillic record text and template, a read
// that failed, reads in processes of their own, the pause between keys; and the refusals at the
// start, before any card receives a command.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/e2e_support.hpp"
#include "tests/support/cases.hpp"
#include "tests/typing/x_session.hpp"

namespace {

using namespace e2e;

// The X server and the recorder, once the rig is known to run here.
class TypingE2eTest : public E2eTest {
  protected:
    void SetUp() override {
        E2eTest::SetUp();
        x_.emplace(scratch_);
        ASSERT_TRUE(x_->Ready());
        ASSERT_TRUE(x_->StartRecorder());
    }

    RunSpec WithDisplay(RunSpec spec) const {
        const typing::Environment display = x_->WithDisplay();
        spec.environment.insert(spec.environment.end(), display.begin(), display.end());
        return spec;
    }

    std::optional<typing::XSession> x_;
};

struct TypedCase {
    const char* name;
    std::vector<std::optional<Card>> cards;
    std::vector<std::string> args;
    std::string typed;  // what the window receives: tab as '\t', enter as '\r'
    int exitCode;
    std::vector<std::string> out;  // in standard output, each (reads at once end in any order)
};

void PrintTo(const TypedCase& c, std::ostream* out) {
    *out << c.name;
}

class TypedRunTest : public TypingE2eTest, public ::testing::WithParamInterface<TypedCase> {};

TEST_P(TypedRunTest, TypesEachReadThatSucceeded) {
    const TypedCase& c = GetParam();
    const Outcome outcome = RunToEnd(WithDisplay(Spec(c.cards, c.args)));
    EXPECT_EQ(outcome.exitCode, c.exitCode) << last_stderr_;
    EXPECT_EQ(x_->Received(), c.typed);
    for (const std::string& part : c.out) {
        EXPECT_NE(outcome.out.find(part), std::string::npos) << outcome.out;
    }
}

// Record 08 with a Cyrillic text in Windows-1251: "НВ-Демо".
const Card kCyrillicCard = With(Card{}, &Card::record08, "02 07 CD C2 2D C4 E5 EC EE 90 00 via61");
const Card kWrongCard = With(Card{}, &Card::selectDf, "6A 82");

const TypedCase kTypedCases[] = {
    {"WatchOfCycledCards",
     {Cycling(3)},
     {kAtReader0, "--watch", "--count", "3", "--type"},
     "123456789A\r123456789B\r123456789C\r",
     0,
     {CycledResults(1, 3)}},
    // The record typed is the JSON line's, with its place in the watch.
    {"WatchWithJsonTypesTheSequence",
     {Cycling(2)},
     {kAtReader0, "--watch", "--count=2", "--json", "--type={sequence}: {serial_number}{enter}"},
     "1: 123456789A\r2: 123456789B\r",
     0,
     {R"("sequence":1,)", R"("sequence":2,)"}},
    {"CyrillicTextAndTemplate",
     {kCyrillicCard},
     {kAtReader0, "--type=Номер {serial_number}: {text}{tab}{chip_serial}{enter}"},
     "Номер 123456789A: НВ-Демо\t11223344556677\r",
     0,
     {"\nSerial Number: 123456789A\nNUVAR: \xCD\xC2-\xC4\xE5\xEC\xEE.11223344556677\n"}},
    // Two readers read at once, each in a process of its own: the watching process types the one
    // that succeeded, once, and nothing for the other.
    {"FailedReadIsNotTyped",
     {kWrongCard, Card{}},
     {"--watch", "--count", "2", "--type={reader}{tab}{serial_number}{enter}"},
     std::string(kReader1) + "\t123456789A\r",
     2,
     {"Error! Wrong card inserted!\n", kResult}},
    // Everything arrives with a pause between the keys (its length is not measured).
    {"PauseBetweenKeys",
     {Card{}},
     {kAtReader0, "--type={serial_number}{tab}{text}{enter}", "--type-delay", "25"},
     "123456789A\tABC\r",
     0,
     {kResult}},
};

INSTANTIATE_TEST_SUITE_P(Typing, TypedRunTest, ::testing::ValuesIn(kTypedCases),
                         support::CaseName{});

// /dev/uinput, where the machine has one, out of reach in the rig's own mounts: an empty file
// mounted read-only in its place, so that no virtual keyboard can be made.
const std::vector<std::string> kWithoutUinput = {
    "/bin/sh", "-c",
    "if [ -e /dev/uinput ]; then : >no-uinput && mount --bind no-uinput /dev/uinput && "
    "mount -o remount,bind,ro /dev/uinput || exit 99; fi; exec \"$@\"",
    "without-uinput"};

const char kNoKeyboard[] =
    "nuvar-read-num: --type has no keyboard to type with: there is no X display (DISPLAY is not "
    "set) and /dev/uinput cannot be opened for writing (";
const char kNoKeyboardEnd[] =
    "); run it in the X session, or give its user write access to /dev/uinput (a udev rule such "
    "as KERNEL==\"uinput\", GROUP=\"input\", MODE=\"0660\", and the user in the group input)\n";

struct RefusalCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> environment;  // over the display's
    std::vector<std::string> wrapper;
    std::string stderrStart;
    std::string stderrEnd;
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
    *out << c.name;
}

class TypingRefusedTest : public TypingE2eTest,
                          public ::testing::WithParamInterface<RefusalCase> {};

// Refused at the start with one line: nothing is read, so the card receives no command, and
// nothing is typed.
TEST_P(TypingRefusedTest, BeforeAnyCardIsTouched) {
    const RefusalCase& c = GetParam();
    RunSpec spec = WithDisplay(Spec({Card{}}, c.args));
    spec.environment.insert(spec.environment.end(), c.environment.begin(), c.environment.end());
    spec.wrapper = c.wrapper;
    const Outcome outcome = RunToEnd(spec);
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(last_stderr_.rfind(c.stderrStart, 0), 0U) << last_stderr_;
    EXPECT_TRUE(last_stderr_.size() >= c.stderrEnd.size() &&
                last_stderr_.compare(last_stderr_.size() - c.stderrEnd.size(), std::string::npos,
                                     c.stderrEnd) == 0)
        << last_stderr_;
    EXPECT_EQ(std::count(last_stderr_.begin(), last_stderr_.end(), '\n'), 1) << last_stderr_;
    EXPECT_EQ(CardLog(0), std::vector<std::string>{});
    EXPECT_EQ(x_->Received(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Typing, TypingRefusedTest,
    ::testing::Values(
        RefusalCase{"UnknownField",
                    {kAtReader0, "--watch", "--type={serial_number}{nonesuch}{enter}"},
                    {},
                    {},
                    "nuvar-read-num: --type: unknown field {nonesuch} at character 16 (the "
                    "fields: schema_version, sequence, time, station, id, reader, atr, "
                    "protocol, serial_number, text, chip_serial, outcome, message, pcsc_error, "
                    "exit_code, retryable, retries, duplicate, first_sequence; keys: {tab}, "
                    "{enter})\n",
                    ""},
        RefusalCase{"Wayland",
                    {kAtReader0, "--type"},
                    {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", "wayland-0"}},
                    {},
                    "nuvar-read-num: --type cannot type on Wayland (WAYLAND_DISPLAY is set, "
                    "DISPLAY is not): Wayland lets no program type into another's window; pipe "
                    "the number to wtype instead: nuvar-read-num --json | jq -r .serial_number | "
                    "wtype -\n",
                    ""},
        RefusalCase{"NoDisplayAtAll",
                    {kAtReader0, "--type"},
                    {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},
                    kWithoutUinput,
                    kNoKeyboard,
                    kNoKeyboardEnd}),
    support::CaseName{});

}  // namespace

namespace {

using StoppedTypingTest = TypingE2eTest;

// A stop while a read is typed slowly (ten seconds between keys) ends the run within the reads'
// bound: the keys not typed by then are left out and said, and the run ends as a stop does, not
// by the last resort after it. A watch that reads in this process, and one of every reader,
// which types in the watching process.
TEST_F(StoppedTypingTest, ASigtermEndsASlowTypingWithinTheBound) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{kAtReader0, "--watch"}, std::vector<std::string>{"--watch"}}) {
        SCOPED_TRACE(args.size() > 1 ? "one reader" : "every reader");
        std::vector<std::string> typing = args;
        typing.insert(typing.end(), {"--type", "--type-delay", "10000"});
        ProgramRun run(dir_, WithDisplay(Spec({Card{}}, typing)));
        ASSERT_TRUE(run.WaitForOutput(kResult)) << run.Stderr();
        usleep(500000);
        const pid_t program = FindProgram(run.SessionId());
        ASSERT_GT(program, 0);
        const auto signalled = std::chrono::steady_clock::now();
        ASSERT_EQ(kill(program, SIGTERM), 0);
        const Outcome outcome = run.Finish();
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::milliseconds(6500));
        EXPECT_EQ(outcome.exitCode, 0) << run.Stderr();
        EXPECT_EQ(run.Stderr(), std::string("nuvar-read-num: --type did not type the read of ") +
                                    kReader0 + ": the run was stopped before its last keys\n");
    }
    EXPECT_EQ(x_->Received(), "11");
}

}  // namespace
