// A fake reader with a card, connected through ConnectCard, for the tests that exchange
// commands.
#pragma once

#include <cstring>
#include <string>

#include "cardio/cardio.h"
#include "command/command.hpp"
#include "command/reader_context.hpp"
#include "tests/fakepcsc/fake_pcsc.hpp"
#include "tests/support/message_recording.hpp"

inline constexpr char kReader[] = "Reader A";

class CardTest : public FakePcscTest {
  protected:
    void SetUp() override {
        FakePcscTest::SetUp();
        support::RecordMessages();
        LastApdu = Apdu{};
        ReaderContext = ReaderState{};
        std::strcpy(ReaderContext.slots[0].name, kReader);
        ReaderContext.current = &ReaderContext.slots[0];
    }

    void TearDown() override {
        if (ReaderContext.slots[0].session != nullptr) {
            CIOClose(ReaderContext.slots[0].session);
        }
        ReaderContext = ReaderState{};
        FakePcscTest::TearDown();
    }

    static void AddCard(DWORD protocol, const std::string& atr = "3B 00") {
        fake::Card card;
        card.atr = fake::Hex(atr);
        card.protocol = protocol;
        fake::AddReader(kReader, card);
    }

    // Connects to a card running `protocol` and forgets the connection's messages.
    static void Connect(DWORD protocol, int32_t requestedProtocols = 3) {
        AddCard(protocol);
        ConnectCard(requestedProtocols, 2, nullptr, nullptr);
        support::RecordMessages();
    }

    static CIOSession* Session() { return ReaderContext.slots[0].session; }
};

// Runs `action`, which must raise an int, and gives the value.
template <typename Action>
int RaisedInt(Action action) {
    try {
        action();
    } catch (int value) {
        return value;
    }
    ADD_FAILURE() << "no int raised";
    return 0x7EADBEEF;
}
