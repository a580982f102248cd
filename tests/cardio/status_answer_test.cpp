// The ATR and interface-status attributes answered from SCardStatus where the driver refuses
// them: which refusal codes count as "not supported" on each system, and how the card's state
// reads as powered (pcsc-lite's bit mask on Linux and under Wine, one number on Windows).
#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "tests/cardio/test_util.hpp"
#include "tests/support/cases.hpp"

namespace {

using namespace cardio_test;
using fake::Bytes;
using fake::Hex;

const Bytes kAtr = Hex("3B 02 14 50");

// pcsc-lite's SCARD_E_UNSUPPORTED_FEATURE; Windows' SCARD_E_UNEXPECTED.
constexpr LONG kCode1F = static_cast<LONG>(0x8010001Fu);
// Windows' SCARD_E_UNSUPPORTED_FEATURE; no pcsc-lite code.
constexpr LONG kCode22 = static_cast<LONG>(0x80100022u);

struct StatusCase {
    const char* name;
    LONG refusal;                // the driver's answer to both attributes
    std::optional<DWORD> state;  // SCardStatus's state, as the system reports it
    bool answered;               // the session opens, the ATR coming from SCardStatus
    uint8_t interfaceStatus;     // then: the interface status read
};

void PrintTo(const StatusCase& row, std::ostream* out) {
    *out << row.name;
}

class StatusAnswerTest : public CardioTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusAnswerTest, RefusedAttributesComeFromTheCardStatus) {
    const StatusCase& row = GetParam();
    fake::Card card;
    card.atr = kAtr;
    card.attributesSupported = false;
    card.attributeRefusal = row.refusal;
    card.statusState = row.state;
    fake::AddReader("Reader A", card);

    CIOSession* session = nullptr;
    uint8_t atr[33] = {};
    uint32_t atrLength = sizeof atr;
    if (!row.answered) {
        // Any other refusal is the open's failure, thrown as the code.
        try {
            CIOOpenA("Reader A", atr, 3, SCARD_SHARE_SHARED, &atrLength, &session);
            ADD_FAILURE() << "no exception";
        } catch (int code) {
            EXPECT_EQ(code, Code(row.refusal));
        }
        EXPECT_TRUE(fake::CallsOf("SCardStatus").empty());
        return;
    }
    const int32_t opened = CIOOpenA("Reader A", atr, 3, SCARD_SHARE_SHARED, &atrLength, &session);
    ASSERT_EQ(opened, 0);
    Keep(session);
    EXPECT_EQ(Bytes(atr, atr + atrLength), kAtr);

    uint8_t status = 0xEE;
    uint32_t length = sizeof status;
    ASSERT_EQ(CIOGetAttrib(session, SCARD_ATTR_ICC_INTERFACE_STATUS, &status, &length), 0);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(status, row.interfaceStatus);
    EXPECT_EQ(fake::CallsOf("SCardStatus").size(), 2u);
}

#if defined(_WIN32)
INSTANTIATE_TEST_SUITE_P(
    Windows, StatusAnswerTest,
    ::testing::Values(StatusCase{"WindowsCodeSpecific", kCode22, SCARD_SPECIFIC, true, 1},
                      StatusCase{"WindowsCodePowered", kCode22, SCARD_POWERED, true, 1},
                      StatusCase{"WindowsCodeSwallowed", kCode22, SCARD_SWALLOWED, true, 0},
                      StatusCase{"WineCodeMaskPowered", kCode1F, 0x10034, true, 1},
                      StatusCase{"WineCodeMaskUnpowered", kCode1F, 0x1000C, true, 0},
                      StatusCase{"OtherRefusalPassesOn", SCARD_E_NOT_TRANSACTED, std::nullopt,
                                 false, 0}),
    support::CaseName{});
#else
INSTANTIATE_TEST_SUITE_P(
    Linux, StatusAnswerTest,
    ::testing::Values(StatusCase{"MaskPowered", kCode1F, 0x34, true, 1},
                      StatusCase{"MaskUnpowered", kCode1F, 0x0C, true, 0},
                      StatusCase{"WindowsCodeIsNoPcscLiteRefusal", kCode22, std::nullopt, false, 0},
                      StatusCase{"OtherRefusalPassesOn", SCARD_E_NOT_TRANSACTED, std::nullopt,
                                 false, 0}),
    support::CaseName{});
#endif

}  // namespace
