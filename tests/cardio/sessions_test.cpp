// Sessions and readers over the fake PC/SC: opening, closing, listing, reset, state, attributes
// and transactions, with every PC/SC failure injected.
#include "tests/fakepcsc/pcsc_api.hpp"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/cardio/test_util.hpp"
#include "tests/support/cases.hpp"

namespace {

using namespace cardio_test;
using fake::Bytes;
using fake::Hex;

// These are 19 bytes, and the case tables below write that 19 out by hand as expected lengths and
// capacities. A different ATR here means reworking those tables.
const Bytes kAtr19 = Hex("3B 9F 95 81 31 FE 9F 00 65 46 53 05 30 06 71 DF 00 00 00");

class SessionsTest : public CardioTest {
  protected:
    // The defaults describe a T=0 card whose driver answers the ATR attribute directly. Passing
    // false for the last argument makes the library read the ATR and the interface status through
    // SCardStatus instead, which the fallback test relies on.
    void AddCard(const std::string& reader, Bytes atr = kAtr19, DWORD protocol = SCARD_PROTOCOL_T0,
                 bool attributesSupported = true) {
        fake::Card card;
        card.atr = atr;
        card.protocol = protocol;
        card.attributesSupported = attributesSupported;
        fake::AddReader(reader, card);
    }
};

// A null name and an empty name must behave alike: the session gets a context but no card. The
// card functions then refuse with -1, while listing still works.
TEST_F(SessionsTest, OpenWithoutReaderServesListingOnly) {
    fake::AddReader("Reader A");
    for (const char* reader : {static_cast<const char*>(nullptr), ""}) {
        fake::Reset();
        fake::AddReader("Reader A");
        CIOSession* session = nullptr;
        ASSERT_EQ(CIOOpenA(reader, nullptr, 3, 2, nullptr, &session), 0);
        EXPECT_EQ(CIOGetCurrentProtocol(session), 0u);
        uint8_t atr[32];
        uint32_t length = sizeof atr;
        // Neither refusal may reach PC/SC. The exact call list at the end of the loop body proves
        // it, since a reconnect or attribute call would show up there.
        EXPECT_EQ(CIOReset(session, atr, &length, 1), -1);
        EXPECT_EQ(CIOGetAttrib(session, SCARD_ATTR_ATR_STRING, atr, &length), -1);
        EXPECT_STREQ(CIOEnumReadersA(session, 1), "Reader A");
        EXPECT_EQ(CIOClose(session), 0);
        // The two SCardListReaders calls are one listing: the first asks for the length, the
        // second fetches the names. With no card connected, closing releases the context without a
        // disconnect.
        EXPECT_EQ(fake::CallNames(),
                  (std::vector<std::string>{"SCardEstablishContext", "SCardListReaders",
                                            "SCardListReaders", "SCardReleaseContext"}));
        EXPECT_EQ(fake::CallsOf("SCardEstablishContext")[0].scope, 0u);  // SCARD_SCOPE_USER
    }
}

TEST_F(SessionsTest, OpenConnectsWithTheCallersModeAndReadsTheAtr) {
    AddCard("Reader A", kAtr19, SCARD_PROTOCOL_T1);
    CIOSession* session = nullptr;
    // The caller offers both protocols (3) but the fake card runs T=1, so the 2 expected from
    // CIOGetCurrentProtocol must come from the connection's active protocol and not from the
    // requested mask.
    ASSERT_EQ(CIOOpenExA("Reader A", nullptr, 3, SCARD_SHARE_EXCLUSIVE, nullptr, &session, 5), 0);
    Keep(session);
    const auto connect = fake::CallsOf("SCardConnect");
    ASSERT_EQ(connect.size(), 1u);
    EXPECT_EQ(connect[0].reader, "Reader A");
    EXPECT_EQ(connect[0].shareMode, static_cast<DWORD>(SCARD_SHARE_EXCLUSIVE));
    EXPECT_EQ(connect[0].protocols, 3u);
    const auto attrib = fake::CallsOf("SCardGetAttrib");
    ASSERT_EQ(attrib.size(), 1u);
    EXPECT_EQ(attrib[0].attribute, 0x90303u);
    // Opening asks for the ATR with room for 33 bytes, the longest that ISO/IEC 7816-3 allows,
    // even though this caller passed no buffer of its own.
    EXPECT_EQ(attrib[0].bufferLength, 33u);
    EXPECT_EQ(CIOGetCurrentProtocol(session), 2u);
    EXPECT_STREQ(CIOGetMessageA(session), "");
    EXPECT_EQ(session->lastError, 0);
    EXPECT_STREQ(session->readerName, "Reader A");
}

// The ATR rules are the same for opening and for a reset.
TEST_F(SessionsTest, AtrCapacityRules) {
    // With a buffer, the ATR is cut to the capacity without an error: capacity 4 gives 4 bytes and
    // length 4, capacity 64 gives 19 and 19. Without a buffer the capacity is ignored and the full
    // length 19 is reported. Without a length nothing is copied, because the buffer's size is
    // unknown.
    const struct {
        bool buffer;
        bool lengthGiven;
        uint32_t capacity;
        uint32_t expectedLength;
        size_t copied;
    } cases[] = {
        {true, true, 64, 19, 19}, {true, true, 4, 4, 4},  {true, true, 19, 19, 19},
        {false, true, 64, 19, 0}, {true, false, 0, 0, 0}, {true, true, 0, 0, 0},
    };
    for (bool reset : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << (reset ? "reset" : "open") << " capacity "
                                            << c.capacity << " buffer " << c.buffer);
            fake::Reset();
            AddCard("Reader A");
            // The filler shows where writing stopped. After the call the bytes past the copied
            // part must still be 0xEE, so a write beyond the capacity fails the comparison.
            Bytes atr(64, 0xEE);
            uint32_t length = c.capacity;
            uint8_t* buffer = c.buffer ? atr.data() : nullptr;
            uint32_t* lengthPlace = c.lengthGiven ? &length : nullptr;
            CIOSession* session = nullptr;
            if (reset) {
                ASSERT_EQ(CIOOpenA("Reader A", nullptr, 3, 2, nullptr, &session), 0);
                // The open just before passes neither buffer nor length, so whatever lands in them
                // comes from the reset alone.
                ASSERT_EQ(CIOReset(session, buffer, lengthPlace, 0), 0);
            } else {
                ASSERT_EQ(CIOOpenA("Reader A", buffer, 3, 2, lengthPlace, &session), 0);
            }
            // In the row without a length place the local variable is never handed over and keeps
            // its starting capacity, which is 0.
            EXPECT_EQ(length, c.lengthGiven ? c.expectedLength : 0u);
            Bytes expected(64, 0xEE);
            std::copy(kAtr19.begin(), kAtr19.begin() + static_cast<long>(c.copied),
                      expected.begin());
            EXPECT_EQ(atr, expected);
            CIOClose(session);
        }
    }
}

// ISO/IEC 7816-3 allows ATRs of up to 33 bytes: such a card opens, a longer answer does not.
struct AtrLengthCase {
    const char* name;
    size_t length;
    bool opens;
};

// GoogleTest finds this overload by the argument's namespace and prints the name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const AtrLengthCase& atrCase, std::ostream* out) {
    *out << atrCase.name;
}

// WithParamInterface adds the parameter to the existing fixture, so AddCard stays usable.
// TestWithParam would bring in testing::Test a second time.
class AtrLengthTest : public SessionsTest, public testing::WithParamInterface<AtrLengthCase> {};

TEST_P(AtrLengthTest, OpensUpToTheLongestAtrTheStandardAllows) {
    // Just the length matters here; the repeated byte is filler and does not form a meaningful
    // ATR.
    const Bytes cardAtr(GetParam().length, 0x3B);
    AddCard("Reader A", cardAtr);
    CIOSession* session = nullptr;
    uint8_t atr[64] = {};
    uint32_t length = sizeof atr;
    if (GetParam().opens) {
        ASSERT_EQ(CIOOpenA("Reader A", atr, 3, 2, &length, &session), 0);
        EXPECT_EQ(Bytes(atr, atr + length), cardAtr);
        CIOClose(session);
    } else {
        // A failed open throws the error code as an int. The handle and the length are outputs of
        // a successful open, so both must keep what the caller put in: null and 64.
        EXPECT_THROW(CIOOpenA("Reader A", atr, 3, 2, &length, &session), int);
        EXPECT_EQ(session, nullptr);
        EXPECT_EQ(length, sizeof atr);
        EXPECT_EQ(RecordedText(), ErrorLine("SCardGetAttrib", SCARD_E_INSUFFICIENT_BUFFER));
    }
}

// The lengths sit just below, on and just above the 33-byte limit, so an off-by-one in the
// library's ATR buffer shows up in one of them.
INSTANTIATE_TEST_SUITE_P(Cardio, AtrLengthTest,
                         testing::Values(AtrLengthCase{"Bytes32", 32, true},
                                         AtrLengthCase{"Bytes33", 33, true},
                                         AtrLengthCase{"Bytes34", 34, false}),
                         support::CaseName{});

TEST_F(SessionsTest, OpenFailuresAreLoggedWithoutSessionAndCleanUpWhatWasMade) {
    // The rows follow the order in which opening makes its calls. The later the failure, the more
    // there is to undo, and the undoing runs backwards: the card first, then the context.
    const struct {
        const char* function;
        LONG code;
        std::vector<std::string> cleanup;  // calls after the failed one
    } cases[] = {
        {"SCardEstablishContext", SCARD_E_NO_SERVICE, {}},
        {"SCardConnect", SCARD_E_SHARING_VIOLATION, {"SCardReleaseContext"}},
        {"SCardGetAttrib", SCARD_W_UNRESPONSIVE_CARD, {"SCardDisconnect", "SCardReleaseContext"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        fake::Reset();
        support::ClearRecorded();
        AddCard("Reader A");
        fake::Inject(c.function, c.code);
        // This address is never dereferenced. Unlike a null start value, it tells a handle that
        // was left alone from one that was overwritten with null.
        CIOSession* const sentinel = reinterpret_cast<CIOSession*>(0x1);
        CIOSession* session = sentinel;
        uint8_t atr[32] = {};
        uint32_t length = 32;
        // EXPECT_THROW would check just the type, so the code is caught by hand to compare its
        // value. ADD_FAILURE reports the case in which nothing is thrown.
        try {
            CIOOpenExA("Reader A", atr, 3, 2, &length, &session, 0x77);
            ADD_FAILURE() << "no exception";
        } catch (int code) {
            EXPECT_EQ(code, Code(c.code));
        }
        EXPECT_EQ(session, sentinel);
        EXPECT_EQ(length, 32u);
        // The caller passed 0x77, yet the failure is recorded with context 0 and no session,
        // because no session was handed out that the message could belong to.
        EXPECT_TRUE(LoggedOneFailure(c.function, c.code, 0u, nullptr));

        std::vector<std::string> names = fake::CallNames();
        // What follows the failed call in the log is the cleanup. For a failed SCardConnect the
        // names are SCardEstablishContext, SCardConnect, SCardReleaseContext, which leaves just
        // the last one to compare.
        auto failed = std::find(names.begin(), names.end(), c.function);
        ASSERT_NE(failed, names.end());
        EXPECT_EQ(std::vector<std::string>(failed + 1, names.end()), c.cleanup);
        if (!c.cleanup.empty() && c.cleanup[0] == "SCardDisconnect") {
            EXPECT_EQ(fake::CallsOf("SCardDisconnect")[0].disposition,
                      static_cast<DWORD>(SCARD_UNPOWER_CARD));
        }
    }
}

TEST_F(SessionsTest, OpenWithoutPlaceForTheHandleGivesTheAtrAndClosesEverything) {
    AddCard("Reader A");
    uint8_t atr[64] = {};
    uint32_t length = sizeof atr;
    // A null place for the handle is not an error. The call still delivers the ATR, and since
    // nobody could close the session later, it disconnects and releases the context before
    // returning.
    EXPECT_EQ(CIOOpenA("Reader A", atr, 3, 2, &length, nullptr), 0);
    EXPECT_EQ(Bytes(atr, atr + length), kAtr19);
    EXPECT_EQ(fake::CallNames(),
              (std::vector<std::string>{"SCardEstablishContext", "SCardConnect", "SCardGetAttrib",
                                        "SCardDisconnect", "SCardReleaseContext"}));
    EXPECT_TRUE(Recorded().empty());
}

// The order matters because the card handle was obtained through the context, so the context has
// to go last.
TEST_F(SessionsTest, CloseDisconnectsWithPowerDownThenReleasesTheContext) {
    AddCard("Reader A");
    CIOSession* session = nullptr;
    ASSERT_EQ(CIOOpenA("Reader A", nullptr, 3, 2, nullptr, &session), 0);
    EXPECT_EQ(CIOClose(session), 0);
    const auto disconnect = fake::CallsOf("SCardDisconnect");
    ASSERT_EQ(disconnect.size(), 1u);
    EXPECT_EQ(disconnect[0].disposition, static_cast<DWORD>(SCARD_UNPOWER_CARD));
    EXPECT_EQ(fake::CallNames().back(), "SCardReleaseContext");
    EXPECT_EQ(CIOClose(nullptr), -1);
}

// A close that fails must not free the session, or the caller could not try again. What was
// already undone is marked by a zero handle, so the second close skips it.
TEST_F(SessionsTest, FailedCloseKeepsTheSessionAndASecondCloseTriesAgain) {
    const struct {
        const char* function;
        // Whether the card handle is still set after the failed close. It is when the disconnect
        // itself failed, and it is already 0 when the disconnect worked and the release failed.
        bool stillConnected;
    } cases[] = {{"SCardDisconnect", true}, {"SCardReleaseContext", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        fake::Reset();
        support::ClearRecorded();
        AddCard("Reader A");
        CIOSession* session = nullptr;
        ASSERT_EQ(CIOOpenExA("Reader A", nullptr, 3, 2, nullptr, &session, 0x42), 0);
        // The 1 makes just the first call of this function fail, so the second close goes through.
        fake::Inject(c.function, SCARD_E_NO_SERVICE, 1);
        try {
            CIOClose(session);
            ADD_FAILURE() << "no exception";
        } catch (int code) {
            EXPECT_EQ(code, Code(SCARD_E_NO_SERVICE));
        }
        EXPECT_TRUE(LoggedOneFailure(c.function, SCARD_E_NO_SERVICE, 0x42u, session));
        // Reading the session after the exception is valid only because the failed close left it
        // alive.
        EXPECT_EQ(session->lastError, Code(SCARD_E_NO_SERVICE));
        EXPECT_EQ(session->card != 0, c.stillConnected);
        EXPECT_NE(session->context, 0);
        EXPECT_EQ(CIOClose(session), 0);
        // If the disconnect failed, it is made twice and the release once. If the release failed,
        // the card handle is already 0, so the disconnect stays at one call and the release is
        // made twice.
        EXPECT_EQ(fake::CallsOf("SCardDisconnect").size(), c.stillConnected ? 2u : 1u);
        EXPECT_EQ(fake::CallsOf("SCardReleaseContext").size(), c.stillConnected ? 1u : 2u);
    }
}

// A nonzero second argument fetches a new list and gives its first name; 0 steps through the list
// already fetched. Past the end the walk keeps answering null until a new list is started, and 7
// starts one just as 1 does.
TEST_F(SessionsTest, ReaderListWalk) {
    fake::AddReader("Reader A");
    fake::AddReader("Reader B");
    CIOSession* session = Open(nullptr);
    EXPECT_STREQ(CIOEnumReadersA(session, 1), "Reader A");
    EXPECT_STREQ(CIOEnumReadersA(session, 0), "Reader B");
    EXPECT_EQ(CIOEnumReadersA(session, 0), nullptr);
    EXPECT_EQ(CIOEnumReadersA(session, 0), nullptr);
    EXPECT_EQ(CIOEnumReadersA(session, 0), nullptr);
    EXPECT_STREQ(CIOEnumReadersA(session, 7), "Reader A");
    const auto lists = fake::CallsOf("SCardListReaders");
    // Two listings of two calls each: the steps with 0 in between ask PC/SC for nothing.
    ASSERT_EQ(lists.size(), 4u);
    EXPECT_FALSE(lists[0].bufferGiven);
    EXPECT_TRUE(lists[1].bufferGiven);
    EXPECT_EQ(lists[1].bufferLength, 19u);  // two names of 8, their terminators and one more
    EXPECT_EQ(CIOEnumReadersA(nullptr, 1), nullptr);
    EXPECT_TRUE(Recorded().empty());
}

// Unlike a failed open, a failed listing does not throw. It returns null, and the failure is
// recorded with the session and the context number given at opening, here 9.
TEST_F(SessionsTest, ListingFailuresAreLoggedWithTheSessionAndGiveNull) {
    const struct {
        int nth;  // which SCardListReaders call fails; 0: no reader attached
        LONG code;
    } cases[] = {
        {0, SCARD_E_NO_READERS_AVAILABLE}, {1, SCARD_E_NO_SERVICE}, {2, SCARD_F_COMM_ERROR}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nth);
        fake::Reset();
        support::ClearRecorded();
        // With no reader attached the fake itself answers the expected code, so nothing is
        // injected. Otherwise 1 hits the length query and 2 hits the copy.
        if (c.nth != 0) {
            fake::AddReader("Reader A");
            fake::Inject("SCardListReaders", c.code, c.nth);
        }
        CIOSession* session = nullptr;
        ASSERT_EQ(CIOOpenExA(nullptr, nullptr, 3, 2, nullptr, &session, 9), 0);
        EXPECT_EQ(CIOEnumReadersA(session, 1), nullptr);
        EXPECT_TRUE(LoggedOneFailure("SCardListReaders", c.code, 9u, session));
        EXPECT_EQ(session->lastError, Code(c.code));
        if (c.nth != 0) {
            // A later listing starts with an empty last message.
            EXPECT_STREQ(CIOEnumReadersA(session, 1), "Reader A");
            EXPECT_STREQ(CIOGetMessageA(session), "");
            EXPECT_EQ(session->lastError, 0);
        }
        EXPECT_EQ(CIOClose(session), 0);
    }
}

// Readers that come between the length query and the copy make the copy answer "insufficient
// buffer": the list is asked for again with its new length, three times in all at most.
struct GrowingCase {
    const char* name;
    std::vector<std::vector<std::string>> answers;  // each SCardListReaders call's names
    std::vector<std::string> names;                 // what the walk gives; none: null at once
    // Two calls for each attempt, the length query and the copy, so three attempts make 6.
    size_t listCalls;
};

void PrintTo(const GrowingCase& growingCase, std::ostream* out) {
    *out << growingCase.name;
}

// A multi-string: each name with its terminator, and the empty name that ends the list.
std::string MultiString(const std::vector<std::string>& names) {
    // std::string counts embedded terminators, so size() is the length PC/SC reports: one name of
    // 8 characters gives 8 + 1 + 1 = 10, two give 19.
    std::string list;
    for (const std::string& name : names) {
        list += name;
        list += '\0';
    }
    return list + '\0';
}

class GrowingListTest : public SessionsTest, public ::testing::WithParamInterface<GrowingCase> {};

// The fake gives its prepared answers call by call, so a query and the copy after it can see
// different lists. That is how a reader arriving between the two is played.
TEST_P(GrowingListTest, IsAskedForAgainWithItsNewLength) {
    const GrowingCase& c = GetParam();
    std::vector<std::string> answers;
    for (const auto& names : c.answers) {
        answers.push_back(MultiString(names));
    }
    fake::SetReaderList(answers);
    CIOSession* session = Open(nullptr);
    std::vector<std::string> walked;
    for (const char* name = CIOEnumReadersA(session, 1); name != nullptr;
         name = CIOEnumReadersA(session, 0)) {
        // This stores the name as a std::string, so the comparison after the walk does not depend
        // on the library's own list.
        walked.push_back(name);
    }
    EXPECT_EQ(walked, c.names);
    const auto calls = fake::CallsOf("SCardListReaders");
    // This has to stop the test on a mismatch, because the loop below pairs the calls by index:
    // queries at even places, copies at odd ones.
    ASSERT_EQ(calls.size(), c.listCalls);
    // Each copy is given the length that the query right before it gave.
    for (size_t i = 1; i < calls.size(); i += 2) {
        EXPECT_FALSE(calls[i - 1].bufferGiven);
        EXPECT_TRUE(calls[i].bufferGiven);
        // The last answer serves for all later calls, hence the clamp. In GrowsOnce the first copy
        // gets 10 bytes for a list of 19 and fails; at i = 3 the index 2 is clamped to 1, the copy
        // gets 19 and fits.
        EXPECT_EQ(calls[i].bufferLength, answers[std::min(i - 1, answers.size() - 1)].size());
    }
    // An empty expectation means that all attempts were used up. Then the last error is recorded
    // once; the short buffers of the earlier attempts leave no record, just as they leave none
    // when a retry succeeds.
    if (c.names.empty()) {
        EXPECT_TRUE(LoggedOneFailure("SCardListReaders", SCARD_E_INSUFFICIENT_BUFFER, 0u, session));
    } else {
        EXPECT_TRUE(Recorded().empty());
    }
}

// As multi-strings these four lists take 10, 19, 28 and 37 bytes, so a buffer sized for one of
// them is too short for the next.
const std::vector<std::string> kOne = {"Reader A"};
const std::vector<std::string> kTwo = {"Reader A", "Reader B"};
const std::vector<std::string> kThree = {"Reader A", "Reader B", "Reader C"};
const std::vector<std::string> kFour = {"Reader A", "Reader B", "Reader C", "Reader D"};

// In KeepsGrowing the queries report 10, 19 and 28 bytes while the copies need 19, 28 and 37, so
// all three attempts fail. In GrowsTwice the third query and copy both see kThree, so 28 bytes are
// enough.
INSTANTIATE_TEST_SUITE_P(
    Listing, GrowingListTest,
    ::testing::Values(GrowingCase{"Steady", {kTwo}, kTwo, 2},
                      GrowingCase{"GrowsOnce", {kOne, kTwo}, kTwo, 4},
                      GrowingCase{"GrowsTwice", {kOne, kTwo, kTwo, kThree}, kThree, 6},
                      GrowingCase{"KeepsGrowing", {kOne, kTwo, kTwo, kThree, kThree, kFour}, {}, 6},
                      // A list that became shorter fits the buffer as it is.
                      GrowingCase{"Shrinks", {kTwo, kOne}, kOne, 2}),
    support::CaseName{});

// A listing error normally gives null, but a context that cannot be established throws, as it does
// when opening.
TEST_F(SessionsTest, ListingWithoutContextEstablishesOneAndThrowsWhenThatFails) {
    fake::AddReader("Reader A");
    CIOSession* session = Open(nullptr);
    // The session is about to lose this handle and to make a new one, so closing it will not
    // release this context. The test does that itself at the end.
    const auto context = session->context;
    session->context = 0;  // as after a context that could not be made
    // The count includes calls already made: Open established the first context, so 2 hits the one
    // that the listing asks for. The retry below is the third and succeeds.
    fake::Inject("SCardEstablishContext", SCARD_E_NO_SERVICE, 2);
    try {
        CIOEnumReadersA(session, 1);
        ADD_FAILURE() << "no exception";
    } catch (int code) {
        EXPECT_EQ(code, Code(SCARD_E_NO_SERVICE));
    }
    EXPECT_EQ(Recorded().at(0).context, 0u);
    // The failure was recorded without a session, so its text is found under the null session,
    // while the session's own message stays empty.
    EXPECT_EQ(CIOGetMessageA(nullptr), ErrorLine("SCardEstablishContext", SCARD_E_NO_SERVICE));
    EXPECT_STREQ(CIOGetMessageA(session), "");
    EXPECT_EQ(CIOEnumReadersA(session, 1), std::string("Reader A"));
    EXPECT_NE(session->context, 0);
    ASSERT_EQ(CIOClose(session), 0);
    // The session was closed by hand here, so the fixture must not keep it for closing a second
    // time.
    Forget(session);
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
}

// A reset goes back to shared mode even though the session was opened exclusively, and it offers
// just the active protocol T=0 instead of the 3 given at opening.
TEST_F(SessionsTest, ResetReconnectsSharedWithTheActiveProtocolAndKeepsIt) {
    // The argument is passed on unchanged as the PC/SC disposition: 0 leaves the card, 1 resets
    // it, 2 powers it down.
    for (uint32_t initialisation : {0u, 1u, 2u}) {
        SCOPED_TRACE(initialisation);
        fake::Reset();
        AddCard("Reader A");
        CIOSession* session = nullptr;
        ASSERT_EQ(CIOOpenA("Reader A", nullptr, 3, SCARD_SHARE_EXCLUSIVE, nullptr, &session), 0);
        // This puts a last message into the session, to show that a successful reset does not
        // clear it. A new listing does clear it.
        cardio::LogPrintf(session, "kept\n");
        const Bytes newAtr = Hex("3B 02 14 50");
        // The ATR changes after opening, so getting the new one back proves that the reset reads
        // it again from the card instead of repeating a stored one.
        fake::CardIn("Reader A").atr = newAtr;
        uint8_t atr[32] = {};
        uint32_t length = sizeof atr;
        EXPECT_EQ(CIOReset(session, atr, &length, initialisation), 0);
        EXPECT_EQ(Bytes(atr, atr + length), newAtr);
        const auto reconnect = fake::CallsOf("SCardReconnect");
        ASSERT_EQ(reconnect.size(), 1u);
        EXPECT_EQ(reconnect[0].shareMode, static_cast<DWORD>(SCARD_SHARE_SHARED));
        EXPECT_EQ(reconnect[0].protocols, static_cast<DWORD>(SCARD_PROTOCOL_T0));
        EXPECT_EQ(reconnect[0].disposition, initialisation);
        EXPECT_EQ(CIOGetCurrentProtocol(session), 1u);
        EXPECT_STREQ(CIOGetMessageA(session), "kept\n");
        EXPECT_EQ(CIOClose(session), 0);
    }
}

TEST_F(SessionsTest, ResetRefusals) {
    AddCard("Reader A");
    CIOSession* session = Open("Reader A");
    CIOSession* listing = Open(nullptr);
    // The count is taken after both sessions are open, so a single further PC/SC call by one of
    // the refusals would change it. The value 3 is refused because the accepted ones end at 2.
    const size_t calls = fake::Calls().size();
    EXPECT_EQ(CIOReset(session, nullptr, nullptr, 3), -1);
    EXPECT_EQ(CIOReset(nullptr, nullptr, nullptr, 1), -1);
    EXPECT_EQ(CIOReset(listing, nullptr, nullptr, 1), -1);
    EXPECT_EQ(fake::Calls().size(), calls);
    EXPECT_TRUE(Recorded().empty());
}

TEST_F(SessionsTest, ResetFailuresAreLoggedWithoutSessionAndThrown) {
    for (const char* function : {"SCardReconnect", "SCardGetAttrib"}) {
        SCOPED_TRACE(function);
        fake::Reset();
        support::ClearRecorded();
        AddCard("Reader A");
        CIOSession* session = nullptr;
        ASSERT_EQ(CIOOpenExA("Reader A", nullptr, 3, 2, nullptr, &session, 0x31), 0);
        // The failure is injected after opening, because opening reads the ATR through
        // SCardGetAttrib too and would fail first.
        fake::Inject(function, SCARD_W_REMOVED_CARD);
        try {
            CIOReset(session, nullptr, nullptr, 1);
            ADD_FAILURE() << "no exception";
        } catch (int code) {
            EXPECT_EQ(code, Code(SCARD_W_REMOVED_CARD));
        }
        // Despite the 0x31 given at opening, the failure is recorded with context 0 and no
        // session, so the session's message stays empty. Its lastError is set all the same, and it
        // keeps its protocol and can still be closed.
        EXPECT_TRUE(LoggedOneFailure(function, SCARD_W_REMOVED_CARD, 0u, nullptr));
        EXPECT_STREQ(CIOGetMessageA(session), "");
        EXPECT_EQ(session->lastError, Code(SCARD_W_REMOVED_CARD));
        EXPECT_EQ(CIOGetCurrentProtocol(session), 1u);
        EXPECT_EQ(CIOClose(session), 0);
    }
}

TEST_F(SessionsTest, CardStateAsksOnceWithOneMillisecondWait) {
    AddCard("Reader A");
    fake::AddReader("Reader B");
    CIOSession* session = Open("Reader A");
    uint32_t event = 0;
    // A null reader name means the reader the session was opened on. SCARD_STATE_UNAWARE asks for
    // the present state, so the answer comes without waiting for a change.
    EXPECT_EQ(CIOIsCardStateA(session, nullptr, SCARD_STATE_UNAWARE, &event), 0);
    EXPECT_NE(event & SCARD_STATE_PRESENT, 0u);
    event = 0;
    EXPECT_EQ(CIOIsCardStateA(session, "Reader B", SCARD_STATE_UNAWARE, &event), 0);
    EXPECT_NE(event & SCARD_STATE_EMPTY, 0u);
    const auto calls = fake::CallsOf("SCardGetStatusChange");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].reader, "Reader A");
    EXPECT_EQ(calls[1].reader, "Reader B");
    EXPECT_EQ(calls[0].timeout, 1u);
    EXPECT_EQ(calls[0].context, session->context);
    EXPECT_TRUE(Recorded().empty());
}

TEST_F(SessionsTest, CardStateTimeoutAndFailuresAreLoggedAndReturned) {
    AddCard("Reader A");
    CIOSession* session = nullptr;
    ASSERT_EQ(CIOOpenExA("Reader A", nullptr, 3, 2, nullptr, &session, 0x5), 0);
    Keep(session);
    uint32_t event = 0;
    ASSERT_EQ(CIOIsCardStateA(session, nullptr, SCARD_STATE_UNAWARE, &event), 0);
    // PC/SC sets the changed bit in its answer. Without it, the value is the state as already
    // known, and passing it back leaves nothing to report, so the wait runs out.
    const uint32_t current = event & ~static_cast<uint32_t>(SCARD_STATE_CHANGED);

    const struct {
        bool inject;
        // The timeout comes from the fake by itself because the state does not change; just the
        // second code is injected.
        LONG code;
    } cases[] = {{false, SCARD_E_TIMEOUT}, {true, SCARD_E_NO_SERVICE}};
    for (const auto& c : cases) {
        support::ClearRecorded();
        if (c.inject) {
            fake::Inject("SCardGetStatusChange", c.code);
        }
        uint32_t untouched = 0xABCD;
        // Here the code is returned and not thrown, and the caller's event variable is written on
        // success only.
        EXPECT_EQ(CIOIsCardStateA(session, nullptr, current, &untouched), Code(c.code));
        EXPECT_EQ(untouched, 0xABCDu);
        EXPECT_TRUE(LoggedOneFailure("SCardGetStatusChange", c.code, 5u, session));
        EXPECT_EQ(session->lastError, Code(c.code));
    }
}

TEST_F(SessionsTest, CardStateRefusesBadArguments) {
    AddCard("Reader A");
    CIOSession* session = Open("Reader A");
    CIOSession* listing = Open(nullptr);
    uint32_t event = 0;
    const size_t calls = fake::Calls().size();
    EXPECT_EQ(CIOIsCardStateA(nullptr, "Reader A", 0, &event), -1);
    EXPECT_EQ(CIOIsCardStateA(session, nullptr, 0, nullptr), -1);
    // A listing session has no reader of its own to stand in for the null name, so this is refused
    // before PC/SC is asked.
    EXPECT_EQ(CIOIsCardStateA(listing, nullptr, 0, &event), -1);
    EXPECT_EQ(fake::Calls().size(), calls);
}

TEST_F(SessionsTest, GetAttribPassesThroughAndRefusesBadArguments) {
    AddCard("Reader A");
    CIOSession* session = Open("Reader A");
    CIOSession* listing = Open(nullptr);
    uint8_t buffer[64];
    uint32_t length = sizeof buffer;
    EXPECT_EQ(CIOGetAttrib(nullptr, SCARD_ATTR_ATR_STRING, buffer, &length), -1);
    EXPECT_EQ(CIOGetAttrib(session, SCARD_ATTR_ATR_STRING, nullptr, &length), -1);
    EXPECT_EQ(CIOGetAttrib(session, SCARD_ATTR_ATR_STRING, buffer, nullptr), -1);
    EXPECT_EQ(CIOGetAttrib(listing, SCARD_ATTR_ATR_STRING, buffer, &length), -1);
    EXPECT_EQ(CIOGetAttrib(session, SCARD_ATTR_ATR_STRING, buffer, &length), 0);
    EXPECT_EQ(Bytes(buffer, buffer + length), kAtr19);
    length = 1;
    EXPECT_EQ(CIOGetAttrib(session, SCARD_ATTR_ICC_INTERFACE_STATUS, buffer, &length), 0);
    EXPECT_EQ(buffer[0], 1);
    // The driver answered both attributes itself, so the detour through SCardStatus must not be
    // taken.
    EXPECT_TRUE(fake::CallsOf("SCardStatus").empty());
    EXPECT_TRUE(Recorded().empty());
}

TEST_F(SessionsTest, GetAttribFailureIsLoggedWithTheSessionAndReturned) {
    AddCard("Reader A");
    CIOSession* session = nullptr;
    ASSERT_EQ(CIOOpenExA("Reader A", nullptr, 3, 2, nullptr, &session, 0x66), 0);
    Keep(session);
    uint8_t buffer[8];
    uint32_t length = sizeof buffer;
    // Vendor name: not an attribute the library answers itself.
    EXPECT_EQ(CIOGetAttrib(session, SCARD_ATTR_VENDOR_NAME, buffer, &length),
              Code(SCARD_E_UNSUPPORTED_FEATURE));
    EXPECT_TRUE(LoggedOneFailure("SCardGetAttrib", SCARD_E_UNSUPPORTED_FEATURE, 0x66u, session));
    EXPECT_EQ(session->lastError, Code(SCARD_E_UNSUPPORTED_FEATURE));
    EXPECT_TRUE(fake::CallsOf("SCardStatus").empty());
}

// Readers whose driver does not answer the ATR and interface-status attributes.
TEST_F(SessionsTest, AttributeFallbackAnswersFromTheCardStatus) {
    // Removed: the driver still says "not supported" and the status then reports the removal.
    enum class Card { Powered, Unpowered, Removed, StatusWarning };
    // The length column holds the value after the call. A buffer that is too small is told the
    // size needed, 18 becoming 19 for the ATR and 0 becoming 1 for the status byte. When the card
    // status itself fails, the length stays at the given capacity.
    const struct {
        uint32_t attribute;
        uint32_t capacity;
        Card card;
        int32_t result;
        Bytes value;
        uint32_t length;
    } cases[] = {
        {SCARD_ATTR_ATR_STRING, 64, Card::Powered, 0, kAtr19, 19},
        {SCARD_ATTR_ATR_STRING, 19, Card::Powered, 0, kAtr19, 19},
        {SCARD_ATTR_ATR_STRING, 18, Card::Powered, Code(SCARD_E_INSUFFICIENT_BUFFER), {}, 19},
        {SCARD_ATTR_ICC_INTERFACE_STATUS, 4, Card::Powered, 0, {1}, 1},
        {SCARD_ATTR_ICC_INTERFACE_STATUS, 4, Card::Unpowered, 0, {0}, 1},
        {SCARD_ATTR_ICC_INTERFACE_STATUS,
         0,
         Card::Powered,
         Code(SCARD_E_INSUFFICIENT_BUFFER),
         {},
         1},
        {SCARD_ATTR_ICC_INTERFACE_STATUS, 4, Card::Removed, Code(SCARD_W_REMOVED_CARD), {}, 4},
        {SCARD_ATTR_ATR_STRING, 64, Card::Removed, Code(SCARD_W_REMOVED_CARD), {}, 64},
        {SCARD_ATTR_ATR_STRING, 64, Card::StatusWarning, Code(SCARD_W_UNPOWERED_CARD), {}, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.attribute << " capacity " << std::dec
                                        << c.capacity << " card " << static_cast<int>(c.card));
        fake::Reset();
        AddCard("Reader A", kAtr19, SCARD_PROTOCOL_T0, false);
        uint8_t atr[32] = {};
        uint32_t atrLength = sizeof atr;
        CIOSession* session = nullptr;
        // With the attribute unsupported, opening makes one SCardGetAttrib and one SCardStatus
        // call. That is why the injections below name the second call: it is the one CIOGetAttrib
        // makes.
        ASSERT_EQ(CIOOpenA("Reader A", atr, 3, 2, &atrLength, &session), 0);
        EXPECT_EQ(Bytes(atr, atr + atrLength), kAtr19);  // opening reads it the same way
        if (c.card == Card::Unpowered) {
            fake::CardIn("Reader A").powered = false;
        } else if (c.card == Card::Removed) {
            fake::RemoveCard("Reader A");
            fake::Inject("SCardGetAttrib", SCARD_E_UNSUPPORTED_FEATURE, 2);
        } else if (c.card == Card::StatusWarning) {
            fake::Inject("SCardStatus", SCARD_W_UNPOWERED_CARD, 2);
        }
        Bytes buffer(64, 0xEE);
        uint32_t length = c.capacity;
        // Unlike opening and reset, which cut the ATR to the capacity, this function refuses a
        // short buffer with an error.
        EXPECT_EQ(CIOGetAttrib(session, c.attribute, buffer.data(), &length), c.result);
        EXPECT_EQ(length, c.length);
        if (c.result == 0) {
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), c.value);
        }
        // One status call at opening and one for the request, in all rows: even a buffer that is
        // too small is found out only after the status was read.
        EXPECT_EQ(fake::CallsOf("SCardStatus").size(), 2u);
        EXPECT_EQ(CIOClose(session), 0);
    }
}

// Both functions return the PC/SC code and keep it in lastError but record nothing, so a caller
// that wants a message has to make it from the code.
TEST_F(SessionsTest, TransactionsForwardTheResultWithoutLogging) {
    AddCard("Reader A");
    CIOSession* session = Open("Reader A");
    EXPECT_EQ(CIOBeginTransaction(session), 0);
    EXPECT_EQ(CIOEndTransaction(session), 0);
    EXPECT_EQ(fake::CallsOf("SCardEndTransaction").at(0).disposition,
              static_cast<DWORD>(SCARD_LEAVE_CARD));
    fake::Inject("SCardBeginTransaction", SCARD_E_SHARING_VIOLATION);
    fake::Inject("SCardEndTransaction", SCARD_E_NOT_TRANSACTED);
    EXPECT_EQ(CIOBeginTransaction(session), Code(SCARD_E_SHARING_VIOLATION));
    EXPECT_EQ(session->lastError, Code(SCARD_E_SHARING_VIOLATION));
    EXPECT_EQ(CIOEndTransaction(session), Code(SCARD_E_NOT_TRANSACTED));
    EXPECT_EQ(session->lastError, Code(SCARD_E_NOT_TRANSACTED));
    EXPECT_EQ(CIOBeginTransaction(nullptr), -1);
    EXPECT_EQ(CIOEndTransaction(nullptr), -1);
    EXPECT_TRUE(Recorded().empty());
}

// Transactions do not check for a missing card as reset and attributes do. The zero handle goes
// through, and the caller gets PC/SC's own code instead of -1.
TEST_F(SessionsTest, TransactionOnListingSessionHandsCardZeroToPcsc) {
    CIOSession* session = Open(nullptr);
    fake::Inject("SCardBeginTransaction", SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(CIOBeginTransaction(session), Code(SCARD_E_INVALID_HANDLE));
    EXPECT_EQ(fake::CallsOf("SCardBeginTransaction").at(0).card, 0);
    EXPECT_TRUE(Recorded().empty());
    EXPECT_EQ(CIOGetCurrentProtocol(nullptr), 0u);
}

struct ResetCase {
    const char* name;
    bool transaction;  // CIOBeginTransaction; otherwise CIORawCmd
    bool resetAgain;   // the other program resets the card once more before the second try
};

void PrintTo(const ResetCase& c, std::ostream* out) {
    *out << c.name;
}

class ResetByOtherTest : public SessionsTest, public ::testing::WithParamInterface<ResetCase> {};

// Another program's reset (SCARD_W_RESET_CARD): one reconnection that leaves the card as it
// is, then the call once more; a second reset is the call's failure.
TEST_P(ResetByOtherTest, OneReconnectionThenTheCallOnceMore) {
    const ResetCase& c = GetParam();
    AddCard("Reader A");
    CIOSession* session = Open("Reader A");
    SCARDCONTEXT other = 0;
    SCARDHANDLE card = 0;
    DWORD active = 0;
    // A second context and connection of the test's own play the other program. They bypass the
    // library, but the fake logs their calls too, which the counts below take into account.
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &other), SCARD_S_SUCCESS);
    ASSERT_EQ(
        SCardConnect(other, "Reader A", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, &card, &active),
        SCARD_S_SUCCESS);
    const auto reset = [card] {
        DWORD protocol = 0;
        SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, SCARD_RESET_CARD, &protocol);
    };
    // The session is already connected, so its next card call is answered with SCARD_W_RESET_CARD.
    reset();
    const std::string call = c.transaction ? "SCardBeginTransaction" : "SCardTransmit";
    if (c.resetAgain) {
        // This runs the other program's reset right before the second try, after the library has
        // reconnected, so the retry meets a new reset.
        fake::Before(call, 2, reset);
    } else if (!c.transaction) {
        // The exchange is scripted just for the row in which the retry reaches the card; when the
        // card is reset again, the command gets no answer.
        fake::Expect("Reader A", "00 A4 00 0C 02 3F 00", "90 00");
    }
    const LONG expected = c.resetAgain ? SCARD_W_RESET_CARD : SCARD_S_SUCCESS;
    if (c.transaction) {
        // A transaction returns the second reset as its result, while a raw command throws it as
        // an int. Both leave the code in lastError.
        EXPECT_EQ(CIOBeginTransaction(session), Code(expected));
    } else if (c.resetAgain) {
        const Bytes command = Hex("00 A4 00 0C 02 3F 00");
        EXPECT_THROW(CIORawCmd(session, command.data(), static_cast<uint32_t>(command.size())),
                     int);
    } else {
        const Bytes command = Hex("00 A4 00 0C 02 3F 00");
        EXPECT_EQ(CIORawCmd(session, command.data(), static_cast<uint32_t>(command.size())), 0);
        EXPECT_EQ(CIOGetStatusWord(session), 0x9000);
    }
    EXPECT_EQ(session->lastError, Code(expected));
    EXPECT_EQ(fake::CallsOf(call).size(), 2u);
    const std::vector<fake::Call> reconnects = fake::CallsOf("SCardReconnect");
    // The list holds the other program's reset, the library's reconnection and, with resetAgain,
    // the other program's second reset. A third attempt by the library would raise this count or
    // the two calls checked above.
    ASSERT_EQ(reconnects.size(), c.resetAgain ? 3u : 2u);  // the other program's first
    // Index 1 is the library's own reconnection. It must use the handle on which the call failed,
    // and leaving the card as it is avoids resetting it under the other program in turn.
    EXPECT_EQ(reconnects[1].card, fake::CallsOf(call).at(0).card);
    EXPECT_EQ(reconnects[1].disposition, static_cast<DWORD>(SCARD_LEAVE_CARD));
    EXPECT_EQ(reconnects[1].shareMode, static_cast<DWORD>(SCARD_SHARE_SHARED));
    EXPECT_EQ(reconnects[1].protocols, static_cast<DWORD>(SCARD_PROTOCOL_T0));
    // The library knows nothing of this second connection, so the test ends it itself, card before
    // context.
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(other);
}

INSTANTIATE_TEST_SUITE_P(Cardio, ResetByOtherTest,
                         ::testing::Values(ResetCase{"Transaction", true, false},
                                           ResetCase{"TransactionResetTwice", true, true},
                                           ResetCase{"Command", false, false},
                                           ResetCase{"CommandResetTwice", false, true}),
                         support::CaseName{});

}  // namespace
