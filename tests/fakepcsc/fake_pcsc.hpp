// A strict fake of the PC/SC library for unit tests. It defines the same C symbols as
// libpcsclite (SCard* functions, pcsc_stringify_error, g_rgSCardT0Pci, g_rgSCardT1Pci) and is
// linked in its place, so the code under test is the product's own object code. Built for
// Windows it stands in for WinSCard.dll the same way: the `A` functions, 32-bit DWORD, and the
// protocol records as the DLL exports them (data reached through their `__imp_` pointers).
// Calls are recorded under the pcsc-lite names on both systems.
//
// A test describes readers and cards, scripts the exchanges a card answers, injects result
// codes into any call, and reads back every call with its arguments and the bytes sent.
// `fake::Verify()` reports what went wrong (an unexpected command, an unused scripted
// exchange) naming the step; the FakePcscTest fixture checks it after every test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakepcsc/pcsc_api.hpp"
#include "tests/support/bytes.hpp"

namespace fake {

using support::Bytes;
using support::Hex;
using support::ToHex;

// One scripted exchange: the card expects exactly `command` and answers `response`
// (data followed by SW1 SW2; an answer of fewer than two bytes is allowed, to model faults).
struct Exchange {
    Bytes command;
    Bytes response;
};

struct Card {
    Bytes atr = Hex("3B 00");
    DWORD protocol = SCARD_PROTOCOL_T0;  // the protocol the card runs: T0 or T1
    bool powered = true;
    // When false, SCardGetAttrib answers SCARD_ATTR_ATR_STRING and
    // SCARD_ATTR_ICC_INTERFACE_STATUS with SCARD_E_UNSUPPORTED_FEATURE, as some Linux reader
    // drivers do; when true it answers them like the Windows resource manager.
    bool attributesSupported = true;
    // The code of that refusal: pcsc-lite's and Windows' SCARD_E_UNSUPPORTED_FEATURE by default;
    // on Windows also 0x8010001F, as Wine passes pcsc-lite's value on.
    LONG attributeRefusal = SCARD_E_UNSUPPORTED_FEATURE;
    // When set, the state SCardStatus reports as it is (a Windows state number, or under Wine
    // pcsc-lite's bit mask); otherwise the fake's own system's form for `powered`.
    std::optional<DWORD> statusState;
    // Answered in order; a command that is not the next one is an error of the test.
    std::vector<Exchange> exchanges;
    // Answered in order to whatever command comes once `exchanges` is used up, for the fuzzers,
    // which feed a card's answers without knowing the commands.
    std::vector<Bytes> anyCommandAnswers;
};

struct Reader {
    std::string name;
    std::optional<Card> card;  // none: the reader is empty
};

// One recorded call, in the order made.
struct Call {
    std::string function;  // "SCardTransmit", ...
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    std::string reader;        // SCardConnect, SCardGetStatusChange
    DWORD shareMode = 0;       // SCardConnect, SCardReconnect
    DWORD protocols = 0;       // SCardConnect, SCardReconnect: preferred protocols
    DWORD disposition = 0;     // SCardReconnect (initialisation), SCardDisconnect,
                               // SCardEndTransaction
    DWORD attribute = 0;       // SCardGetAttrib
    DWORD bufferLength = 0;    // the capacity the caller passed (SCardGetAttrib, SCardTransmit,
                               // SCardListReaders; SCARD_AUTOALLOCATE is not supported)
    bool bufferGiven = false;  // a buffer pointer was passed
    const SCARD_IO_REQUEST* sendPci = nullptr;  // SCardTransmit
    Bytes sent;                                 // SCardTransmit: the exact bytes
    DWORD timeout = 0;                          // SCardGetStatusChange
    DWORD currentState = 0;                     // SCardGetStatusChange
    DWORD scope = 0;                            // SCardEstablishContext
    LONG result = 0;                            // what the fake returned
};

// Starts a new scenario: no readers, no injected results, no recorded calls, no errors.
void Reset();

// Adds a reader; readers are listed in the order added.
void AddReader(const std::string& name, std::optional<Card> card = std::nullopt);
// The card in a reader (the reader must exist and hold a card), to change it during a test.
Card& CardIn(const std::string& readerName);
// Takes the card out: later calls on its connection answer SCARD_W_REMOVED_CARD.
void RemoveCard(const std::string& readerName);
// Puts a card into an empty reader; like taking one out, it counts as an event of the reader
// (the upper half of its state in SCardGetStatusChange).
void InsertCard(const std::string& readerName, Card card = Card{});
// Unplugs a reader, with its card: it is no longer listed, and waiting on it is refused.
void RemoveReader(const std::string& name);

// Runs `action` when the nth call of the function (counted from 1 since Reset) arrives, after
// it is recorded and before it is answered: a scenario that changes while the caller waits.
void Before(const std::string& function, int nth, std::function<void()> action);
// Appends a scripted exchange to the card in the reader.
void Expect(const std::string& readerName, const std::string& commandHex,
            const std::string& responseHex);

// Makes SCardListReaders answer these multi-strings byte for byte instead of the readers'
// names: the first call the first one, the next call the next, the last one every later call.
// Nothing is added, so a list without its terminators, or one that changes between the length
// query and the copy, reaches the caller as it is.
void SetReaderList(std::vector<std::string> answers);

// Makes the PnP reader keep 0 in the upper half of its state, as Wine's does, in place of the
// count of readers that pcsc-lite keeps there: a caller that gives it the count is told of a
// change at once.
void PnpReaderWithoutCount();

// Makes a function return `code` instead of doing its work: on its `nth` call (counted from 1
// since Reset), or on every call when nth is 0. The call is still recorded.
void Inject(const std::string& function, LONG code, int nth = 0);

// Forgets every injected result, so that what follows runs as it would without them.
void StopInjecting();

const std::vector<Call>& Calls();
// The recorded calls of one function, in order.
std::vector<Call> CallsOf(const std::string& function);
// The function names of all recorded calls, in order.
std::vector<std::string> CallNames();
// The bytes of every SCardTransmit, in order.
std::vector<Bytes> Transmitted();

// Contexts established and not released, and card handles connected and not disconnected (nor
// ended by the release of their context): what a caller has left open.
size_t OpenContexts();
size_t OpenCards();

// Empty when the scenario was met: every scripted exchange used, no unexpected command, no
// call on an unknown context or handle. Otherwise one line per fault, naming the step.
std::string Verify();

}  // namespace fake

// Resets the fake before each test and checks fake::Verify() after it.
class FakePcscTest : public ::testing::Test {
  protected:
    void SetUp() override { fake::Reset(); }
    void TearDown() override { EXPECT_EQ(fake::Verify(), "") << "fake PC/SC scenario"; }
};
