// The readers as the harness lists and watches them, over the fake PC/SC: the names of a reader
// list whatever its bytes, the typed reading of a reader's state, what each PC/SC result means to
// a watch, and the calls a watch's context makes.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cardio/readers.hpp"
#include "tests/fakepcsc/fake_pcsc.hpp"
#include "tests/support/cases.hpp"

namespace {

using cardio::PcscAnswer;
using cardio::ReaderStatus;
using cardio::ReaderWait;
using std::chrono::milliseconds;
using Kind = PcscAnswer::Kind;

// One reader list as raw bytes, with the names that must be read from it.
struct NamesCase {
    const char* name;
    std::string list;  // the bytes PC/SC gave, exactly
    std::vector<std::string> names;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of its
// type. A failed case is then shown by its name and not as a dump of its members.
void PrintTo(const NamesCase& c, std::ostream* out) {
    *out << c.name;
}

class ReaderNamesTest : public ::testing::TestWithParam<NamesCase> {};

// The names end at the first empty one or at the end of the bytes, never beyond: the list is
// read from an exact copy, so a sanitizer sees any byte read past it.
TEST_P(ReaderNamesTest, ReadsTheListWithinItsBytes) {
    // Copying from begin to end leaves out the null that std::string keeps after its contents.
    // "WithoutAnyTerminator" therefore really ends at its last letter.
    const std::vector<char> bytes(GetParam().list.begin(), GetParam().list.end());
    EXPECT_EQ(cardio::ReaderNames(bytes), GetParam().names);
}

// The lengths are explicit because the strings hold nulls; without them, construction would stop
// at the first one and "A\0B C\0\0" would shrink to "A". In "EmptyNameEndsIt" the second null
// follows A's terminator directly and so reads as an empty name: the list ends there and B is not
// returned.
INSTANTIATE_TEST_SUITE_P(
    Lists, ReaderNamesTest,
    ::testing::Values(NamesCase{"TwoNames", std::string("A\0B C\0\0", 7), {"A", "B C"}},
                      NamesCase{"OneName", std::string("Reader\0\0", 8), {"Reader"}},
                      NamesCase{"NoBytes", "", {}},
                      NamesCase{"EmptyList", std::string("\0", 1), {}},
                      NamesCase{"WithoutTheLastTerminator", std::string("A\0B\0", 4), {"A", "B"}},
                      NamesCase{"WithoutAnyTerminator", std::string("A\0B", 3), {"A", "B"}},
                      NamesCase{"EmptyNameEndsIt", std::string("A\0\0B\0\0", 6), {"A"}}),
    support::CaseName{});

// A raw PC/SC state and what each query must say of it. The low 16 bits hold the flags and the
// high 16 bits the event count.
struct StatusCase {
    const char* name;
    uint32_t state;
    bool holdsCard;
    bool empty;
    bool gone;
    bool exclusive;
    uint32_t events;
};

void PrintTo(const StatusCase& c, std::ostream* out) {
    *out << c.name;
}

class ReaderStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ReaderStatusTest, ReadsTheStateAsTypedValues) {
    const StatusCase& c = GetParam();
    const ReaderStatus status(c.state);
    EXPECT_EQ(status.HoldsCard(), c.holdsCard);
    EXPECT_EQ(status.Empty(), c.empty);
    EXPECT_EQ(status.Gone(), c.gone);
    EXPECT_EQ(status.HeldExclusively(), c.exclusive);
    EXPECT_EQ(status.EventCount(), c.events);
    // The raw value comes back whole, event count included, so a state can be handed to the next
    // wait as the one last seen.
    EXPECT_EQ(status.State(), c.state);
}

// Empty is not the opposite of HoldsCard: a mute card is present yet counts as neither, and so do
// an unaware state and a reader that is gone. A card in use or held exclusively still counts as
// held. Present with 4 << 16 reads as 4 events, and 0xFFFF is the largest count that the high half
// can carry.
INSTANTIATE_TEST_SUITE_P(
    States, ReaderStatusTest,
    ::testing::Values(
        StatusCase{"Unaware", SCARD_STATE_UNAWARE, false, false, false, false, 0},
        StatusCase{"Empty", SCARD_STATE_EMPTY | (3u << 16), false, true, false, false, 3},
        StatusCase{"Present", SCARD_STATE_PRESENT | (4u << 16), true, false, false, false, 4},
        StatusCase{"InUse", SCARD_STATE_PRESENT | SCARD_STATE_INUSE, true, false, false, false, 0},
        StatusCase{"Exclusive", SCARD_STATE_PRESENT | SCARD_STATE_EXCLUSIVE | (0xFFFFu << 16), true,
                   false, false, true, 0xFFFF},
        StatusCase{"Mute", SCARD_STATE_PRESENT | SCARD_STATE_MUTE, false, false, false, false, 0},
        StatusCase{"Unknown", SCARD_STATE_UNKNOWN, false, false, true, false, 0},
        StatusCase{"Unavailable", SCARD_STATE_UNAVAILABLE, false, false, true, false, 0}),
    support::CaseName{});

// For the reader list, the number of readers stands where a reader has its event count. A list of
// zero readers equals the default status, so knowing of no reader and knowing nothing yet are the
// same starting point.
TEST(ReaderStatus, OfTheReaderListCountsTheReaders) {
    EXPECT_EQ(ReaderStatus::OfReaderList(3).EventCount(), 3u);
    EXPECT_FALSE(ReaderStatus::OfReaderList(3).HoldsCard());
    EXPECT_EQ(ReaderStatus::OfReaderList(0), ReaderStatus{});
}

// A PC/SC result and the kind of answer a watch must make of it.
struct AnswerCase {
    const char* name;
    LONG result;
    Kind kind;
};

void PrintTo(const AnswerCase& c, std::ostream* out) {
    *out << c.name;
}

class PcscAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(PcscAnswerTest, SaysWhatTheResultMeansToAWatch) {
    // LONG is 64 bits wide with some PC/SC libraries, so the result is narrowed to 32 bits here
    // and in the comparison below. The code is thus the same number on every platform, such as
    // 0x8010000A for a timeout.
    const PcscAnswer answer = PcscAnswer::Of(static_cast<int32_t>(GetParam().result));
    EXPECT_EQ(answer.kind, GetParam().kind);
    EXPECT_EQ(answer.code, static_cast<uint32_t>(GetParam().result));
    EXPECT_EQ(answer.Done(), GetParam().kind == Kind::kDone);
}

// The kinds group codes by what a watch can do next. An invalid handle counts as a lost service,
// since the context is of no more use, while having no readers is a plain failure and not a reader
// that went away. Codes without a kind of their own, such as a communication error, also end as
// kFailed.
INSTANTIATE_TEST_SUITE_P(
    Codes, PcscAnswerTest,
    ::testing::Values(AnswerCase{"Success", SCARD_S_SUCCESS, Kind::kDone},
                      AnswerCase{"Timeout", SCARD_E_TIMEOUT, Kind::kTimedOut},
                      AnswerCase{"Cancelled", SCARD_E_CANCELLED, Kind::kCancelled},
                      AnswerCase{"UnknownReader", SCARD_E_UNKNOWN_READER, Kind::kReaderGone},
                      AnswerCase{"ReaderUnavailable", SCARD_E_READER_UNAVAILABLE,
                                 Kind::kReaderGone},
                      AnswerCase{"NoService", SCARD_E_NO_SERVICE, Kind::kServiceLost},
                      AnswerCase{"ServiceStopped", SCARD_E_SERVICE_STOPPED, Kind::kServiceLost},
                      AnswerCase{"InvalidHandle", SCARD_E_INVALID_HANDLE, Kind::kServiceLost},
                      AnswerCase{"NoReaders", SCARD_E_NO_READERS_AVAILABLE, Kind::kFailed},
                      AnswerCase{"CommError", SCARD_F_COMM_ERROR, Kind::kFailed}),
    support::CaseName{});

class ReaderWatchTest : public FakePcscTest {};

TEST_F(ReaderWatchTest, ListsOnItsContextAndReleasesIt) {
    fake::AddReader("Reader A", fake::Card{});
    fake::AddReader("Reader B");
    // Filled beforehand to show that List replaces the contents and does not append to them.
    std::vector<std::string> names = {"left over"};
    {
        // The watch lives in an inner scope so that its destructor has run, and its release is on
        // record, before the calls are compared.
        cardio::ReaderWatch watch;
        EXPECT_FALSE(watch.Established());
        ASSERT_TRUE(watch.Establish().Done());
        EXPECT_TRUE(watch.Established());
        EXPECT_TRUE(watch.List(names).Done());
        // Listing leaves the context open; it belongs to the watch until Release or the
        // destructor.
        EXPECT_EQ(fake::OpenContexts(), 1u);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Reader A", "Reader B"}));
    // One List makes two SCardListReaders calls, the usual pair that asks for the size and then
    // for the names. The sequence also shows that constructing the watch makes no PC/SC call.
    EXPECT_EQ(fake::CallNames(),
              (std::vector<std::string>{"SCardEstablishContext", "SCardListReaders",
                                        "SCardListReaders", "SCardReleaseContext"}));
    EXPECT_EQ(fake::OpenContexts(), 0u);
}

TEST_F(ReaderWatchTest, AServiceAwayIsSaidAndLeavesNoContext) {
    fake::Inject("SCardEstablishContext", SCARD_E_NO_SERVICE);
    cardio::ReaderWatch watch;
    const PcscAnswer answer = watch.Establish();
    EXPECT_EQ(answer.kind, Kind::kServiceLost);
    EXPECT_EQ(answer.code, static_cast<uint32_t>(SCARD_E_NO_SERVICE));
    EXPECT_FALSE(watch.Established());
    // Without a context there is nothing to cancel, so this must not reach PC/SC at all.
    watch.Cancel();
    EXPECT_TRUE(fake::CallsOf("SCardCancel").empty());
}

// The watch's wait: every reader with the state last seen as both states, the plug-and-play
// reader last; what comes back is the state without its "changed" bit, and only after a wait that
// was done.
TEST_F(ReaderWatchTest, WaitGivesTheStatesNowAfterAWaitThatWasDone) {
    fake::AddReader("A", fake::Card{});
    fake::AddReader("B");
    cardio::ReaderWatch watch;
    ASSERT_TRUE(watch.Establish().Done());
    // Both readers start as unaware, which differs from any real state, so the wait below returns
    // at once although it has no time limit.
    std::vector<ReaderWait> readers = {{"A", ReaderStatus{}}, {"B", ReaderStatus{}}};
    ReaderStatus list = ReaderStatus::OfReaderList(0);
    EXPECT_TRUE(watch.Wait(readers, &list, std::nullopt).Done());
    // Compared as a whole value: a "changed" bit left in the state would make this fail.
    EXPECT_EQ(readers[0].status, ReaderStatus(SCARD_STATE_PRESENT));
    EXPECT_EQ(readers[1].status, ReaderStatus(SCARD_STATE_EMPTY));
    // The list went in with a count of 0 and comes back with the 2 readers that the fake has.
    EXPECT_EQ(list, ReaderStatus::OfReaderList(2));
    const std::vector<fake::Call> waits = fake::CallsOf("SCardGetStatusChange");
    ASSERT_EQ(waits.size(), 1u);
    // No timeout given means an endless wait, not a wait of zero.
    EXPECT_EQ(waits[0].timeout, INFINITE);
    EXPECT_EQ(waits[0].reader, "A");
    EXPECT_EQ(waits[0].currentState, static_cast<DWORD>(SCARD_STATE_UNAWARE));

    // Nothing differs now: the wait times out and leaves the states as they were given.
    fake::RemoveCard("A");
    // The count of 7 is set by hand and differs from the fake's own, so the 1 read at the end must
    // come from the wait and not from what was passed in.
    readers[0].status = ReaderStatus(SCARD_STATE_PRESENT | (7u << 16));
    const ReaderStatus given = readers[1].status;
    // Only B is waited for, so the card just taken from A does not end the wait. The null list
    // leaves the set of readers out of it too.
    const PcscAnswer quiet = watch.Wait(std::span(readers).subspan(1), nullptr, milliseconds(250));
    EXPECT_EQ(quiet.kind, Kind::kTimedOut);
    EXPECT_EQ(readers[1].status, given);
    EXPECT_EQ(fake::CallsOf("SCardGetStatusChange")[1].timeout, 250u);
    EXPECT_EQ(fake::CallsOf("SCardGetStatusChange")[1].reader, "B");

    // The card taken out is reported with its event counted.
    EXPECT_TRUE(watch.Wait(std::span(readers).first(1), nullptr, milliseconds(0)).Done());
    // The given state said present and the reader is now empty, so even a wait of zero
    // milliseconds finds the difference.
    EXPECT_TRUE(readers[0].status.Empty());
    EXPECT_EQ(readers[0].status.EventCount(), 1u);
}

TEST_F(ReaderWatchTest, AReaderThatWentAndAServiceThatStoppedAreTold) {
    fake::AddReader("A");
    cardio::ReaderWatch watch;
    ASSERT_TRUE(watch.Establish().Done());
    std::vector<ReaderWait> gone = {{"No such reader", ReaderStatus{}}};
    EXPECT_EQ(watch.Wait(gone, nullptr, milliseconds(10)).kind, Kind::kReaderGone);
    // A wait that fails leaves the given status untouched, so the caller still holds the last
    // state it really saw.
    EXPECT_EQ(gone[0].status, ReaderStatus{});

    // The wait above was the first call of this function, so the second is the one made next.
    fake::Inject("SCardGetStatusChange", SCARD_E_SERVICE_STOPPED, 2);
    std::vector<ReaderWait> readers = {{"A", ReaderStatus{}}};
    const PcscAnswer lost = watch.Wait(readers, nullptr, milliseconds(10));
    EXPECT_EQ(lost.kind, Kind::kServiceLost);
    EXPECT_EQ(lost.code, static_cast<uint32_t>(SCARD_E_SERVICE_STOPPED));
    EXPECT_EQ(readers[0].status, ReaderStatus{});
}

TEST_F(ReaderWatchTest, CancelReachesTheContextOfTheWatch) {
    cardio::ReaderWatch watch;
    ASSERT_TRUE(watch.Establish().Done());
    watch.Cancel();
    const std::vector<fake::Call> cancels = fake::CallsOf("SCardCancel");
    ASSERT_EQ(cancels.size(), 1u);
    // SCardCancel ends the waits on the context it is given; with any other context, a blocked
    // wait of this watch would go on.
    EXPECT_EQ(cancels[0].context, fake::CallsOf("SCardEstablishContext")[0].context);
    watch.Release();
    EXPECT_FALSE(watch.Established());
    watch.Cancel();
    // Still the one call from before: after Release, Cancel has no context and does nothing.
    EXPECT_EQ(fake::CallsOf("SCardCancel").size(), 1u);
}

// What PC/SC answers to a listing and what ListReaders must make of it. Empty answers leave the
// fake without a scripted list and, as no reader is added, without readers.
struct ListCase {
    const char* name;
    std::vector<std::string> answers;  // what SCardListReaders answers, call after call
    LONG establish;                    // what SCardEstablishContext answers
    std::vector<std::string> names;
    Kind kind;
    LONG code;
};

void PrintTo(const ListCase& c, std::ostream* out) {
    *out << c.name;
}

// The parameter comes in through WithParamInterface because FakePcscTest already is a test
// fixture; TestWithParam would bring in a second testing::Test base.
class ListReadersTest : public FakePcscTest, public ::testing::WithParamInterface<ListCase> {};

// The listing of the readers on a context of its own, released whatever came of it: no reader at
// all is a failure with PC/SC's code for it.
TEST_P(ListReadersTest, GivesTheNamesOrWhyNot) {
    const ListCase& c = GetParam();
    if (!c.answers.empty()) {
        fake::SetReaderList(c.answers);
    }
    if (c.establish != SCARD_S_SUCCESS) {
        fake::Inject("SCardEstablishContext", c.establish);
    }
    // The old name must be gone in the failing cases too: "NoService" expects an empty vector
    // although no listing took place.
    std::vector<std::string> names = {"left over"};
    const PcscAnswer answer = cardio::ListReaders(names);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(answer.kind, c.kind);
    EXPECT_EQ(answer.code, static_cast<uint32_t>(c.code));
    // Checked for every case, so the context is released after a failed listing as well as after a
    // good one.
    EXPECT_EQ(fake::OpenContexts(), 0u);
}

// "AnEmptyList" is a single null: the bytes hold no name, and the answer becomes the same
// SCARD_E_NO_READERS_AVAILABLE as when PC/SC itself finds no reader. A missing terminator is no
// failure: the three bytes of "A\0B" give both names.
INSTANTIATE_TEST_SUITE_P(
    Lists, ListReadersTest,
    ::testing::Values(
        ListCase{"Two",
                 {std::string("A\0B\0\0", 5)},
                 SCARD_S_SUCCESS,
                 {"A", "B"},
                 Kind::kDone,
                 SCARD_S_SUCCESS},
        ListCase{
            "NoneListed", {}, SCARD_S_SUCCESS, {}, Kind::kFailed, SCARD_E_NO_READERS_AVAILABLE},
        ListCase{"AnEmptyList",
                 {std::string("\0", 1)},
                 SCARD_S_SUCCESS,
                 {},
                 Kind::kFailed,
                 SCARD_E_NO_READERS_AVAILABLE},
        ListCase{"Unterminated",
                 {std::string("A\0B", 3)},
                 SCARD_S_SUCCESS,
                 {"A", "B"},
                 Kind::kDone,
                 SCARD_S_SUCCESS},
        ListCase{"NoService", {}, SCARD_E_NO_SERVICE, {}, Kind::kServiceLost, SCARD_E_NO_SERVICE}),
    support::CaseName{});

}  // namespace
