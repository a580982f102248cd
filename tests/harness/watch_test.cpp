// The card watch of --watch and --wait over the strict fake PC/SC: which cards are read and in
// what order, what a wait that changes nothing costs, the service lost and back, readers that
// go and come, a card that another program holds, the exit code and the numbers it is given.
// The fake answers a wait at once; its clock moves only by the watch's pauses (fixture.hpp).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cardio/pcsc_codes.hpp"
#include "harness/harness.hpp"
#include "harness/watch.hpp"
#include "tests/harness/fixture.hpp"
#include "tests/support/cases.hpp"

namespace {

using std::chrono::milliseconds;

class WatchTest : public RunHarnessTest {
  protected:
    // Runs the program with these arguments; the readers each read was given are in `read_`.
    int Run(std::vector<const char*> vector) {
        scriptBody = [this] {
            read_.push_back(ReaderContext.current->name);
            if (readBody_) {
                readBody_();
            }
        };
        ::testing::internal::CaptureStderr();
        const int code = RunWith(vector);
        err_ = ::testing::internal::GetCapturedStderr();
        return code;
    }

    // Nothing of the watch or its reads is left open.
    void ExpectAllClosed() {
        EXPECT_EQ(fake::OpenContexts(), 0u);
        EXPECT_EQ(fake::OpenCards(), 0u);
    }

    std::vector<std::string> read_;
    std::function<void()> readBody_;
    std::string err_;
};

// What the serial-number script does first: a session on the current reader.
void ConnectCurrent() {
    ReaderSlot& slot = *ReaderContext.current;
    CIOOpenA(slot.name, nullptr, CIO_PROTOCOL_ANY, CIO_SHARE_SHARED, nullptr, &slot.session);
}

// Before the nth wait, the card in the reader is taken out (and, when `next`, another put in).
void SwapCardBefore(int nthWait, const std::string& reader, bool next = true) {
    fake::Before("SCardGetStatusChange", nthWait, [reader, next] {
        fake::RemoveCard(reader);
        if (next) {
            fake::InsertCard(reader);
        }
    });
}

TEST_F(WatchTest, CardPresentAtTheStartIsReadFirstThenEachInsertionOnce) {
    fake::AddReader("R", fake::Card{});
    readBody_ = ConnectCurrent;
    // The first card stays after its read: the second wait finds no change to read, only the
    // third, after it was taken out, and the fourth, with a new card.
    fake::Before("SCardGetStatusChange", 3, [] { fake::RemoveCard("R"); });
    fake::Before("SCardGetStatusChange", 4, [] { fake::InsertCard("R"); });
    EXPECT_EQ(Run({"prog", "-aR", "--watch", "--count", "2", "--timeout", "60"}), 0);
    EXPECT_EQ(read_, (std::vector<std::string>{"R", "R"}));
    // One context for the watch and one per read; the watch's waits all on it.
    EXPECT_EQ(CountOf("SCardEstablishContext"), 3u);
    EXPECT_EQ(CountOf("SCardGetStatusChange"), 4u);
    // The second wait changed nothing: one pause of the first length.
    EXPECT_EQ(watchTime.pauses, (std::vector<milliseconds>{milliseconds(100)}));
    EXPECT_EQ(err_, "");
    ExpectAllClosed();
}

TEST_F(WatchTest, CardsInSeveralReadersAreReadOneAfterAnotherInListOrder) {
    fake::AddReader("A", fake::Card{});
    fake::AddReader("B");
    fake::AddReader("C", fake::Card{});
    readBody_ = ConnectCurrent;
    EXPECT_EQ(Run({"prog", "--watch", "--count=2"}), 0);
    EXPECT_EQ(read_, (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(CountOf("SCardGetStatusChange"), 1u);
    // Every listed reader and the PnP reader in one wait.
    const std::vector<fake::Call> waits = fake::CallsOf("SCardGetStatusChange");
    EXPECT_EQ(waits[0].reader, "A");
    EXPECT_EQ(waits[0].timeout, INFINITE);
    ExpectAllClosed();
}

TEST_F(WatchTest, WaitsThatChangeNothingBackOffDoublingToTwoSeconds) {
    fake::AddReader("R");
    EXPECT_EQ(Run({"prog", "-aR", "--watch", "--timeout", "9"}), 1);
    EXPECT_EQ(err_, "nuvar-read-num: no card in R within 9 s\n");
    EXPECT_EQ(watchTime.pauses,
              (std::vector<milliseconds>{milliseconds(100), milliseconds(200), milliseconds(400),
                                         milliseconds(800), milliseconds(1600), milliseconds(2000),
                                         milliseconds(2000), milliseconds(1900)}));
    EXPECT_EQ(CountOf("SCardGetStatusChange"), 9u);
    // Each wait is given the time that is left.
    EXPECT_EQ(fake::CallsOf("SCardGetStatusChange")[1].timeout, 9000u);
    EXPECT_EQ(fake::CallsOf("SCardGetStatusChange")[2].timeout, 8900u);
    EXPECT_TRUE(read_.empty());
    ExpectAllClosed();
}

// A PnP reader that does not count the readers (Wine's) answers the first wait with a change;
// the list asked for again is the same, so that is no change, and the next wait is given what
// the PnP reader said: quiet waits then back off as anywhere else.
TEST_F(WatchTest, APnpReaderWithoutTheReaderCountCausesNoSpinning) {
    fake::AddReader("R");
    fake::PnpReaderWithoutCount();
    // Should the watch spin, its clock does not move: the tenth wait ends it.
    fake::Before("SCardGetStatusChange", 10, [] { watchTime.now += std::chrono::hours(1); });
    EXPECT_EQ(Run({"prog", "--watch", "--timeout", "1"}), 1);
    EXPECT_EQ(err_, "nuvar-read-num: no card in any reader within 1 s\n");
    EXPECT_EQ(watchTime.pauses, (std::vector<milliseconds>{milliseconds(100), milliseconds(200),
                                                           milliseconds(400), milliseconds(300)}));
    // The first wait and the list asked again after it; then quiet waits only.
    EXPECT_EQ(CountOf("SCardListReaders"), 4u);
    EXPECT_EQ(CountOf("SCardGetStatusChange"), 5u);
    const std::vector<fake::Call> waits = fake::CallsOf("SCardGetStatusChange");
    EXPECT_EQ(waits[1].currentState, static_cast<DWORD>(SCARD_STATE_EMPTY));
    ExpectAllClosed();
}

TEST_F(WatchTest, ServiceLostIsEstablishedAgainWithBackOffAndTheWatchGoesOn) {
    fake::AddReader("R", fake::Card{});
    readBody_ = ConnectCurrent;
    // While the first card is out the service stops; the next two tries find it away.
    fake::Before("SCardGetStatusChange", 2, [] {
        fake::RemoveCard("R");
        fake::InsertCard("R");
        const int next = static_cast<int>(CountOf("SCardEstablishContext")) + 1;
        fake::Inject("SCardEstablishContext", SCARD_E_NO_SERVICE, next);
        fake::Inject("SCardEstablishContext", SCARD_E_NO_SERVICE, next + 1);
    });
    fake::Inject("SCardGetStatusChange", SCARD_E_SERVICE_STOPPED, 2);
    EXPECT_EQ(Run({"prog", "-aR", "--watch", "--count", "2"}), 0);
    EXPECT_EQ(read_, (std::vector<std::string>{"R", "R"}));
    EXPECT_EQ(err_,
              "nuvar-read-num: lost the PC/SC service: SCARD_E_SERVICE_STOPPED (0x8010001E) Smart "
              "card service stopped; "
              "waiting for it to come back\n"
              "nuvar-read-num: the PC/SC service is back\n");
    EXPECT_EQ(watchTime.pauses, (std::vector<milliseconds>{milliseconds(100), milliseconds(200)}));
    // The lost context is released, the new one serves the rest of the watch.
    EXPECT_EQ(CountOf("SCardEstablishContext"), 6u);
    ExpectAllClosed();
}

TEST_F(WatchTest, ServiceAbsentAtTheStartIsWaitedFor) {
    fake::AddReader("R", fake::Card{});
    fake::Inject("SCardEstablishContext", SCARD_E_NO_SERVICE, 1);
    EXPECT_EQ(Run({"prog", "-aR", "--watch", "--count", "1"}), 0);
    EXPECT_EQ(read_, (std::vector<std::string>{"R"}));
    EXPECT_EQ(err_,
              "nuvar-read-num: lost the PC/SC service: SCARD_E_NO_SERVICE (0x8010001D) Smart card "
              "service not running; "
              "waiting for it to come back\n"
              "nuvar-read-num: the PC/SC service is back\n");
    ExpectAllClosed();
}

TEST_F(WatchTest, AReaderUnpluggedIsWatchedAgainWhenItComesBack) {
    fake::AddReader("A", fake::Card{});
    fake::AddReader("B");
    // A goes (the wait on it is refused), then comes back with a card (the PnP reader says so).
    fake::Before("SCardGetStatusChange", 2, [] { fake::RemoveReader("A"); });
    fake::Before("SCardGetStatusChange", 3, [] { fake::AddReader("A", fake::Card{}); });
    EXPECT_EQ(Run({"prog", "--watch", "--count", "2"}), 0);
    EXPECT_EQ(read_, (std::vector<std::string>{"A", "A"}));
    EXPECT_EQ(CountOf("SCardGetStatusChange"), 4u);
    EXPECT_EQ(CountOf("SCardListReaders"), 6u);  // at the start, after A went and came back
    EXPECT_TRUE(watchTime.pauses.empty());
    ExpectAllClosed();
}

TEST_F(WatchTest, TheWatchedReaderPluggedInLaterIsWatched) {
    fake::AddReader("B");
    fake::Before("SCardGetStatusChange", 1, [] { fake::AddReader("R", fake::Card{}); });
    EXPECT_EQ(Run({"prog", "-aR", "--watch", "--count", "1"}), 0);
    EXPECT_EQ(read_, (std::vector<std::string>{"R"}));
    // The first wait was on the PnP reader alone.
    EXPECT_EQ(fake::CallsOf("SCardGetStatusChange")[0].reader, "\\\\?PnP?\\Notification");
    ExpectAllClosed();
}

TEST_F(WatchTest, WithoutThePnpReaderTheListIsAskedForAfterEachQuietWait) {
    fake::AddReader("R");
    // A PC/SC that refuses the PnP reader: the wait on it fails as for an unknown reader.
    fake::Inject("SCardGetStatusChange", SCARD_E_UNKNOWN_READER, 2);
    watchTime.atPause = {[] {}, [] { fake::InsertCard("R"); }};
    EXPECT_EQ(Run({"prog", "-aR", "--watch", "--count", "1", "--timeout", "60"}), 0);
    EXPECT_EQ(read_, (std::vector<std::string>{"R"}));
    EXPECT_EQ(watchTime.pauses, (std::vector<milliseconds>{milliseconds(100), milliseconds(200)}));
    ExpectAllClosed();
}

// The events of a watch as its loop hands them out, over the fake PC/SC, "kind reader" each.
std::string Described(const WatchEvent& event) {
    static const char* const kNames[] = {"card_inserted", "card_removed",   "card_busy",
                                         "reader_added",  "reader_removed", "service_lost",
                                         "service_back",  "waiting",        "timed_out",
                                         "interrupted",   "ready",          "reader_unknown"};
    std::string text = kNames[static_cast<int>(event.kind)];
    if (!event.reader.empty()) {
        text += " " + event.reader;
    }
    for (const std::string& reader : event.readers) {
        text += " " + reader;
    }
    if (event.code != 0) {
        text += " " + cardio::PcscCodeHex(event.code);
    }
    return text;
}

using WatchEventsTest = RunHarnessTest;

// Every change comes as an event in the order met: readers listed and plugged in, cards put in
// and taken out, a reader unplugged, the service lost and back (whose readers are listed anew),
// then the end, which stays the end.
TEST_F(WatchEventsTest, HandsOutWhatItMeetsInOrder) {
    fake::AddReader("A", fake::Card{});
    fake::AddReader("B");
    fake::Before("SCardGetStatusChange", 2, [] {
        fake::RemoveCard("A");
        fake::InsertCard("B");
    });
    fake::Before("SCardGetStatusChange", 3, [] { fake::AddReader("C"); });
    fake::Before("SCardGetStatusChange", 4, [] { fake::RemoveReader("B"); });
    fake::Inject("SCardGetStatusChange", SCARD_E_SERVICE_STOPPED, 5);
    std::vector<std::string> events;
    {
        CardWatch watch(std::nullopt, std::chrono::seconds(1));
        for (std::string event; event != "timed_out";) {
            event = Described(watch.Next());
            events.push_back(event);
        }
        EXPECT_EQ(Described(watch.Next()), "timed_out");
    }
    EXPECT_EQ(events, (std::vector<std::string>{
                          "ready A B", "card_inserted A", "card_removed A", "card_inserted B",
                          "reader_added C", "waiting", "reader_removed B", "waiting",
                          "service_lost 0x8010001E", "service_back", "reader_added A",
                          "reader_added C", "waiting", "timed_out"}));
    EXPECT_EQ(fake::OpenContexts(), 0u);
}

struct HeldCase {
    const char* name;
    int releasedAtWait;  // the other program lets go before this wait of the watch
    std::vector<milliseconds> pauses;
};

void PrintTo(const HeldCase& c, std::ostream* out) {
    *out << c.name;
}

class HeldCardTest : public WatchTest, public ::testing::WithParamInterface<HeldCase> {};

// Another program's exclusive hold is said once and waited out, however long it lasts: the card
// is read once it is let go, and only then.
TEST_P(HeldCardTest, IsReadOnceLetGo) {
    const HeldCase& c = GetParam();
    fake::AddReader("R", fake::Card{});
    SCARDCONTEXT other = 0;
    ASSERT_NO_FATAL_FAILURE(HoldCardUntilWait("R", c.releasedAtWait, other));
    readBody_ = ConnectCurrent;
    EXPECT_EQ(Run({"prog", "-aR", "--watch", "--count", "1", "--timeout", "60"}), 0);
    EXPECT_EQ(read_, (std::vector<std::string>{"R"}));
    EXPECT_EQ(watchTime.pauses, c.pauses);
    EXPECT_EQ(err_,
              "nuvar-read-num: the card in R is held by another program: it is read once "
              "let go\n");
    // The watch's connection only, after the holder's.
    EXPECT_EQ(CountOf("SCardConnect"), 2u);
    SCardReleaseContext(other);
    ExpectAllClosed();
}

INSTANTIATE_TEST_SUITE_P(Watch, HeldCardTest,
                         ::testing::Values(HeldCase{"ReleasedAtOnce", 2, {}},
                                           HeldCase{"HeldLongerThanTwoSeconds",
                                                    7,
                                                    {milliseconds(100), milliseconds(200),
                                                     milliseconds(400), milliseconds(800),
                                                     milliseconds(1600)}}),
                         support::CaseName{});

struct ExitCase {
    const char* name;
    std::vector<int> failures;  // each read: 0 passes, 2 throws in the script, 1 fails the close
    int exitCode;
};

void PrintTo(const ExitCase& c, std::ostream* out) {
    *out << c.name;
}

class WatchExitTest : public WatchTest, public ::testing::WithParamInterface<ExitCase> {};

// The highest of the reads' codes; each read's failure ends only that read.
TEST_P(WatchExitTest, IsTheHighestOfTheReads) {
    const ExitCase& c = GetParam();
    fake::AddReader("R", fake::Card{});
    for (size_t i = 1; i < c.failures.size(); ++i) {
        SwapCardBefore(static_cast<int>(i) + 1, "R");
    }
    size_t reads = 0;
    readBody_ = [&] {
        const int failure = c.failures[reads++];
        if (failure == kExitScriptFailed) {
            ConnectCurrent();
            throw -1;
        }
        if (failure == kExitFailure) {
            // A listing session cannot tell the card's status: the guard's check fails.
            CIOOpenA(nullptr, nullptr, CIO_PROTOCOL_T0, CIO_SHARE_SHARED, nullptr,
                     &ReaderContext.current->session);
            throw -1;
        }
        ConnectCurrent();
    };
    const std::string count = std::to_string(c.failures.size());
    EXPECT_EQ(Run({"prog", "-aR", "--watch", "--count", count.c_str()}), c.exitCode);
    EXPECT_EQ(read_.size(), c.failures.size());
    // A listing session is left by the read that failed its check; the harness test closes it.
    EXPECT_EQ(fake::OpenCards(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Watch, WatchExitTest,
                         ::testing::Values(ExitCase{"AllRead", {0, 0, 0}, 0},
                                           ExitCase{"ScriptFailedOnce", {0, 2, 0}, 2},
                                           ExitCase{"CheckFailedOnce", {0, 1, 0}, 1},
                                           ExitCase{"BothFailures", {1, 2, 0}, 2}),
                         support::CaseName{});

TEST_F(WatchTest, TimeoutCountsAgainAfterEachReadAndEndsNormallyAfterOne) {
    fake::AddReader("R", fake::Card{});
    readBody_ = ConnectCurrent;
    EXPECT_EQ(Run({"prog", "-aR", "--watch", "--timeout=1"}), 0);
    EXPECT_EQ(read_, (std::vector<std::string>{"R"}));
    EXPECT_EQ(err_, "");
    EXPECT_EQ(watchTime.pauses, (std::vector<milliseconds>{milliseconds(100), milliseconds(200),
                                                           milliseconds(400), milliseconds(300)}));
    ExpectAllClosed();
}

TEST_F(WatchTest, EveryReaderWhenNoneIsNamedAndNoQuestionIsAsked) {
    ScratchDirectory directory;
    directory.Write("readers.ini", "[Readers]\n#Second=B\n");
    fake::AddReader("A");
    fake::AddReader("B", fake::Card{});
    std::string second;
    readBody_ = [&] { second = ReaderContext.slots[1].name; };
    EXPECT_EQ(Run({"prog", "--watch", "--count", "1"}), 0);
    EXPECT_EQ(read_, (std::vector<std::string>{"B"}));
    EXPECT_EQ(second, "B");
    EXPECT_EQ(HarnessLines(), "");  // no numbered list
}

TEST_F(WatchTest, FirstReaderOfReadersIniIsWatched) {
    ScratchDirectory directory;
    directory.Write("readers.ini", "[Readers]\n#First=B\n");
    fake::AddReader("A", fake::Card{});
    fake::AddReader("B", fake::Card{});
    EXPECT_EQ(Run({"prog", "--watch", "--count", "1"}), 0);
    EXPECT_EQ(read_, (std::vector<std::string>{"B"}));
}

struct WaitCase {
    const char* name;
    std::vector<const char*> vector;
    int exitCode;
    size_t reads;
    std::string err;
};

void PrintTo(const WaitCase& c, std::ostream* out) {
    *out << c.name;
}

class WaitLoopTest : public WatchTest, public ::testing::WithParamInterface<WaitCase> {};

// --wait is one card of the watch: an absent reader or service is waited for, within
// --timeout.
TEST_P(WaitLoopTest, WaitsForTheReaderAndTheService) {
    const WaitCase& c = GetParam();
    fake::AddReader("R");
    fake::Inject("SCardEstablishContext", SCARD_E_NO_SERVICE, 1);
    watchTime.atPause = {[] {}, [] {}, [] { fake::InsertCard("R"); }};
    EXPECT_EQ(Run(c.vector), c.exitCode);
    EXPECT_EQ(read_.size(), c.reads);
    EXPECT_EQ(err_, c.err);
    ExpectAllClosed();
}

const std::string kLost =
    "nuvar-read-num: lost the PC/SC service: SCARD_E_NO_SERVICE (0x8010001D) Smart card service "
    "not running; waiting for it "
    "to come back\nnuvar-read-num: the PC/SC service is back\n";

INSTANTIATE_TEST_SUITE_P(
    Wait, WaitLoopTest,
    ::testing::Values(
        WaitCase{"CardComes", {"prog", "-aR", "--wait", "--timeout", "5"}, 0, 1, kLost},
        WaitCase{"ReaderNeverComes",
                 {"prog", "-aGone", "--wait", "--timeout", "5"},
                 kExitFailure,
                 0,
                 kLost + "nuvar-read-num: no reader \"Gone\" (the readers: R); waiting for it\n"
                         "nuvar-read-num: reader \"Gone\" did not appear within 5 s\n"}),
    support::CaseName{});

struct NumberCase {
    const char* name;
    std::vector<const char*> options;
    std::string err;        // empty: accepted
    bool accepted = false;  // accepted all the same, with what `err` names
};

void PrintTo(const NumberCase& c, std::ostream* out) {
    *out << c.name;
}

class WatchNumberTest : public WatchTest, public ::testing::WithParamInterface<NumberCase> {};

TEST_P(WatchNumberTest, AcceptedOrRefusedWithExitCode1) {
    const NumberCase& c = GetParam();
    fake::AddReader("R", fake::Card{});
    std::vector<const char*> vector = {"prog", "-aR", "--watch"};
    vector.insert(vector.end(), c.options.begin(), c.options.end());
    const int code = Run(vector);
    const bool accepted = c.err.empty() || c.accepted;
    EXPECT_EQ(err_, c.err);
    EXPECT_EQ(code, accepted ? kExitSuccess : kExitFailure);
    EXPECT_EQ(read_.size(), accepted ? 1u : 0u);
    if (!accepted) {
        EXPECT_TRUE(fake::Calls().empty());
    }
}

const std::string kCountRefused =
    "nuvar-read-num: --count takes a number of reads from 1 to 1000000000 (--count N or "
    "--count=N), not ";
const std::string kParallelRefused =
    "nuvar-read-num: --parallel takes a number of reads from 1 to 1000000000 (--parallel N or "
    "--parallel=N), not ";
const std::string kTimeoutRefused =
    "nuvar-read-num: --timeout takes a number of seconds from 1 to 2147483 (--timeout S or "
    "--timeout=S), not ";

INSTANTIATE_TEST_SUITE_P(
    Watch, WatchNumberTest,
    ::testing::Values(
        NumberCase{"CountApart", {"--count", "1"}, ""}, NumberCase{"CountGlued", {"--count=1"}, ""},
        NumberCase{"CountLargest", {"--count=1000000000", "--timeout=1"}, ""},
        NumberCase{"TimeoutLargest", {"--count=1", "--timeout", "2147483"}, ""},
        NumberCase{"CountMissing", {"--count"}, kCountRefused + "\"\"\n"},
        // "-5" is a key, no value: it is named as one without effect.
        NumberCase{"CountBeforeAKey",
                   {"--count", "-5"},
                   "nuvar-read-num: -5 has no effect\n" + kCountRefused + "\"\"\n"},
        NumberCase{"CountEmpty", {"--count="}, kCountRefused + "\"\"\n"},
        NumberCase{"CountZero", {"--count=0"}, kCountRefused + "\"0\"\n"},
        NumberCase{"CountSigned", {"--count", "+1"}, kCountRefused + "\"+1\"\n"},
        NumberCase{"CountTooLarge", {"--count=1000000001"}, kCountRefused + "\"1000000001\"\n"},
        NumberCase{"CountWithUnit", {"--count", "5x"}, kCountRefused + "\"5x\"\n"},
        NumberCase{"TimeoutFraction", {"--timeout=1.5"}, kTimeoutRefused + "\"1.5\"\n"},
        // The reader of -a is read in this process: --parallel has nothing to bound.
        NumberCase{"ParallelApart",
                   {"--count=1", "--parallel", "2"},
                   "nuvar-read-num: --parallel has no effect with -a\n",
                   true},
        NumberCase{"ParallelOne",
                   {"--count=1", "--parallel=1"},
                   "nuvar-read-num: --parallel has no effect with -a\n",
                   true},
        NumberCase{"ParallelZero", {"--parallel=0"}, kParallelRefused + "\"0\"\n"},
        NumberCase{"ParallelMissing", {"--parallel"}, kParallelRefused + "\"\"\n"},
        NumberCase{"TimeoutTooLarge", {"--timeout", "2147484"}, kTimeoutRefused + "\"2147484\"\n"},
        NumberCase{"TimeoutHuge",
                   {"--timeout", "99999999999999999999"},
                   kTimeoutRefused + "\"99999999999999999999\"\n"}),
    support::CaseName{});

}  // namespace

namespace {

// More readers than one wait of the service takes (sixteen states, the PnP reader's counted):
// they are waited on in groups from one loop, and every card is read, in the list's order.
TEST_F(WatchTest, MoreReadersThanOneWaitTakesAreWaitedOnInGroups) {
    std::vector<std::string> names;
    for (int i = 0; i < 17; ++i) {
        // Appended in steps: GCC 12 at -O3 warns falsely of "R" + std::string.
        std::string name = "R";
        name += std::to_string(10 + i);
        names.push_back(name);
        fake::AddReader(names.back(), fake::Card{});
    }
    readBody_ = ConnectCurrent;
    EXPECT_EQ(Run({"prog", "--watch", "--count", "17", "--timeout", "60"}), 0);
    EXPECT_EQ(read_, names);
    EXPECT_EQ(err_, "");
    for (const fake::Call& call : fake::CallsOf("SCardGetStatusChange")) {
        EXPECT_NE(call.result, static_cast<LONG>(SCARD_E_INVALID_PARAMETER));
    }
    ExpectAllClosed();
}

}  // namespace
