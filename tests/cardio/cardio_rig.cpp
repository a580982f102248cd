// The card I/O library on the real PC/SC stack: pcscd with the vpcd driver and the project's
// virtual cards, set up by cardio_rig.sh through tools/pcsc-rig. Each suite belongs to one
// rig set-up (see the script); none of them can pass outside it.
#include <PCSC/reader.h>
#include <PCSC/winscard.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cardio/cardio.h"
#include "tests/cardio/allocation_counter.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/logged_failure.hpp"
#include "tests/support/recording_sink.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// The names must match what PC/SC reports, character for character; ListsBothReaders also relies
// on 00 00 being listed before 00 01.
constexpr char kT0Reader[] = "Virtual PCD 00 00";
constexpr char kT1Reader[] = "Virtual PCD 00 01";
const Bytes kT0Atr = {0x3B, 0x02, 0x14, 0x50};
const Bytes kT1Atr = {0x3B, 0x80, 0x80, 0x01, 0x01};

using support::Code;

// Start of a logged failure line. Tests check it with rfind(prefix, 0) == 0, which matches at
// position 0 alone and leaves the rest of the line free.
std::string ErrorPrefix(const std::string& function) {
    return support::kErrorWord + function + ": ";
}

// The lines the library logged, through the recording sink (never reached while allocations
// are counted: that test registers SilentSink).
std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (const support::SinkCall& call : support::Recorded()) {
        lines.push_back(call.text);
    }
    return lines;
}

// Stores nothing, unlike the recording sink, so logging through it adds no allocation of its own
// to the count.
int32_t SilentSink(uint32_t, const char*, uint32_t, uint32_t) {
    return 0;
}

// The commands the virtual card received, from its log file (path in the environment).
std::vector<std::string> WireLog(const char* variable) {
    // EXPECT does not stop the function, so the null check below is still needed. An unset
    // variable or an unreadable file gives an empty list.
    const char* path = std::getenv(variable);
    EXPECT_NE(path, nullptr) << variable << " is not set: run through cardio_rig.sh";
    std::vector<std::string> lines;
    if (path != nullptr) {
        std::ifstream file(path);
        for (std::string line; std::getline(file, line);) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Skips as many lines as `before` holds, without comparing them, so the log must only have grown
// in between: 3 lines before and 7 after give the last 4.
std::vector<std::string> NewLines(const std::vector<std::string>& before,
                                  const std::vector<std::string>& after) {
    return std::vector<std::string>(after.begin() + static_cast<long>(before.size()), after.end());
}

// Copies the bytes, so the result does not depend on the session's buffer. The size must be a real
// count: after a transmission without answer bytes it is 0xFFFFFFFE, and the range would be
// invalid.
Bytes Answer(CIOSession* session) {
    const uint8_t* answer = CIOGetAnswer(session);
    return Bytes(answer, answer + CIOGetAnswerSize(session));
}

// Common set-up of the suites. Sessions opened through Open() are closed in TearDown, even when an
// ASSERT ends the test early; those from a direct CIOOpenA call are not tracked.
class RigTest : public testing::Test {
  protected:
    void SetUp() override {
        support::ClearRecorded();
        // Registered anew for each test, because ExchangeAllocatesNothing leaves SilentSink in
        // place.
        CIOSetLogA(support::RecordingSink, 3);
        CIOAllowLogging(0);
    }
    void TearDown() override {
        for (CIOSession* session : sessions_) {
            // A failed close throws an int; catching it inside the loop lets the remaining
            // sessions still be closed.
            try {
                CIOClose(session);
            } catch (int) {
                ADD_FAILURE() << "closing failed: " << CIOGetMessageA(session);
            }
        }
    }
    // Returns null after recording a failure when the open throws, so callers follow it with
    // ASSERT_NE before using the session. A null reader name gives a session for listing, without
    // a card.
    CIOSession* Open(const char* reader, Bytes* atr = nullptr,
                     uint32_t share = SCARD_SHARE_SHARED) {
        CIOSession* session = nullptr;
        uint8_t buffer[64] = {};
        // Capacity on the way in, ATR size on the way out.
        uint32_t length = sizeof buffer;
        try {
            EXPECT_EQ(CIOOpenA(reader, buffer, 3, share, &length, &session), 0);
        } catch (int code) {
            ADD_FAILURE() << "open " << (reader ? reader : "(none)") << " threw " << std::hex
                          << code << ": " << CIOGetMessageA(nullptr);
        }
        if (atr != nullptr) {
            atr->assign(buffer, buffer + length);
        }
        if (session != nullptr) {
            sessions_.push_back(session);
        }
        return session;
    }

  private:
    std::vector<CIOSession*> sessions_;
};

// --- Two cards: T=0 in reader 00 00, T=1 in reader 00 01 -------------------------------------

class RealStack : public RigTest {};

TEST_F(RealStack, ListsBothReaders) {
    CIOSession* session = Open(nullptr);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(CIOGetCurrentProtocol(session), 0u);
    // 1 starts the list from the beginning and 0 moves on; null marks the end. The last call shows
    // that the list can be started again after its end.
    EXPECT_STREQ(CIOEnumReadersA(session, 1), kT0Reader);
    EXPECT_STREQ(CIOEnumReadersA(session, 0), kT1Reader);
    EXPECT_EQ(CIOEnumReadersA(session, 0), nullptr);
    EXPECT_STREQ(CIOEnumReadersA(session, 1), kT0Reader);
    EXPECT_TRUE(support::Recorded().empty());
}

// vpcd does not answer the ATR attribute itself; the library reads it from the card status.
TEST_F(RealStack, OpensT0AndT1CardsAndReadsTheirAtrs) {
    const struct {
        const char* reader;
        const Bytes& atr;
        // 1 and 2 are PC/SC's bits for T=0 and T=1. Open() offers both (3 = 1 | 2), so the value
        // seen here is the one settled with the card.
        uint32_t protocol;
    } cases[] = {{kT0Reader, kT0Atr, 1}, {kT1Reader, kT1Atr, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reader);
        Bytes atr;
        CIOSession* session = Open(c.reader, &atr);
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(atr, c.atr);
        EXPECT_EQ(CIOGetCurrentProtocol(session), c.protocol);
        uint8_t buffer[33] = {};
        uint32_t length = sizeof buffer;
        EXPECT_EQ(CIOGetAttrib(session, SCARD_ATTR_ATR_STRING, buffer, &length), 0);
        EXPECT_EQ(Bytes(buffer, buffer + length), c.atr);
        // The call before left the ATR's size in `length`, so the capacity has to be set again: 2
        // goes in, 1 comes out.
        length = 2;
        EXPECT_EQ(CIOGetAttrib(session, SCARD_ATTR_ICC_INTERFACE_STATUS, buffer, &length), 0);
        EXPECT_EQ(length, 1u);
        EXPECT_EQ(buffer[0], 1);  // powered
        // Two bytes cannot hold an ATR of four or five. The error comes back as the return value
        // here, not as an exception.
        length = 2;
        EXPECT_EQ(CIOGetAttrib(session, SCARD_ATTR_ATR_STRING, buffer, &length),
                  Code(SCARD_E_INSUFFICIENT_BUFFER));
    }
}

TEST_F(RealStack, T0FollowUpsReachTheCard) {
    CIOSession* session = Open(kT0Reader);
    ASSERT_NE(session, nullptr);
    // The log may already hold commands of earlier tests, so just the lines added from here on are
    // compared.
    const auto before = WireLog("CARDIO_RIG_T0_LOG");
    const uint8_t readRecord[4] = {0x00, 0xB2, 0x07, 0x00};
    ASSERT_EQ(CIOCmd(session, readRecord, 0, nullptr, 0, 0), 0);
    EXPECT_EQ(CIOGetStatusWord(session), 0x9000);
    EXPECT_EQ(Answer(session), (Bytes{0x01, 0x05, 0x12, 0x34, 0x56, 0x78, 0x9A}));
    const uint8_t getData[4] = {0x80, 0xFE, 0x06, 0x00};
    ASSERT_EQ(CIOCmd(session, getData, 0, nullptr, 0, 0), 0);
    EXPECT_EQ(CIOGetStatusWord(session), 0x9000);
    EXPECT_EQ(Answer(session), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}));
    // Each CIOCmd makes two lines. The four header bytes go out with a fifth, 00. The first
    // command is then followed by GET RESPONSE for 7 bytes (00 C0 00 00 07), the second by itself
    // with 07 as its last byte. The caller sees one result with 9000.
    EXPECT_EQ(NewLines(before, WireLog("CARDIO_RIG_T0_LOG")),
              (std::vector<std::string>{"00 B2 07 00 00", "00 C0 00 00 07", "80 FE 06 00 00",
                                        "80 FE 06 00 07"}));
    EXPECT_STREQ(CIOGetMessageA(session), "");
}

TEST_F(RealStack, T1AnswersComeBackAsTheyAre) {
    CIOSession* session = Open(kT1Reader);
    ASSERT_NE(session, nullptr);
    const auto before = WireLog("CARDIO_RIG_T1_LOG");
    const uint8_t select[4] = {0x00, 0xA4, 0x04, 0x0C};
    const uint8_t aid[2] = {0x52, 0x03};
    ASSERT_EQ(CIOCmd(session, select, 2, aid, 0, 0), 0);
    // A status word other than 9000 is no failure of the call: CIOCmd returned 0 because the
    // exchange itself worked.
    EXPECT_EQ(CIOGetStatusWord(session), 0x6283);
    const uint8_t readRecord[4] = {0x00, 0xB2, 0x07, 0x00};
    // Switched on to show that it changes nothing on T=1: 6107 reaches the caller with no answer
    // bytes, and no GET RESPONSE appears in the log.
    CIOAutomateT0(session, 1);
    ASSERT_EQ(CIOCmd(session, readRecord, 0, nullptr, 0, 0), 0);
    EXPECT_EQ(CIOGetStatusWord(session), 0x6107);
    EXPECT_EQ(CIOGetAnswerSize(session), 0u);
    // With `le` 0 nothing is appended on T=1: the bare header stays at four bytes, where T=0 sent
    // five.
    EXPECT_EQ(NewLines(before, WireLog("CARDIO_RIG_T1_LOG")),
              (std::vector<std::string>{"00 A4 04 0C 02 52 03", "00 B2 07 00"}));
}

TEST_F(RealStack, WarmAndColdResetKeepTheProtocol) {
    CIOSession* session = Open(kT1Reader);
    ASSERT_NE(session, nullptr);
    // PC/SC's reconnect values: 1 resets the card, 2 powers it down and up, 0 leaves it as it is.
    for (uint32_t initialisation : {1u, 2u, 0u}) {
        SCOPED_TRACE(initialisation);
        uint8_t atr[32] = {};
        uint32_t length = sizeof atr;
        ASSERT_EQ(CIOReset(session, atr, &length, initialisation), 0);
        EXPECT_EQ(Bytes(atr, atr + length), kT1Atr);
        EXPECT_EQ(CIOGetCurrentProtocol(session), 2u);
        // A matching ATR alone would not show that the session still works, so a command follows
        // each reset.
        const uint8_t select[4] = {0x00, 0xA4, 0x04, 0x0C};
        const uint8_t aid[2] = {0x52, 0x03};
        ASSERT_EQ(CIOCmd(session, select, 2, aid, 0, 0), 0);
        EXPECT_EQ(CIOGetStatusWord(session), 0x6283);
    }
}

TEST_F(RealStack, CardStateAnswersAChangeAndTimesOutWithoutOne) {
    CIOSession* session = Open(kT0Reader);
    ASSERT_NE(session, nullptr);
    uint32_t event = 0;
    // SCARD_STATE_UNAWARE makes PC/SC report the present state at once instead of waiting for a
    // change.
    ASSERT_EQ(CIOIsCardStateA(session, nullptr, SCARD_STATE_UNAWARE, &event), 0);
    EXPECT_NE(event & SCARD_STATE_PRESENT, 0u);
    uint32_t other = 0;
    ASSERT_EQ(CIOIsCardStateA(session, kT1Reader, SCARD_STATE_UNAWARE, &other), 0);
    EXPECT_NE(other & SCARD_STATE_PRESENT, 0u);

    // SCARD_STATE_CHANGED is set by PC/SC in its answer and is no part of the card's state.
    // Without it 0x22 becomes 0x20, the known state, so the next call finds no change and waits
    // until it times out.
    const uint32_t current = event & ~static_cast<uint32_t>(SCARD_STATE_CHANGED);
    // An arbitrary mark, to prove that a call that times out leaves the caller's variable alone.
    uint32_t untouched = 0x5A5A;
    EXPECT_EQ(CIOIsCardStateA(session, nullptr, current, &untouched), Code(SCARD_E_TIMEOUT));
    EXPECT_EQ(untouched, 0x5A5Au);
    ASSERT_EQ(Lines().size(), 1u);
    EXPECT_EQ(Lines()[0].rfind(ErrorPrefix("SCardGetStatusChange") + "8010000A ", 0), 0u)
        << Lines()[0];
}

TEST_F(RealStack, TransactionsAndAnExclusiveOpenAfterADiscardedSession) {
    // A session opened without a place for its handle leaves no connection behind: the card
    // can be opened exclusively at once.
    uint8_t atr[32] = {};
    uint32_t length = sizeof atr;
    ASSERT_EQ(CIOOpenA(kT0Reader, atr, 3, SCARD_SHARE_SHARED, &length, nullptr), 0);
    EXPECT_EQ(Bytes(atr, atr + length), kT0Atr);
    // PC/SC refuses an exclusive connection while another one to the card is open, so this
    // succeeds only if the discarded session has let go.
    CIOSession* session = Open(kT0Reader, nullptr, SCARD_SHARE_EXCLUSIVE);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(CIOBeginTransaction(session), 0);
    EXPECT_EQ(CIOEndTransaction(session), 0);
    EXPECT_TRUE(support::Recorded().empty());
}

TEST_F(RealStack, ExchangeAllocatesNothing) {
    g_allocations = 0;
    g_counting = true;
    CIOSession* session = Open(kT0Reader);  // a session is allocated: the count works
    // Counting ends before the assertions, whose own allocations would otherwise be added.
    g_counting = false;
    ASSERT_NE(session, nullptr);
    EXPECT_GT(g_allocations, 0u);
    CIOSetLogA(SilentSink, 3);
    // With logging on, the code that writes the log lines is part of what must not allocate. The
    // T=0 command adds a GET RESPONSE, so the follow-up is measured too. Plain malloc calls from C
    // code do not show in this count.
    CIOAllowLogging(1);
    const uint8_t readRecord[4] = {0x00, 0xB2, 0x07, 0x00};
    g_allocations = 0;
    g_counting = true;
    const int32_t result = CIOCmd(session, readRecord, 0, nullptr, 0, 0);
    g_counting = false;
    CIOAllowLogging(0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(CIOGetStatusWord(session), 0x9000);
    EXPECT_EQ(g_allocations, 0u);
}

// --- A card that goes away after its first answer ---------------------------------------------

class PulledCard : public RigTest {};

TEST_F(PulledCard, ErrorsAreReportedAndNothingCrashes) {
    CIOSession* session = Open(kT0Reader);
    ASSERT_NE(session, nullptr);
    const uint8_t select[4] = {0x00, 0xA4, 0x00, 0x0C};
    const uint8_t mf[2] = {0x3F, 0x00};
    ASSERT_EQ(CIOCmd(session, select, 2, mf, 0, 0), 0);
    EXPECT_EQ(CIOGetStatusWord(session), 0x9000);

    // The card leaves during this command: vpcd reports a transmission without answer bytes.
    ASSERT_EQ(CIOCmd(session, select, 2, mf, 0, 0), 0);
    EXPECT_EQ(CIOGetStatusWord(session), 0);
    // Equals 0 - 2 in unsigned 32-bit arithmetic: no bytes received, less the two of a status
    // word. Answer() must not be called in this state.
    EXPECT_EQ(CIOGetAnswerSize(session), 0xFFFFFFFEu);

    // Once PC/SC has noticed, every further command fails with a logged line.
    int32_t failure = 0;
    // Commands may go on returning 0 until PC/SC notices, so the loop repeats until the first
    // exception, at most 500 times. 0 stands for "not yet".
    for (int attempt = 0; attempt < 500 && failure == 0; ++attempt) {
        try {
            CIOCmd(session, select, 2, mf, 0, 0);
        } catch (int code) {
            failure = code;
        }
    }
    ASSERT_NE(failure, 0) << "the pulled card was never noticed";
    EXPECT_EQ(std::string(CIOGetMessageA(session)).rfind(ErrorPrefix("SCardTransmit"), 0), 0u)
        << CIOGetMessageA(session);
    try {
        CIOReset(session, nullptr, nullptr, 1);
        // Reached only when the reset does not throw.
        ADD_FAILURE() << "reset of a pulled card succeeded";
    } catch (int code) {
        EXPECT_NE(code, 0);
        // Looked up with null, whereas the failed command's message above was read from the
        // session.
        EXPECT_EQ(std::string(CIOGetMessageA(nullptr)).rfind(ErrorPrefix("SCardReconnect"), 0), 0u);
    }
}

// --- pcscd without readers, and no pcscd at all -----------------------------------------------

class NoReaders : public RigTest {};

TEST_F(NoReaders, ListingFailsWithALineAndOpeningAReaderThrows) {
    CIOSession* session = Open(nullptr);
    ASSERT_NE(session, nullptr);
    // Listing reports its failure by null and a logged line, without throwing. Null also ends a
    // normal list, so the message is what tells the two apart.
    EXPECT_EQ(CIOEnumReadersA(session, 1), nullptr);
    ASSERT_EQ(Lines().size(), 1u);
    // The whole line is compared: prefix, error code as eight hex digits, a space, PC/SC's own
    // text and a newline.
    EXPECT_EQ(Lines()[0], ErrorPrefix("SCardListReaders") + "8010002E " +
                              pcsc_stringify_error(SCARD_E_NO_READERS_AVAILABLE) + "\n");
    EXPECT_STREQ(CIOGetMessageA(session), Lines()[0].c_str());
    CIOSession* none = nullptr;
    // Called directly because Open() would catch the exception and record a failure. The handle
    // must still be null afterwards.
    EXPECT_THROW(CIOOpenA(kT0Reader, nullptr, 3, 2, nullptr, &none), int);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(std::string(CIOGetMessageA(nullptr)).rfind(ErrorPrefix("SCardConnect"), 0), 0u);
}

class NoService : public RigTest {};

TEST_F(NoService, OpeningThrowsTheContextFailure) {
    CIOSession* session = nullptr;
    try {
        // Even a session for listing needs the PC/SC context, so without the service the open
        // itself throws; without readers it succeeds and the listing fails later.
        CIOOpenA(nullptr, nullptr, 3, 2, nullptr, &session);
        ADD_FAILURE() << "no exception";
    } catch (int code) {
        EXPECT_EQ(code, Code(SCARD_E_NO_SERVICE));
    }
    EXPECT_EQ(session, nullptr);
    // No session came into being, so the message can be had through null alone.
    EXPECT_EQ(std::string(CIOGetMessageA(nullptr)),
              ErrorPrefix("SCardEstablishContext") + "8010001D " +
                  pcsc_stringify_error(SCARD_E_NO_SERVICE) + "\n");
}

}  // namespace
