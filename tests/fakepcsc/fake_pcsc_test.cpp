// The fake is the ground the card I/O tests stand on: these tests hold it to the pcsc-lite
// behaviour that those tests assume, and check that it reports a script that was not met.
#include "tests/fakepcsc/fake_pcsc.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using fake::Bytes;
using fake::Hex;

// The helpers call the same SCard* symbols as the product, so their calls are recorded and counted
// too and shift indexes into Calls(). They release nothing: a context or handle left open is no
// fault to fake::Verify(), and the fixture's Reset clears it before the next test.
class FakePcsc : public FakePcscTest {
  protected:
    // Failures are reported with EXPECT, so the helper can return a value; after a failure the
    // test goes on with context 0.
    SCARDCONTEXT Context() {
        SCARDCONTEXT context = 0;
        EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context),
                  SCARD_S_SUCCESS);
        return context;
    }
    // Offering both protocols by default lets the same helper connect to a T=0 or a T=1 card.
    // Shared mode allows several connections to one reader, which the reset and counting tests
    // need.
    SCARDHANDLE Connect(SCARDCONTEXT context, const char* reader,
                        DWORD protocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1) {
        SCARDHANDLE card = 0;
        DWORD active = 0;
        EXPECT_EQ(SCardConnect(context, reader, SCARD_SHARE_SHARED, protocols, &card, &active),
                  SCARD_S_SUCCESS);
        return card;
    }
    struct Sent {
        LONG result;
        // After a failure this is 0 or, when the buffer was too small, the length the answer
        // needs.
        DWORD length;  // as the fake left it
        Bytes answer;  // the bytes given, on success
    };
    // The default capacity of 258 holds the longest short answer, 256 data bytes plus SW1 SW2. The
    // caller must pass the protocol record that matches the card, so a T=1 card needs
    // SCARD_PCI_T1.
    Sent Transmit(SCARDHANDLE card, const Bytes& command,
                  const SCARD_IO_REQUEST* pci = SCARD_PCI_T0, DWORD capacity = 258) {
        Bytes answer(capacity, 0xEE);
        DWORD length = capacity;
        LONG result = SCardTransmit(card, pci, command.data(), static_cast<DWORD>(command.size()),
                                    nullptr, answer.data(), &length);
        // The length is used only on success. A 4-byte answer refused for a 3-byte buffer leaves
        // length at 4, and resizing to that would invent a byte the fake never gave.
        answer.resize(result == SCARD_S_SUCCESS ? length : 0);
        return {result, length, answer};
    }
};

// No fixture is needed here, as the hex helpers touch none of the fake's state.
TEST(FakeHex, ParsesAndPrints) {
    // Blanks and tabs may stand anywhere between pairs, at either end too, and both letter cases
    // are read.
    EXPECT_EQ(Hex(" 00 a4\t04 0C "), (Bytes{0x00, 0xA4, 0x04, 0x0C}));
    EXPECT_EQ(Hex("3F00"), (Bytes{0x3F, 0x00}));
    EXPECT_EQ(Hex(""), Bytes{});
    EXPECT_EQ(fake::ToHex({0x00, 0xC0, 0xAB}), "00 C0 AB");
    // An odd number of digits throws rather than being padded, so a typing slip in a script cannot
    // pass as a different command.
    EXPECT_THROW(Hex("0"), std::invalid_argument);
    EXPECT_THROW(Hex("0G"), std::invalid_argument);
}

// The pattern is a first call with a null buffer to learn the length, then a second with a buffer
// of that length. A buffer one byte short is tried in between.
TEST_F(FakePcsc, ListsReadersWithTheTwoCallPattern) {
    fake::AddReader("Reader A");
    fake::AddReader("Reader B", fake::Card{});
    SCARDCONTEXT context = Context();

    DWORD length = 0;
    ASSERT_EQ(SCardListReaders(context, nullptr, nullptr, &length), SCARD_S_SUCCESS);
    // The size is given because a string built from a plain literal would end at the first NUL. It
    // is 8 + 1 for each name plus the closing NUL: 9 + 9 + 1 = 19.
    const std::string expected("Reader A\0Reader B\0\0", 19);
    EXPECT_EQ(length, expected.size());

    std::string small(length - 1, 'x');
    // A separate variable takes whatever the failed call writes back, so that `length` is still 19
    // for the real copy below.
    DWORD smallLength = length - 1;
    EXPECT_EQ(SCardListReaders(context, nullptr, small.data(), &smallLength),
              SCARD_E_INSUFFICIENT_BUFFER);
    // A refused copy must leave the buffer untouched, with no partial list in it.
    EXPECT_EQ(small, std::string(length - 1, 'x'));

    std::string list(length, 'x');
    ASSERT_EQ(SCardListReaders(context, nullptr, list.data(), &length), SCARD_S_SUCCESS);
    EXPECT_EQ(list, expected);

    auto calls = fake::CallsOf("SCardListReaders");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_FALSE(calls[0].bufferGiven);
    // The record keeps the capacity as the caller passed it, 0 here, although the call then wrote
    // 19 into the same variable.
    EXPECT_EQ(calls[0].bufferLength, 0u);
    EXPECT_TRUE(calls[2].bufferGiven);
    EXPECT_EQ(calls[2].bufferLength, expected.size());
    EXPECT_EQ(calls[2].context, context);
}

// For the reader-list fuzzer: given multi-strings come back byte for byte, one per call, so a
// list can change between the length query and the copy.
TEST_F(FakePcsc, GivenReaderListsAnswerInTurn) {
    // This name never shows up in the answers below: a given list replaces the readers' names.
    fake::AddReader("Reader A");
    // One name and its own NUL, without the second NUL that should close the list.
    const std::string first("X\0", 2);
    // 8 + 1 + 8 = 17 bytes. The explicit size keeps the literal's own closing NUL out of the
    // string.
    const std::string second("Reader Y\0Reader Z", 17);  // no terminators at all
    fake::SetReaderList({first, second});
    SCARDCONTEXT context = Context();

    DWORD length = 0;
    ASSERT_EQ(SCardListReaders(context, nullptr, nullptr, &length), SCARD_S_SUCCESS);
    EXPECT_EQ(length, first.size());
    std::string list(length, '-');
    // The length query used up the first list, so this copy meets the second one: 17 bytes do not
    // fit the 2 bytes asked for. This is the change a caller must survive by asking again.
    EXPECT_EQ(SCardListReaders(context, nullptr, list.data(), &length),
              SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, second.size());
    EXPECT_EQ(list, "--");

    list.assign(length, '-');
    // Both lists have been given by now, so this third call gets the last one again.
    ASSERT_EQ(SCardListReaders(context, nullptr, list.data(), &length), SCARD_S_SUCCESS);
    EXPECT_EQ(list, second);
}

// For the run fuzzer: once the script is used up, the card answers whatever comes, in order.
TEST_F(FakePcsc, AnswersAnyCommandAfterTheScript) {
    fake::Card card;
    card.exchanges = {{Hex("00 A4 00 0C"), Hex("90 00")}};
    // The second answer has one byte, less than a status word, and must still reach the caller
    // unchanged.
    card.anyCommandAnswers = {Hex("6A 82"), Hex("01")};
    fake::AddReader("Reader A", card);
    SCARDHANDLE handle = Connect(Context(), "Reader A");

    EXPECT_EQ(Transmit(handle, Hex("00 A4 00 0C")).answer, Hex("90 00"));
    // These two commands appear in no script; the answers depend only on the order of the calls,
    // not on the bytes sent.
    EXPECT_EQ(Transmit(handle, Hex("00 B0 00 00 00")).answer, Hex("6A 82"));
    EXPECT_EQ(Transmit(handle, Hex("80 CA 9F 7F 00")).answer, Hex("01"));
    // With the script and the free answers both used up, a further command fails and is also noted
    // as a fault.
    EXPECT_EQ(Transmit(handle, Hex("00 B0 00 00 00")).result, SCARD_E_NOT_TRANSACTED);
    // The number counts every transmission on this reader, those answered without a script
    // included, so this is #4.
    EXPECT_EQ(fake::Verify(),
              "SCardTransmit #4 on 'Reader A': no scripted exchange left, got 00 B0 00 00 00\n");
    fake::Reset();  // the fault was the point of this test
}

TEST_F(FakePcsc, StopInjectingEndsEveryInjection) {
    fake::Inject("SCardEstablishContext", SCARD_E_NO_SERVICE);
    // Two kinds are set, one for every call and one for the second call only. The successful call
    // below is the second, so it would fail if either were still in place.
    fake::Inject("SCardEstablishContext", SCARD_F_COMM_ERROR, 2);
    SCARDCONTEXT context = 0;
    EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context),
              SCARD_E_NO_SERVICE);
    fake::StopInjecting();
    EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context), SCARD_S_SUCCESS);
}

TEST_F(FakePcsc, NoReadersIsAFailure) {
    SCARDCONTEXT context = Context();
    DWORD length = 0;
    // Even the length query fails when there is no reader; the caller does not get a success with
    // an empty list.
    EXPECT_EQ(SCardListReaders(context, nullptr, nullptr, &length), SCARD_E_NO_READERS_AVAILABLE);
}

TEST_F(FakePcsc, ConnectOutcomes) {
    fake::Card t1;
    t1.protocol = SCARD_PROTOCOL_T1;
    fake::Card cold;
    cold.powered = false;
    fake::AddReader("Empty");
    fake::AddReader("T1", t1);
    fake::AddReader("Cold", cold);
    SCARDCONTEXT context = Context();

    // The T1 card is refused when only T=0 is offered, and runs T=1 when both are. An unpowered
    // card still connects. In the failing rows `active` is expected to stay 0.
    struct Case {
        const char* reader;
        DWORD protocols;
        LONG result;
        DWORD active;
    } cases[] = {
        {"Nowhere", SCARD_PROTOCOL_T0, SCARD_E_UNKNOWN_READER, 0},
        {"Empty", SCARD_PROTOCOL_T0, SCARD_E_NO_SMARTCARD, 0},
        {"T1", SCARD_PROTOCOL_T0, SCARD_E_PROTO_MISMATCH, 0},
        {"T1", SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_S_SUCCESS, SCARD_PROTOCOL_T1},
        {"Cold", SCARD_PROTOCOL_T0, SCARD_S_SUCCESS, SCARD_PROTOCOL_T0},
    };
    std::vector<SCARDHANDLE> handles;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.reader) + " protocols " + std::to_string(c.protocols));
        SCARDHANDLE card = 0;
        DWORD active = 0;
        EXPECT_EQ(SCardConnect(context, c.reader, SCARD_SHARE_SHARED, c.protocols, &card, &active),
                  c.result);
        EXPECT_EQ(active, c.active);
        // A handle is non-zero exactly when the call succeeded, which is what the check before
        // collecting it relies on.
        EXPECT_EQ(card == 0, c.result != SCARD_S_SUCCESS);
        if (card != 0) {
            handles.push_back(card);
        }
    }
    ASSERT_EQ(handles.size(), 2u);
    EXPECT_NE(handles[0], handles[1]);
    // Card handles and contexts differ in value too, so one passed in place of the other can be
    // noticed.
    EXPECT_NE(handles[0], context);
    // Connecting powered the card up. CardIn gives the card inside the fake; the local `cold` was
    // only its starting value.
    EXPECT_TRUE(fake::CardIn("Cold").powered);
    EXPECT_EQ(fake::CallsOf("SCardConnect")[4].reader, "Cold");
    // Index 4 is the fifth row and the second success, hence handles[1]. The record holds the
    // handle the call gave out, though it is an output.
    EXPECT_EQ(fake::CallsOf("SCardConnect")[4].card, handles[1]);
}

TEST_F(FakePcsc, TransmitAnswersTheScriptAndRecordsTheBytes) {
    fake::AddReader("Reader A", fake::Card{});
    fake::Expect("Reader A", "00 A4 00 0C 02 3F 00", "90 00");
    fake::Expect("Reader A", "00 B0 00 00 00", "01 02 61 10");
    SCARDCONTEXT context = Context();
    SCARDHANDLE card = Connect(context, "Reader A");

    auto sent = Transmit(card, Hex("00 A4 00 0C 02 3F 00"));
    ASSERT_EQ(sent.result, SCARD_S_SUCCESS);
    EXPECT_EQ(sent.answer, Hex("90 00"));
    // A T=1 record on a T=0 card is refused before the script is touched; like pcsc-lite,
    // a failed transmission reports length 0, an answer that does not fit its full length.
    sent = Transmit(card, Hex("00 B0 00 00 00"), SCARD_PCI_T1);
    EXPECT_EQ(sent.result, SCARD_E_PROTO_MISMATCH);
    EXPECT_EQ(sent.length, 0u);
    // The same command is due again because the protocol refusal left its exchange unused. Its
    // answer has 4 bytes and the buffer 3.
    sent = Transmit(card, Hex("00 B0 00 00 00"), SCARD_PCI_T0, 3);
    // The exchange counts as used although the answer did not fit: the command is not sent again,
    // and the fixture's check would report it if it were left over.
    EXPECT_EQ(sent.result, SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(sent.length, 4u);

    // The two failed transmissions are listed as well, so this shows what the caller tried, not
    // what the card answered.
    EXPECT_EQ(fake::Transmitted(),
              (std::vector<Bytes>{Hex("00 A4 00 0C 02 3F 00"), Hex("00 B0 00 00 00"),
                                  Hex("00 B0 00 00 00")}));
    auto calls = fake::CallsOf("SCardTransmit");
    // The record is compared by address, which tells which protocol record the caller chose.
    EXPECT_EQ(calls[0].sendPci, SCARD_PCI_T0);
    EXPECT_EQ(calls[0].bufferLength, 258u);
    // This is the capacity passed in, 3, not the 4 written back.
    EXPECT_EQ(calls[2].bufferLength, 3u);
    EXPECT_EQ(calls[2].result, SCARD_E_INSUFFICIENT_BUFFER);
}

TEST_F(FakePcsc, ScriptFaultsNameTheStep) {
    fake::Card t1;
    t1.protocol = SCARD_PROTOCOL_T1;
    fake::AddReader("Reader A", fake::Card{});
    fake::AddReader("Reader B", t1);
    fake::Expect("Reader A", "00 A4 00 0C 02 3F 00", "90 00");
    fake::Expect("Reader A", "00 C0 00 00 10", "90 00");
    fake::Expect("Reader A", "00 B2 08 00 00", "90 00");
    fake::Expect("Reader A", "00 B2 09 00 00", "90 00");
    SCARDCONTEXT context = Context();
    SCARDHANDLE a = Connect(context, "Reader A");
    SCARDHANDLE b = Connect(context, "Reader B");

    EXPECT_EQ(Transmit(a, Hex("00 A4 00 0C 02 3F 00")).result, SCARD_S_SUCCESS);
    // A wrong command uses up the exchange it was compared with. Of the four scripted, one is met
    // and one is mismatched, so Verify counts two as unused and names 00 B2 08 00 00 as the next.
    EXPECT_EQ(Transmit(a, Hex("00 C0 00 00 08")).result, SCARD_E_NOT_TRANSACTED);
    EXPECT_EQ(Transmit(b, Hex("00 A4 04 00"), SCARD_PCI_T1).result, SCARD_E_NOT_TRANSACTED);

    // Faults come first, in the order they happened, then the leftovers. Steps are numbered for
    // each reader: the command to Reader B is the third in all but its #1.
    EXPECT_EQ(fake::Verify(),
              "SCardTransmit #2 on 'Reader A': expected 00 C0 00 00 10, got 00 C0 00 00 08\n"
              "SCardTransmit #1 on 'Reader B': no scripted exchange left, got 00 A4 04 00\n"
              "'Reader A': 2 scripted exchanges not used, next: 00 B2 08 00 00\n");
    fake::Reset();  // the faults were the point of this test
}

TEST_F(FakePcsc, InjectionOnTheNthAndOnEveryCall) {
    fake::AddReader("Reader A", fake::Card{});
    // The count runs for this function alone, so the SCardEstablishContext call before it does not
    // matter.
    fake::Inject("SCardConnect", SCARD_E_SHARING_VIOLATION, 2);
    fake::Inject("SCardBeginTransaction", SCARD_E_NO_SERVICE);
    SCARDCONTEXT context = Context();

    SCARDHANDLE first = Connect(context, "Reader A");
    // These marks show whether an injected failure writes to its outputs. It must not, so a caller
    // that reads them after a failure sees its own old values.
    SCARDHANDLE untouched = 0x77;
    DWORD active = 0x77;
    EXPECT_EQ(SCardConnect(context, "Reader A", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, &untouched,
                           &active),
              SCARD_E_SHARING_VIOLATION);
    EXPECT_EQ(untouched, 0x77);
    EXPECT_EQ(active, 0x77u);
    // An injection on the second call does not touch the third, which connects normally.
    SCARDHANDLE third = Connect(context, "Reader A");
    EXPECT_NE(first, third);

    // Injected results need no valid handle and are no fault.
    EXPECT_EQ(SCardBeginTransaction(first), SCARD_E_NO_SERVICE);
    EXPECT_EQ(SCardBeginTransaction(0), SCARD_E_NO_SERVICE);

    std::vector<LONG> results;
    // An injected code is recorded as the call's result just like one the fake worked out itself.
    for (const auto& call : fake::Calls()) {
        results.push_back(call.result);
    }
    EXPECT_EQ(results,
              (std::vector<LONG>{SCARD_S_SUCCESS, SCARD_S_SUCCESS, SCARD_E_SHARING_VIOLATION,
                                 SCARD_S_SUCCESS, SCARD_E_NO_SERVICE, SCARD_E_NO_SERVICE}));
    EXPECT_EQ(fake::CallNames(),
              (std::vector<std::string>{"SCardEstablishContext", "SCardConnect", "SCardConnect",
                                        "SCardConnect", "SCardBeginTransaction",
                                        "SCardBeginTransaction"}));
}

TEST_F(FakePcsc, StaleAndUnknownHandlesAreFaults) {
    fake::AddReader("Reader A", fake::Card{});
    SCARDCONTEXT context = Context();
    SCARDHANDLE card = Connect(context, "Reader A");
    ASSERT_EQ(SCardDisconnect(card, SCARD_UNPOWER_CARD), SCARD_S_SUCCESS);
    // The card really loses power here because this was its only connection.
    EXPECT_FALSE(fake::CardIn("Reader A").powered);

    // The fake remembers closed handles, so Verify can tell one used after closing from one it
    // never gave out.
    EXPECT_EQ(SCardBeginTransaction(card), SCARD_E_INVALID_HANDLE);
    ASSERT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardIsValidContext(context), SCARD_E_INVALID_HANDLE);  // a question, no fault
    EXPECT_EQ(SCardReleaseContext(context), SCARD_E_INVALID_HANDLE);
    // The fake never gave out this number; Verify prints it in hexadecimal, 12345 = 0x3039.
    EXPECT_EQ(SCardEndTransaction(12345, SCARD_LEAVE_CARD), SCARD_E_INVALID_HANDLE);

    // The fake picks the handle values, so the expected text is built at run time, in the same
    // upper-case form without leading zeros that Verify prints.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "0x%lX", static_cast<unsigned long>(card));
    std::string handle = buffer;
    std::snprintf(buffer, sizeof buffer, "0x%lX", static_cast<unsigned long>(context));
    std::string ctx = buffer;
    // Three faults for four refused calls: SCardIsValidContext is not among them. A second release
    // is reported as a use after the first.
    EXPECT_EQ(fake::Verify(),
              "SCardBeginTransaction: card handle " + handle + " used after SCardDisconnect\n" +
                  "SCardReleaseContext: context " + ctx + " used after SCardReleaseContext\n" +
                  "SCardEndTransaction: unknown card handle 0x3039\n");
    fake::Reset();
}

// What is left open: a context until it is released, a card handle until it is disconnected or
// its context released; an injected failure leaves either open.
TEST_F(FakePcsc, CountsWhatIsLeftOpen) {
    fake::AddReader("Reader A", fake::Card{});
    fake::AddReader("Reader B", fake::Card{});
    const SCARDCONTEXT first = Context();
    const SCARDCONTEXT second = Context();
    const SCARDHANDLE a = Connect(first, "Reader A");
    Connect(first, "Reader B");
    const SCARDHANDLE b = Connect(second, "Reader B");
    EXPECT_EQ(fake::OpenContexts(), 2u);
    // The connection whose handle is dropped counts too: two under the first context and one under
    // the second.
    EXPECT_EQ(fake::OpenCards(), 3u);
    fake::Inject("SCardDisconnect", SCARD_F_COMM_ERROR, 1);
    EXPECT_EQ(SCardDisconnect(a, SCARD_LEAVE_CARD), SCARD_F_COMM_ERROR);
    EXPECT_EQ(fake::OpenCards(), 3u);
    // The injection was for the first call only, so the retry does the real work and the same
    // handle is still good.
    EXPECT_EQ(SCardDisconnect(a, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(fake::OpenCards(), 2u);
    EXPECT_EQ(SCardReleaseContext(first), SCARD_S_SUCCESS);  // ends its other connection
    EXPECT_EQ(fake::OpenContexts(), 1u);
    // The connection from the second context stays open although it shares Reader B with the one
    // just ended: a release ends connections by context, not by reader.
    EXPECT_EQ(fake::OpenCards(), 1u);
    // The release of the first context was call 1, so the next one is call 2.
    fake::Inject("SCardReleaseContext", SCARD_F_COMM_ERROR, 2);
    EXPECT_EQ(SCardReleaseContext(second), SCARD_F_COMM_ERROR);
    EXPECT_EQ(fake::OpenContexts(), 1u);
    EXPECT_EQ(SCardDisconnect(b, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardReleaseContext(second), SCARD_S_SUCCESS);
    EXPECT_EQ(fake::OpenContexts(), 0u);
    EXPECT_EQ(fake::OpenCards(), 0u);
}

TEST_F(FakePcsc, RemovedCardAnswersRemovedButDisconnects) {
    fake::AddReader("Reader A", fake::Card{});
    SCARDCONTEXT context = Context();
    SCARDHANDLE card = Connect(context, "Reader A");
    fake::RemoveCard("Reader A");

    // The card has no script, yet this leaves no fault: the removal is answered before the script
    // is looked at.
    EXPECT_EQ(Transmit(card, Hex("00 A4 00 00")).result, SCARD_W_REMOVED_CARD);
    EXPECT_EQ(SCardBeginTransaction(card), SCARD_W_REMOVED_CARD);
    BYTE atr[33];
    DWORD atrLength = sizeof atr;
    EXPECT_EQ(SCardGetAttrib(card, SCARD_ATTR_ATR_STRING, atr, &atrLength), SCARD_W_REMOVED_CARD);
    DWORD state = 0, protocol = 0;
    EXPECT_EQ(SCardStatus(card, nullptr, nullptr, &state, &protocol, atr, &atrLength),
              SCARD_W_REMOVED_CARD);
    DWORD active = 0;  // pcsc-lite answers a reconnection differently
    EXPECT_EQ(
        SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, SCARD_RESET_CARD, &active),
        SCARD_E_NO_SMARTCARD);
    // The handle outlives the card, so a caller can and must still close it.
    EXPECT_EQ(SCardDisconnect(card, SCARD_UNPOWER_CARD), SCARD_S_SUCCESS);
}

TEST_F(FakePcsc, AResetIsNewsToTheOtherConnections) {
    fake::AddReader("Reader A", fake::Card{});
    SCARDCONTEXT context = Context();
    SCARDHANDLE first = Connect(context, "Reader A");
    SCARDHANDLE second = Connect(context, "Reader A");
    DWORD active = 0;
    ASSERT_EQ(
        SCardReconnect(second, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, SCARD_RESET_CARD, &active),
        SCARD_S_SUCCESS);
    // A reset made through one connection is held against the others on that card, and each call
    // fails until they reconnect. The connection that made it is not told.
    EXPECT_EQ(SCardBeginTransaction(first), SCARD_W_RESET_CARD);
    EXPECT_EQ(SCardBeginTransaction(first), SCARD_W_RESET_CARD);  // until it reconnects
    EXPECT_EQ(SCardBeginTransaction(second), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardEndTransaction(second, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    // Reconnecting is enough to clear the notice; no second reset is needed, hence
    // SCARD_LEAVE_CARD.
    ASSERT_EQ(
        SCardReconnect(first, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, SCARD_LEAVE_CARD, &active),
        SCARD_S_SUCCESS);
    EXPECT_EQ(SCardBeginTransaction(first), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardEndTransaction(first, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);

    // Powering down while another connection is open only resets the card.
    ASSERT_EQ(SCardDisconnect(first, SCARD_UNPOWER_CARD), SCARD_S_SUCCESS);
    EXPECT_TRUE(fake::CardIn("Reader A").powered);
    // The other connection learns of this reset too, although it came from a disconnect.
    EXPECT_EQ(SCardBeginTransaction(second), SCARD_W_RESET_CARD);
    // A connection with an unanswered reset can still be closed. As it is the last one,
    // SCARD_UNPOWER_CARD now takes the power away.
    ASSERT_EQ(SCardDisconnect(second, SCARD_UNPOWER_CARD), SCARD_S_SUCCESS);
    EXPECT_FALSE(fake::CardIn("Reader A").powered);
}

TEST_F(FakePcsc, AttributesFollowTheSupportSwitch) {
    fake::Card card;
    card.atr = Hex("3B 02 14 50");
    fake::AddReader("Reader A", card);
    SCARDCONTEXT context = Context();
    SCARDHANDLE handle = Connect(context, "Reader A");

    struct Case {
        DWORD attribute;
        Bytes value;
    } cases[] = {
        {SCARD_ATTR_ATR_STRING, Hex("3B 02 14 50")},
        {SCARD_ATTR_ICC_INTERFACE_STATUS, {1}},
        {SCARD_ATTR_ICC_PRESENCE, {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attribute);
        DWORD length = 0;
        // A null buffer asks for the length only.
        ASSERT_EQ(SCardGetAttrib(handle, c.attribute, nullptr, &length), SCARD_S_SUCCESS);
        EXPECT_EQ(length, c.value.size());
        Bytes value(32, 0xEE);
        // One byte short: 3 for the ATR and 0 for the one-byte values. A real buffer with capacity
        // 0 is therefore refused as too small, not taken as a length query.
        length = static_cast<DWORD>(c.value.size() - 1);
        EXPECT_EQ(SCardGetAttrib(handle, c.attribute, value.data(), &length),
                  SCARD_E_INSUFFICIENT_BUFFER);
        // The filler shows that nothing was written by the refused call.
        EXPECT_EQ(value, Bytes(32, 0xEE));
        length = 32;
        ASSERT_EQ(SCardGetAttrib(handle, c.attribute, value.data(), &length), SCARD_S_SUCCESS);
        value.resize(length);
        EXPECT_EQ(value, c.value);
    }
    DWORD length = 32;
    Bytes value(32);
    // An attribute the fake does not know is refused even while attributes are switched on.
    EXPECT_EQ(SCardGetAttrib(handle, SCARD_ATTR_VENDOR_NAME, value.data(), &length),
              SCARD_E_UNSUPPORTED_FEATURE);

    // The switch takes effect on the connection already open, and all three attributes are then
    // refused, SCARD_ATTR_ICC_PRESENCE included.
    fake::CardIn("Reader A").attributesSupported = false;
    for (const auto& c : cases) {
        length = 32;
        EXPECT_EQ(SCardGetAttrib(handle, c.attribute, value.data(), &length),
                  SCARD_E_UNSUPPORTED_FEATURE);
        // This refusal leaves the length as the caller set it, unlike a failed SCardTransmit,
        // which can set it to 0.
        EXPECT_EQ(length, 32u);
    }
}

TEST_F(FakePcsc, ReconnectRecordsTheInitialisationAndPowersTheCard) {
    fake::AddReader("Reader A", fake::Card{});
    SCARDCONTEXT context = Context();
    SCARDHANDLE card = Connect(context, "Reader A");
    for (const DWORD init :
         {DWORD{SCARD_LEAVE_CARD}, DWORD{SCARD_RESET_CARD}, DWORD{SCARD_UNPOWER_CARD}}) {
        // Power is taken away before each pass, so every initialisation, SCARD_LEAVE_CARD too, has
        // to bring it back by itself.
        fake::CardIn("Reader A").powered = false;
        DWORD active = 0;
        ASSERT_EQ(SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, init, &active),
                  SCARD_S_SUCCESS);
        EXPECT_EQ(active, SCARD_PROTOCOL_T0);
        EXPECT_TRUE(fake::CardIn("Reader A").powered);
        EXPECT_EQ(fake::CallsOf("SCardReconnect").back().disposition, init);
    }
    // The active protocol's pointer is required: a null one fails the call even though the rest is
    // valid.
    EXPECT_EQ(
        SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, SCARD_RESET_CARD, nullptr),
        SCARD_E_INVALID_PARAMETER);
    DWORD active = 0;
    // The card runs T=0 and only T=1 is offered; reconnecting checks the protocol as connecting
    // does.
    EXPECT_EQ(
        SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_RESET_CARD, &active),
        SCARD_E_PROTO_MISMATCH);
}

// SCardStatus's state of a present card: pcsc-lite's bit mask, or one number on Windows.
#if defined(_WIN32)
constexpr DWORD kPoweredState = SCARD_SPECIFIC;
constexpr DWORD kUnpoweredState = SCARD_SWALLOWED;
#else
constexpr DWORD kPoweredState = SCARD_PRESENT | SCARD_POWERED | SCARD_NEGOTIABLE;
// A card without power is still present: only the other bits change.
constexpr DWORD kUnpoweredState = SCARD_PRESENT | SCARD_SWALLOWED;
#endif

TEST_F(FakePcsc, StatusReportsReaderStateProtocolAndAtr) {
    fake::Card card;
    card.atr = Hex("3B 02 14 50");
    fake::AddReader("Reader A", card);
    SCARDCONTEXT context = Context();
    SCARDHANDLE handle = Connect(context, "Reader A");

    char name[16];
    // The ATR length starts at 0 and goes with a null buffer, so the call reports the length, 4,
    // without copying.
    DWORD nameLength = sizeof name, state = 0, protocol = 0, atrLength = 0;
    ASSERT_EQ(SCardStatus(handle, name, &nameLength, &state, &protocol, nullptr, &atrLength),
              SCARD_S_SUCCESS);
    EXPECT_STREQ(name, "Reader A");
    // The length includes the closing NUL: 8 + 1.
    EXPECT_EQ(nameLength, 9u);
    EXPECT_EQ(state, kPoweredState);
    EXPECT_EQ(protocol, SCARD_PROTOCOL_T0);
    EXPECT_EQ(atrLength, 4u);

    BYTE atr[4];
    atrLength = 3;
    EXPECT_EQ(SCardStatus(handle, nullptr, nullptr, nullptr, nullptr, atr, &atrLength),
              SCARD_E_INSUFFICIENT_BUFFER);
    fake::CardIn("Reader A").powered = false;
    atrLength = 4;
    // Outputs the caller does not want may be null. The ATR is still given while the card has no
    // power.
    ASSERT_EQ(SCardStatus(handle, nullptr, nullptr, &state, nullptr, atr, &atrLength),
              SCARD_S_SUCCESS);
    EXPECT_EQ(Bytes(atr, atr + 4), Hex("3B 02 14 50"));
    EXPECT_EQ(state, kUnpoweredState);
    // A set statusState wins over `powered`, which is still false here, and comes back unchanged,
    // its upper half included.
    fake::CardIn("Reader A").statusState = 0x10034;
    ASSERT_EQ(SCardStatus(handle, nullptr, nullptr, &state, nullptr, nullptr, nullptr),
              SCARD_S_SUCCESS);
    EXPECT_EQ(state, 0x10034u);
}

TEST_F(FakePcsc, StatusChangeWithAndWithoutADifference) {
    fake::Card card;
    card.atr = Hex("3B 02 14 50");
    fake::AddReader("Reader A", card);
    fake::AddReader("Empty");
    SCARDCONTEXT context = Context();

    // pcscd wakes the caller on these transitions only, not on any bit that differs.
    struct Case {
        const char* reader;
        DWORD current;
        // A connection once made stays open for the later rows, so the order matters: the rows
        // that expect no SCARD_STATE_INUSE for Reader A must come before the first connected one.
        bool connected;
        LONG result;
        // With PRESENT given while the card is also in use, the call times out although the states
        // differ; the event still shows INUSE. SCARD_STATE_CHANGED appears only in the rows that
        // succeed.
        DWORD event;
    } cases[] = {
        {"Reader A", SCARD_STATE_UNAWARE, false, SCARD_S_SUCCESS,
         SCARD_STATE_PRESENT | SCARD_STATE_CHANGED},
        {"Reader A", SCARD_STATE_PRESENT, false, SCARD_E_TIMEOUT, SCARD_STATE_PRESENT},
        {"Reader A", SCARD_STATE_EMPTY, false, SCARD_S_SUCCESS,
         SCARD_STATE_PRESENT | SCARD_STATE_CHANGED},
        {"Reader A", SCARD_STATE_PRESENT, true, SCARD_E_TIMEOUT,
         SCARD_STATE_PRESENT | SCARD_STATE_INUSE},
        {"Reader A", SCARD_STATE_PRESENT | SCARD_STATE_EXCLUSIVE, true, SCARD_S_SUCCESS,
         SCARD_STATE_PRESENT | SCARD_STATE_INUSE | SCARD_STATE_CHANGED},
        {"Empty", SCARD_STATE_PRESENT, false, SCARD_S_SUCCESS,
         SCARD_STATE_EMPTY | SCARD_STATE_CHANGED},
        {"Empty", SCARD_STATE_EMPTY, false, SCARD_E_TIMEOUT, SCARD_STATE_EMPTY},
    };
    SCARDHANDLE handle = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.reader) + " current " + std::to_string(c.current));
        if (c.connected && handle == 0) {
            handle = Connect(context, "Reader A");
        }
        SCARD_READERSTATE record{};
        record.szReader = c.reader;
        record.dwCurrentState = c.current;
        EXPECT_EQ(SCardGetStatusChange(context, 1, &record, 1), c.result);
        // The event state is filled in on a timeout as well, so a caller can read the current
        // state either way.
        EXPECT_EQ(record.dwEventState, c.event);
        bool present = c.event & SCARD_STATE_PRESENT;
        // An empty reader reports an ATR length of 0, so the range is empty too.
        EXPECT_EQ(Bytes(record.rgbAtr, record.rgbAtr + record.cbAtr),
                  present ? Hex("3B 02 14 50") : Bytes{});
        EXPECT_EQ(fake::CallsOf("SCardGetStatusChange").back().reader, c.reader);
        EXPECT_EQ(fake::CallsOf("SCardGetStatusChange").back().currentState, c.current);
        EXPECT_EQ(fake::CallsOf("SCardGetStatusChange").back().timeout, 1u);
    }

    fake::RemoveCard("Reader A");
    SCARD_READERSTATE record{};
    record.szReader = "Reader A";
    // The connection is still open, but the answer below has no INUSE bit once the card is gone.
    record.dwCurrentState = SCARD_STATE_PRESENT | SCARD_STATE_INUSE;
    EXPECT_EQ(SCardGetStatusChange(context, 1, &record, 1), SCARD_S_SUCCESS);
    // Like pcsc-lite, the fake counts the removal in the upper half of the state.
    constexpr DWORD kOneEvent = 1u << 16;
    // The rows above had 0 in the upper half because a card given to AddReader is no event. One
    // removal makes it 1 << 16 = 0x10000.
    EXPECT_EQ(record.dwEventState,
              static_cast<DWORD>(SCARD_STATE_EMPTY | SCARD_STATE_CHANGED) | kOneEvent);

    // An unknown reader fails the call and leaves the record as it was.
    record.szReader = "Nowhere";
    // For a known reader SCARD_STATE_UNAWARE is answered at once with success, so the failure here
    // comes from the name alone.
    record.dwCurrentState = SCARD_STATE_UNAWARE;
    record.dwEventState = 0x77;
    EXPECT_EQ(SCardGetStatusChange(context, 1, &record, 1), SCARD_E_UNKNOWN_READER);
    EXPECT_EQ(record.dwEventState, 0x77u);
}

// pcsc-lite's function; on Windows the system's message table gives the texts.
#if !defined(_WIN32)
TEST(FakeStringify, DistinctAndStableTexts) {
    EXPECT_STREQ(pcsc_stringify_error(SCARD_S_SUCCESS), "Command successful.");
    EXPECT_STREQ(pcsc_stringify_error(SCARD_E_NO_SMARTCARD), "No smart card inserted.");
    EXPECT_STREQ(pcsc_stringify_error(SCARD_E_UNSUPPORTED_FEATURE), "Feature not supported.");
    // Both texts are held at the same time, so known codes cannot share one buffer that the second
    // call overwrites.
    EXPECT_STRNE(pcsc_stringify_error(SCARD_E_TIMEOUT), pcsc_stringify_error(SCARD_E_CANCELLED));
    // An unknown code is shown in the text, padded to eight hexadecimal digits.
    EXPECT_STREQ(pcsc_stringify_error(0x12345), "Unknown error: 0x00012345");
}
#endif

}  // namespace
