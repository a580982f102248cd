// The "--" options over the fake PC/SC: what each prints where, its exit code, and that the
// card script does not run; --wait's calls, and that the run goes on as usual after it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "harness/harness.hpp"
#include "tests/harness/fixture.hpp"
#include "tests/support/cases.hpp"

namespace {

using OptionsTest = RunHarnessTest;

struct Printed {
    int exitCode;
    std::string out;
    std::string err;
};

// Runs the harness with both output streams captured. The captures start before the run and are
// fetched after it has returned, so what the run prints falls between the two, and the two streams
// can be compared separately.
Printed RunCapturing(const std::vector<const char*>& vector) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int exitCode = RunWith(vector);
    Printed printed{exitCode, "", ""};
    printed.out = ::testing::internal::GetCapturedStdout();
    printed.err = ::testing::internal::GetCapturedStderr();
    return printed;
}

// Contexts established and not released again.
size_t ContextsLeftOpen() {
    size_t established = 0;
    for (const fake::Call& call : fake::CallsOf("SCardEstablishContext")) {
        // An establish call that failed, such as an injected one, gave no context and must not be
        // counted as open. If there were more releases than contexts, the unsigned difference
        // would wrap to a huge number, which also fails the comparison with 0.
        established += call.result == SCARD_S_SUCCESS ? 1 : 0;
    }
    return established - CountOf("SCardReleaseContext");
}

// What PC/SC looks like to the run. The last two differ in whether the list stops growing in time
// for the program's third attempt.
enum class Setup { kTwoReaders, kNoReaders, kNoService, kListFails, kListGrows, kListKeepsGrowing };

// Lists that grow between each length query and its copy, from one reader on.
void GrowingLists(size_t lists) {
    // Fetching the list takes two calls, one for the length and one for the names. With three
    // lists the answers become 1, 2, 2, 3, 3: the first two attempts meet a list longer than the
    // length they were told, and the third gets list 3 twice and fits. With four lists the third
    // attempt is told the length of list 3 and meets list 4.
    std::vector<std::string> answers;
    std::string list;
    for (size_t i = 0; i < lists; ++i) {
        // PC/SC returns the names as one block in which a zero byte ends each name and one more
        // zero byte ends the list. The zero is added as a character, because a string literal
        // would end at it.
        list += "Reader " + std::to_string(i + 1) + '\0';
        answers.push_back(list + '\0');
        answers.push_back(list + '\0');
    }
    answers.erase(answers.begin());  // the first copy meets the second list
    fake::SetReaderList(answers);
}

void Prepare(Setup setup) {
    switch (setup) {
        case Setup::kTwoReaders:
            fake::AddReader("Reader One", fake::Card{});
            fake::AddReader("Reader Two");
            break;
        case Setup::kNoReaders:
            break;
        case Setup::kNoService:
            fake::Inject("SCardEstablishContext", SCARD_E_NO_SERVICE);
            break;
        case Setup::kListFails:
            fake::AddReader("Reader One");
            // The length query is the first call and succeeds; the second call, which fetches the
            // names, fails. This reaches the error path after a length is already known.
            fake::Inject("SCardListReaders", SCARD_E_NO_SERVICE, 2);
            break;
        case Setup::kListGrows:
            GrowingLists(3);
            break;
        case Setup::kListKeepsGrowing:
            GrowingLists(4);
            break;
    }
}

// Built from NUVAR_VERSION, so a new version number needs no change in the cases.
const std::string kVersionLine = std::string("nuvar-read-num ") + NUVAR_VERSION + "\n";
// The code is SCARD_E_NO_READERS_AVAILABLE: an empty list is reported as a failure with exit code
// 1, not as an empty output.
const std::string kReasonNoReaders =
    "nuvar-read-num: cannot list the readers: Cannot find a smart card reader. (0x8010002E)\n";
const std::string kReasonNoService =
    "nuvar-read-num: cannot list the readers: Service not available. (0x8010001D)\n";

struct ToolCase {
    const char* name;
    std::vector<const char*> args;
    Setup setup;
    int exitCode;
    std::string out;  // "usage": the usage text, checked by its first line
    std::string err;
};

void PrintTo(const ToolCase& c, std::ostream* out) {
    *out << c.name;
}

// The fixture already derives from the test base class, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in that base a second time.
class ToolOptionTest : public OptionsTest, public ::testing::WithParamInterface<ToolCase> {};

TEST_P(ToolOptionTest, AnswersAndEndsBeforeTheScript) {
    const ToolCase& c = GetParam();
    Prepare(c.setup);
    const Printed printed = RunCapturing(c.args);
    EXPECT_EQ(printed.exitCode, c.exitCode);
    if (c.out == "usage") {
        // Searching backwards from position 0 can match nowhere but at the start, so this checks
        // how the output begins. The full text is compared in the command line's own tests.
        EXPECT_EQ(printed.out.rfind("usage: nuvar-read-num [-aREADER]", 0), 0u) << printed.out;
        EXPECT_NE(printed.out.find("--list-readers"), std::string::npos);
    } else {
        EXPECT_EQ(printed.out, c.out);
    }
    EXPECT_EQ(printed.err, c.err);
    EXPECT_EQ(scriptRuns, 0);
    // The answers and the reasons for failure go straight to the two output streams; nothing may
    // pass through the harness's messages. The check after it holds that the failing listings also
    // release the context they established.
    EXPECT_EQ(HarnessLines(), "");
    EXPECT_EQ(ContextsLeftOpen(), 0u);
}

// Help and Version run with the service failing, which shows that they do not depend on PC/SC. An
// error leaves standard output empty, so a caller that reads the list from there gets no half of
// it. In SlashDashCountsAsWell the slash stands for the first of the two dashes.
INSTANTIATE_TEST_SUITE_P(
    Options, ToolOptionTest,
    ::testing::Values(
        ToolCase{"Help", {"prog", "--help"}, Setup::kNoService, 0, "usage", ""},
        ToolCase{"Version", {"prog", "--version"}, Setup::kNoService, 0, kVersionLine, ""},
        ToolCase{"ListReaders",
                 {"prog", "--list-readers"},
                 Setup::kTwoReaders,
                 0,
                 "Reader One\nReader Two\n",
                 ""},
        ToolCase{"ListReadersNone",
                 {"prog", "--list-readers"},
                 Setup::kNoReaders,
                 1,
                 "",
                 kReasonNoReaders},
        ToolCase{"ListReadersNoService",
                 {"prog", "--list-readers"},
                 Setup::kNoService,
                 1,
                 "",
                 kReasonNoService},
        ToolCase{"ListReadersFailsOnTheNames",
                 {"prog", "--list-readers"},
                 Setup::kListFails,
                 1,
                 "",
                 kReasonNoService},
        // Readers that came between the two listing calls, twice: the third attempt gets all.
        ToolCase{"ListReadersGrowing",
                 {"prog", "--list-readers"},
                 Setup::kListGrows,
                 0,
                 "Reader 1\nReader 2\nReader 3\n",
                 ""},
        ToolCase{"ListReadersGrowingEveryTime",
                 {"prog", "--list-readers"},
                 Setup::kListKeepsGrowing,
                 1,
                 "",
                 "nuvar-read-num: cannot list the readers: Insufficient buffer. (0x80100008)\n"},
        // The first of them on the command line decides, wherever it stands among the keys.
        ToolCase{"FirstOptionWins",
                 {"prog", "-aReader One", "--version", "--help"},
                 Setup::kTwoReaders,
                 0,
                 kVersionLine,
                 ""},
        ToolCase{"SlashDashCountsAsWell",
                 {"prog", "/-version"},
                 Setup::kNoService,
                 0,
                 kVersionLine,
                 ""}),
    support::CaseName{});

// Arguments that look like the options but are not: the run goes on to the script.
struct NotOptionCase {
    // The name shown for the case.
    const char* name;
    const char* argument;
};

void PrintTo(const NotOptionCase& c, std::ostream* out) {
    *out << c.name;
}

class NotAnOptionTest : public OptionsTest, public ::testing::WithParamInterface<NotOptionCase> {};

// The script runs once and its missing body makes the run succeed with exit code 0. That no status
// call is made matters for "--waiting", which must not start the wait that "--wait" starts.
TEST_P(NotAnOptionTest, RunsTheScript) {
    fake::AddReader("R", fake::Card{});
    const Printed printed = RunCapturing({"prog", "/aR", GetParam().argument});
    EXPECT_EQ(printed.exitCode, 0);
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(scriptRuns, 1);
    EXPECT_EQ(CountOf("SCardGetStatusChange"), 0u);
}

// Options with two dashes are compared whole and with their case, unlike the keys: a longer name,
// a shorter one and one in capitals are all refused.
INSTANTIATE_TEST_SUITE_P(Options, NotAnOptionTest,
                         ::testing::Values(NotOptionCase{"LongerName", "--helpme"},
                                           NotOptionCase{"ShorterName", "--vers"},
                                           NotOptionCase{"OneDash", "-help"},
                                           NotOptionCase{"WaitLonger", "--waiting"},
                                           NotOptionCase{"Plain", "help"},
                                           NotOptionCase{"Upper", "--HELP"}),
                         support::CaseName{});

using WaitTest = OptionsTest;

TEST_F(WaitTest, CardPresentReadsAtOnce) {
    fake::AddReader("R", fake::Card{});
    std::string readerAtScript;
    // The name is copied while the script runs, which shows that the reader is already chosen at
    // that point. The lambda refers to a local variable; the fixture drops the body when the test
    // ends.
    scriptBody = [&] { readerAtScript = ReaderContext.current->name; };
    EXPECT_EQ(RunWith({"prog", "--wait", "/aR"}), 0);
    EXPECT_EQ(scriptRuns, 1);
    EXPECT_EQ(readerAtScript, "R");
    const std::vector<fake::Call> waits = fake::CallsOf("SCardGetStatusChange");
    // Stops the test if the count is wrong, because the lines below read the first element.
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].reader, "R");
    EXPECT_EQ(waits[0].timeout, INFINITE);
    // SCARD_STATE_UNAWARE tells PC/SC that the caller knows no state yet, so the call returns at
    // once with the present one. With a card already in the reader this single call is enough, in
    // spite of the endless timeout.
    EXPECT_EQ(waits[0].currentState, static_cast<DWORD>(SCARD_STATE_UNAWARE));
    EXPECT_EQ(CountOf("SCardCancel"), 0u);
    // The wait's own context is gone again; the script's session holds none here.
    EXPECT_EQ(ContextsLeftOpen(), 0u);
}

struct WaitCase {
    const char* name;
    // Whether this is null decides if a failure is injected; the text itself is not passed on, and
    // the code is SCARD_E_NO_SERVICE.
    const char* establishFailure;  // injected into SCardEstablishContext, or none
    // 1 when the wait gets as far as asking about the reader, 0 when it has no context to ask
    // with.
    size_t statusCalls;
};

void PrintTo(const WaitCase& c, std::ostream* out) {
    *out << c.name;
}

class WaitFailureTest : public OptionsTest, public ::testing::WithParamInterface<WaitCase> {};

// A wait that PC/SC cannot serve is no reason to end: the script then meets the same trouble
// and reports it in its own way.
TEST_P(WaitFailureTest, ReadsAsUsual) {
    // The fake knows "R" while the command line asks for "Unknown reader", so the status call
    // itself is what fails in the first case.
    fake::AddReader("R");
    if (GetParam().establishFailure != nullptr) {
        // The first context is the one that the wait establishes for itself, so the failure
        // strikes there and the run goes on.
        fake::Inject("SCardEstablishContext", SCARD_E_NO_SERVICE, 1);
    }
    // The exit code stays 0 because TestScript opens no reader and so does not run into the
    // unknown name.
    EXPECT_EQ(RunWith({"prog", "/aUnknown reader", "--wait"}), 0);
    EXPECT_EQ(scriptRuns, 1);
    EXPECT_EQ(CountOf("SCardGetStatusChange"), GetParam().statusCalls);
    EXPECT_EQ(ContextsLeftOpen(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Wait, WaitFailureTest,
                         ::testing::Values(WaitCase{"UnknownReader", nullptr, 1},
                                           WaitCase{"NoService", "no service", 0}),
                         support::CaseName{});

}  // namespace
