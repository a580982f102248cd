// Shared pieces of the card I/O tests: a recording sink and a fixture over the fake PC/SC.
#pragma once

#include <PCSC/winscard.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cardio/cardio.h"
#include "cardio/session.hpp"
#include "tests/fakepcsc/fake_pcsc.hpp"

namespace cardio_test {

inline constexpr char kError[] = "\xce\xf8\xe8\xe1\xea\xe0 ";  // "Ошибка "

// The code as PC/SC defines it, in the library's 32-bit form.
inline int32_t Code(LONG code) {
    return static_cast<int32_t>(static_cast<uint32_t>(code));
}

struct SinkCall {
    uint32_t context;
    std::string text;
    uint32_t messageType;
    uint32_t flags;
};

inline std::vector<SinkCall>& SinkCalls() {
    static std::vector<SinkCall> calls;
    return calls;
}

inline int32_t RecordingSink(uint32_t context, const char* text, uint32_t messageType,
                             uint32_t flags) {
    SinkCalls().push_back({context, text, messageType, flags});
    return 0;
}

// Everything the sink received, as one text.
inline std::string SinkText() {
    std::string text;
    for (const auto& call : SinkCalls()) {
        text += call.text;
    }
    return text;
}

// A failure line as the library logs it: "Ошибка NAME: %08X %s\n" with the fake's text.
inline std::string ErrorLine(const std::string& function, LONG code) {
    char number[16];
    std::snprintf(number, sizeof number, "%08X", static_cast<unsigned>(Code(code)));
    return kError + function + ": " + number + " " + pcsc_stringify_error(code) + "\n";
}

class CardioTest : public FakePcscTest {
  protected:
    void SetUp() override {
        FakePcscTest::SetUp();
        SinkCalls().clear();
        CIOSetLogA(RecordingSink, 3);
        CIOAllowLogging(0);
    }
    void TearDown() override {
        for (CIOSession* session : open_) {
            try {
                CIOClose(session);
            } catch (...) {
                ADD_FAILURE() << "closing a session failed";
            }
        }
        CIOSetLogA(nullptr, 3);
        CIOAllowLogging(0);
        FakePcscTest::TearDown();
    }

    // Adds a reader holding a card of the protocol and opens a session on it.
    CIOSession* OpenCard(DWORD protocol, const std::string& reader = "Reader A") {
        fake::Card card;
        card.protocol = protocol;
        fake::AddReader(reader, card);
        return Open(reader.c_str());
    }
    CIOSession* Open(const char* reader, uint32_t protocols = 3) {
        CIOSession* session = nullptr;
        EXPECT_EQ(CIOOpenA(reader, nullptr, protocols, SCARD_SHARE_SHARED, nullptr, &session), 0);
        Keep(session);
        return session;
    }
    // Closed in TearDown.
    void Keep(CIOSession* session) { open_.push_back(session); }
    void Forget(CIOSession* session) { std::erase(open_, session); }

  private:
    std::vector<CIOSession*> open_;
};

}  // namespace cardio_test
