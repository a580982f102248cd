// The fixture of the card I/O tests: the fake PC/SC and the recording sink.
#pragma once

#include <gtest/gtest.h>
#include "tests/fakepcsc/pcsc_api.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "cardio/cardio.h"
#include "cardio/session.hpp"
#include "tests/fakepcsc/fake_pcsc.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/logged_failure.hpp"
#include "tests/support/recording_sink.hpp"

namespace cardio_test {

using support::Code;
using support::ErrorLine;
using support::kErrorWord;
using support::LoggedOneFailure;
using support::LoggedOneLine;
using support::Recorded;
using support::RecordedText;
using support::RecordingSink;

// Runs a test on the fake PC/SC with the library's log going to the recording sink. Sessions
// listed in open_ are closed in TearDown while that sink is still set and before the base class
// cleans up, so a test that stops early at an ASSERT leaves none of them open.
class CardioTest : public FakePcscTest {
  protected:
    void SetUp() override {
        FakePcscTest::SetUp();
        support::ClearRecorded();
        CIOSetLogA(RecordingSink, 3);
        CIOAllowLogging(0);
    }
    void TearDown() override {
        for (CIOSession* session : open_) {
            // An exception is turned into a test failure here, so the remaining sessions are still
            // closed and the log is still reset.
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
    // The default 3 is the T=0 bit (1) and the T=1 bit (2) together.
    CIOSession* Open(const char* reader, uint32_t protocols = 3) {
        CIOSession* session = nullptr;
        EXPECT_EQ(CIOOpenA(reader, nullptr, protocols, SCARD_SHARE_SHARED, nullptr, &session), 0);
        Keep(session);
        return session;
    }
    // Closed in TearDown.
    void Keep(CIOSession* session) { open_.push_back(session); }
    // For a test that closes a kept session itself; TearDown would otherwise close it a second
    // time.
    void Forget(CIOSession* session) { std::erase(open_, session); }

  private:
    std::vector<CIOSession*> open_;
};

}  // namespace cardio_test
