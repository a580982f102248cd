#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness/harness.hpp"
#include "harness/testing.hpp"
#include "tests/harness/fixture.hpp"
#include "tests/support/cases.hpp"

namespace {

// What the serial-number script does first: a session on the current reader.
void ConnectCurrent() {
    ReaderSlot& slot = *ReaderContext.current;
    CIOOpenA(slot.name, nullptr, 3, 2, nullptr, &slot.session);
}

// A session that can list readers but has no card, as an interactive choice leaves it.
void LeaveListingSession() {
    CIOOpenA(nullptr, nullptr, 1, 2, nullptr, &ReaderContext.current->session);
}

struct RunCase {
    const char* name;
    std::function<void()> script;
    int exitCode;
    std::string lines;
    size_t disconnects;
};

// Shows in CTest's list and in failures as its name.
void PrintTo(const RunCase& c, std::ostream* out) {
    *out << c.name;
}

class RunControlTest : public RunHarnessTest, public ::testing::WithParamInterface<RunCase> {};

// However the run ended, it leaves no session, connection or context open.
TEST_P(RunControlTest, ExitCodeMessagesAndClose) {
    const RunCase& c = GetParam();
    fake::AddReader("R", fake::Card{});
    scriptBody = c.script;
    EXPECT_EQ(RunWith({"prog", "/aR"}), c.exitCode);
    EXPECT_EQ(HarnessLines(), c.lines);
    EXPECT_EQ(scriptRuns, 1);
    EXPECT_EQ(CountOf("SCardDisconnect"), c.disconnects);
    EXPECT_EQ(ReaderContext.slots[0].session, nullptr);
    EXPECT_EQ(fake::OpenCards(), 0u);
    EXPECT_EQ(fake::OpenContexts(), 0u);
}

const std::string kScript = "I:Exception in Script\n";
const std::string kMain = "I:Exception in main\n";
const std::string kStatus = "E:Can not get card status";

const RunCase kRunCases[] = {
    {"Success", ConnectCurrent, 0, "", 1},
    {"SuccessWithoutSession", [] {}, 0, "", 0},
    {"ThrowsInt",
     [] {
         ConnectCurrent();
         throw 0x6a82;
     },
     2, kScript, 1},
    {"ThrowsLong",
     [] {
         ConnectCurrent();
         throw 0x80100016L;
     },
     2, kScript, 1},
    {"ThrowsOutOfRange",
     [] {
         ConnectCurrent();
         throw std::out_of_range("index");
     },
     2, kScript, 1},
    {"ThrowsWithoutSession", [] { throw -1; }, 2, kScript, 0},
    // The status check finds no card and does not close; the run's end does.
    {"ThrowsAfterCardRemoved",
     [] {
         ConnectCurrent();
         fake::RemoveCard("R");
         throw -1;
     },
     2, kScript, 1},
    {"CardRemovedAfterScript",
     [] {
         ConnectCurrent();
         fake::RemoveCard("R");
     },
     0, "", 1},
    {"CardUnpoweredAfterScript",
     [] {
         ConnectCurrent();
         fake::CardIn("R").powered = false;
     },
     0, "", 1},
    {"StatusCheckFailsAfterScript", LeaveListingSession, 1, kStatus + kScript + kStatus + kMain, 0},
    {"StatusCheckFailsInHandler",
     [] {
         LeaveListingSession();
         throw -1;
     },
     1, kScript + kStatus + kMain, 0},
    // The library keeps a session whose disconnect failed, so the handler tries once more, and
    // the run's end once again.
    {"CloseFailsTwice",
     [] {
         ConnectCurrent();
         fake::Inject("SCardDisconnect", SCARD_E_NO_SERVICE, 1);
         fake::Inject("SCardDisconnect", SCARD_E_NO_SERVICE, 2);
     },
     1, kScript + kMain, 3},
    // A context whose release failed: the status check finds no card connection and fails.
    {"ReleaseFails",
     [] {
         ConnectCurrent();
         fake::Inject("SCardReleaseContext", SCARD_E_NO_SERVICE, 1);
     },
     1, kScript + kStatus + kMain, 1},
};

INSTANTIATE_TEST_SUITE_P(Guards, RunControlTest, ::testing::ValuesIn(kRunCases),
                         support::CaseName{});

using RunTest = RunHarnessTest;

TEST_F(RunTest, ReaderSelectionFailureEndsBeforeTheScript) {
    ScratchDirectory directory;
    EXPECT_EQ(RunWith({"prog", "/bSecond"}), 1);
    EXPECT_EQ(HarnessLines(), "E:No readers found!\n" + kMain);
    EXPECT_EQ(scriptRuns, 0);
    EXPECT_EQ(CountOf("SCardDisconnect"), 0u);
    EXPECT_EQ(CountOf("SCardReleaseContext"), 0u);
    EXPECT_STREQ(ReaderContext.slots[1].name, "");
}

struct Seen {
    std::string first;
    std::string second;
    bool firstCurrent = false;
};

Seen WhatTheScriptSees() {
    Seen seen;
    seen.first = ReaderContext.slots[0].name;
    seen.second = ReaderContext.slots[1].name;
    seen.firstCurrent = ReaderContext.current == &ReaderContext.slots[0];
    return seen;
}

TEST_F(RunTest, KeysTakePrecedenceOverTheFileAndFirstReaderStarts) {
    ScratchDirectory directory;
    directory.Write("readers.ini", "[Readers]\n#First=File A\n#Second=File B\n");
    Seen seen;
    scriptBody = [&] { seen = WhatTheScriptSees(); };

    EXPECT_EQ(RunWith({"prog", "/aKey A", "-bKey B"}), 0);
    EXPECT_EQ(seen.first, "Key A");
    EXPECT_EQ(seen.second, "Key B");
    EXPECT_TRUE(seen.firstCurrent);

    ResetHarnessForTests();
    EXPECT_EQ(RunWith({"prog"}), 0);
    EXPECT_EQ(seen.first, "File A");
    EXPECT_EQ(seen.second, "File B");
    EXPECT_TRUE(seen.firstCurrent);

    ResetHarnessForTests();
    EXPECT_EQ(RunWith({"prog", "/a"}), 0);
    EXPECT_EQ(seen.first, "");
    EXPECT_EQ(seen.second, "");
    EXPECT_TRUE(seen.firstCurrent);

    EXPECT_EQ(CountOf("SCardListReaders"), 0u);
    EXPECT_EQ(HarnessLines(), "");
}

// Only #Second in the file still counts as a setting: no question, and the first reader's name
// stays empty.
TEST_F(RunTest, SecondReaderFromFileOnly) {
    ScratchDirectory directory;
    directory.Write("readers.ini", "[Readers]\n#Second=File B\n");
    Seen seen;
    scriptBody = [&] { seen = WhatTheScriptSees(); };
    EXPECT_EQ(RunWith({"prog"}), 0);
    EXPECT_EQ(seen.first, "");
    EXPECT_EQ(seen.second, "File B");
    EXPECT_TRUE(seen.firstCurrent);
    EXPECT_EQ(CountOf("SCardListReaders"), 0u);
}

// The script's connection replaces the listing session in the first slot; when the script
// fails before that, the listing session cannot tell the card's status and the run ends in the
// outer guard.
TEST_F(RunTest, InteractiveChoiceFeedsTheScript) {
    ScratchDirectory directory;
    fake::AddReader("Reader A", fake::Card{});
    fake::AddReader("Reader B", fake::Card{});
    const auto runWith = [](bool connect) {
        return RunInChild("2\n", [connect] {
            std::string seen;
            scriptBody = [&] {
                seen = WhatTheScriptSees().first;
                if (!connect) {
                    throw -1;
                }
                ConnectCurrent();
            };
            const int code = RunWith({"prog"});
            return "exit=" + std::to_string(code) + " first=" + seen +
                   " disconnects=" + std::to_string(CountOf("SCardDisconnect")) + "\n" +
                   HarnessLines();
        });
    };
    const std::string listed =
        "I:1. Found reader: Reader A.\nI:2. Found reader: Reader B.\nI:Using Reader B.\n";
    EXPECT_EQ(runWith(true), "exit=0 first=Reader B disconnects=1\n" + listed);
    EXPECT_EQ(runWith(false),
              "exit=1 first=Reader B disconnects=0\n" + listed + kScript + kStatus + kMain);
}

struct PauseCase {
    const char* name;
    std::vector<const char*> vector;
    std::vector<std::string> readers;
    std::function<void()> script;
    std::string input;
    int exitCode;
    std::string rest;  // what the run left unread on standard input
};

// Shows in CTest's list and in failures as its name.
void PrintTo(const PauseCase& c, std::ostream* out) {
    *out << c.name;
}

class PauseTest : public RunHarnessTest, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(PauseTest, ReadsOneCharacterPerFailure) {
    const PauseCase& c = GetParam();
    ScratchDirectory directory;
    for (const std::string& reader : c.readers) {
        fake::AddReader(reader, fake::Card{});
    }
    const std::string outcome = RunInChild(c.input, [&c] {
        scriptBody = c.script;
        const int code = RunWith(c.vector);
        return "exit=" + std::to_string(code) + " rest=" + RestOfInput();
    });
    EXPECT_EQ(outcome, "exit=" + std::to_string(c.exitCode) + " rest=" + c.rest);
}

void Fail() {
    throw -1;
}
void FailWithListingSession() {
    LeaveListingSession();
    throw -1;
}

const PauseCase kPauseCases[] = {
    {"ScriptFailure", {"prog", "/aR", "/pauseonerror"}, {"R"}, Fail, "xy\n", 2, "y\n"},
    {"ScriptFailureEndOfInput", {"prog", "/aR", "/pauseonerror"}, {"R"}, Fail, "", 2, ""},
    {"NoKeyNoWait", {"prog", "/aR"}, {"R"}, Fail, "xy\n", 2, "xy\n"},
    {"NoFailureNoWait", {"prog", "/aR", "/pauseonerror"}, {"R"}, [] {}, "xy\n", 0, "xy\n"},
    {"KeyByPrefix", {"prog", "-pauseonerrors", "/aR"}, {"R"}, Fail, "xy\n", 2, "y\n"},
    {"HandlerFailurePausesTwice",
     {"prog", "/aR", "/pauseonerror"},
     {"R"},
     FailWithListingSession,
     "xyz",
     1,
     "z"},
    {"SelectionFailure", {"prog", "/pauseonerror"}, {}, Fail, "xy\n", 1, "y\n"},
    // The choice takes "12"; the pause finds the rest of that line and does not wait.
    {"ChoiceLeavesRestForPause",
     {"prog", "/pauseonerror"},
     {"Reader A", "Reader B"},
     Fail,
     "123\nlater\n",
     1,
     "\nlater\n"},
};

INSTANTIATE_TEST_SUITE_P(Pause, PauseTest, ::testing::ValuesIn(kPauseCases), support::CaseName{});

}  // namespace
