// The table of PC/SC codes: one row per code and per name, names that say their kind, texts
// that fit in one line, and the reason lines made from it.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "cardio/pcsc_codes.hpp"
#include "tests/support/cases.hpp"

namespace {

using cardio::kPcscCodes;

TEST(PcscCodes, EveryValueAndEveryNameOnce) {
    std::set<uint32_t> values;
    std::set<std::string> names;
    for (const cardio::PcscCode& row : kPcscCodes) {
        EXPECT_TRUE(values.insert(row.value).second) << row.name;
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
    }
}

TEST(PcscCodes, RowsStandInTheOrderOfTheirValues) {
    for (size_t i = 1; i < std::size(kPcscCodes); ++i) {
        EXPECT_LT(kPcscCodes[i - 1].value, kPcscCodes[i].value) << kPcscCodes[i].name;
    }
}

// Success is S_, warnings (the card's state) are 0x8010006x, and everything else an error:
// E_, or F_ and P_ for the service's own.
TEST(PcscCodes, NamesSayTheirKind) {
    constexpr uint32_t kFirstWarning = 0x80100065u;
    for (const cardio::PcscCode& row : kPcscCodes) {
        const std::string name = row.name;
        ASSERT_EQ(name.rfind("SCARD_", 0), 0u) << name;
        const std::string kind = name.substr(std::strlen("SCARD_"), 2);
        if (row.value == 0) {
            EXPECT_EQ(kind, "S_");
        } else if (row.value >= kFirstWarning) {
            EXPECT_EQ(kind, "W_") << name;
        } else {
            EXPECT_TRUE(kind == "E_" || kind == "F_" || kind == "P_") << name;
        }
    }
}

// A text goes in the middle of a line of standard error.
TEST(PcscCodes, TextsAreShortAndOnOneLine) {
    constexpr size_t kLongestText = 40;
    for (const cardio::PcscCode& row : kPcscCodes) {
        const std::string text = row.text;
        EXPECT_FALSE(text.empty()) << row.name;
        EXPECT_LE(text.size(), kLongestText) << row.name;
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << row.name;
        EXPECT_NE(text.back(), '.') << row.name;
    }
}

TEST(PcscCodes, EachRowIsFoundByItsValueAndItsName) {
    for (const cardio::PcscCode& row : kPcscCodes) {
        EXPECT_EQ(cardio::FindPcscCode(row.value), &row);
        EXPECT_EQ(cardio::PcscCodeValue(row.name), row.value);
    }
    EXPECT_EQ(cardio::FindPcscCode(0x80100040u), nullptr);
    EXPECT_EQ(cardio::PcscCodeValue("SCARD_E_NO_SUCH_THING"), cardio::kNoSuchCode);
}

struct ReasonCase {
    const char* name;
    uint32_t code;
    const char* reason;
};

void PrintTo(const ReasonCase& param, std::ostream* out) {
    *out << param.name;
}

class PcscReasonTest : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(PcscReasonTest, NamesTheCodeWithItsText) {
    EXPECT_EQ(cardio::PcscReason(GetParam().code), GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, PcscReasonTest,
    ::testing::Values(ReasonCase{"UnknownReader", 0x80100009u,
                                 "SCARD_E_UNKNOWN_READER (0x80100009) Unknown reader specified"},
                      ReasonCase{"NoService", 0x8010001Du,
                                 "SCARD_E_NO_SERVICE (0x8010001D) Smart card service not running"},
                      ReasonCase{"RemovedCard", 0x80100069u,
                                 "SCARD_W_REMOVED_CARD (0x80100069) Card was removed"},
                      ReasonCase{"Success", 0u, "SCARD_S_SUCCESS (0x00000000) No error"},
                      ReasonCase{"NotInTheTable", 0x80100040u, "0x80100040 unknown PC/SC code"},
                      ReasonCase{"NotPcscAtAll", 0xFFFFFFFFu, "0xFFFFFFFF unknown PC/SC code"}),
    support::CaseName{});

}  // namespace
