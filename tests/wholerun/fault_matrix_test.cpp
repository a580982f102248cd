// Every PC/SC call of a whole run fails in turn, with each of the failures a reader, a card or
// the service can cause: the run ends by itself with exit code 1 or 2 and one of the lines the
// program prints, and with exit code 0 only after the right result lines; and whatever path it
// took, it leaves no card handle open and no context but the listing session's.
#include <PCSC/pcsclite.h>
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/fakepcsc/fake_pcsc.hpp"
#include "tests/support/cases.hpp"
#include "tests/wholerun/whole_run.hpp"

namespace {

constexpr char kEmptyReader[] = "Reader A";
constexpr char kCardReader[] = "Reader B";

const std::string kResult = wholerun::ResultLines("123456789A", "ABC", "11223344556677");

// How the run finds its reader, and the card's protocol.
struct Setting {
    const char* name;
    std::vector<std::string> arguments;
    std::string input;  // the answer to the numbered list
    DWORD protocol;
    bool attributesSupported = true;
};

const Setting kSettings[] = {
    {"KeyT0", {"nuvar-read-num", std::string("-a") + kCardReader}, "", SCARD_PROTOCOL_T0},
    {"KeyT1", {"nuvar-read-num", std::string("-a") + kCardReader}, "", SCARD_PROTOCOL_T1},
    {"ListT0", {"nuvar-read-num"}, "2\n", SCARD_PROTOCOL_T0},
    {"ListT1", {"nuvar-read-num"}, "2\n", SCARD_PROTOCOL_T1},
    {"KeyT0NoAttributes",
     {"nuvar-read-num", std::string("-a") + kCardReader},
     "",
     SCARD_PROTOCOL_T0,
     false},
};

void PrintTo(const Setting& setting, std::ostream* out) {
    *out << setting.name;
}

// The card's follow-ups and, without the attributes, its SCardStatus answers fail in turn too.
void SetUpReaders(const Setting& setting) {
    fake::Reset();
    fake::AddReader(kEmptyReader);
    fake::AddReader(kCardReader,
                    wholerun::SerialCard(setting.protocol, setting.attributesSupported));
}

wholerun::Outcome RunIn(const Setting& setting) {
    return wholerun::Run(setting.arguments, setting.input);
}

struct Failure {
    const char* name;
    LONG code;
};

const Failure kFailures[] = {
    {"NoService", SCARD_E_NO_SERVICE},         {"CommError", SCARD_F_COMM_ERROR},
    {"RemovedCard", SCARD_W_REMOVED_CARD},     {"InsufficientBuffer", SCARD_E_INSUFFICIENT_BUFFER},
    {"InternalError", SCARD_F_INTERNAL_ERROR},
};

// One PC/SC call of a run that goes through, made to fail.
struct FaultCase {
    const Setting* setting;
    size_t position;       // of the call in the run, from 1
    std::string function;  // the call's function
    int nth;               // the how-manieth call of that function it is
    Failure failure;
};

void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << c.setting->name << " call " << c.position << " (" << c.function << " #" << c.nth
         << ") fails with " << c.failure.name;
}

std::string CaseName(const ::testing::TestParamInfo<FaultCase>& info) {
    const FaultCase& c = info.param;
    return std::string(c.setting->name) + "_Call" + std::to_string(c.position) + "_" + c.function +
           std::to_string(c.nth) + "_" + c.failure.name;
}

// The calls of a run that nothing fails, each paired with every failure.
std::vector<FaultCase> AllFaults() {
    std::vector<FaultCase> cases;
    for (const Setting& setting : kSettings) {
        SetUpReaders(setting);
        const wholerun::Outcome clean = RunIn(setting);
        std::map<std::string, int> seen;
        for (size_t i = 0; i < clean.pcscCalls; ++i) {
            const std::string& function = fake::Calls()[i].function;
            const int nth = ++seen[function];
            for (const Failure& failure : kFailures) {
                cases.push_back({&setting, i + 1, function, nth, failure});
            }
        }
    }
    return cases;
}

class WholeRunTest : public ::testing::TestWithParam<Setting> {};

// The ground the matrix stands on: without a failure each setting reads the card right.
TEST_P(WholeRunTest, ReadsTheCard) {
    SetUpReaders(GetParam());
    const wholerun::Outcome outcome = RunIn(GetParam());
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.output, kResult);
    EXPECT_EQ(fake::Verify(), "");
    EXPECT_EQ(outcome.openCards, 0u);
    EXPECT_EQ(outcome.openContexts, outcome.listingSessions);
}

INSTANTIATE_TEST_SUITE_P(Settings, WholeRunTest, ::testing::ValuesIn(kSettings),
                         support::CaseName{});

class FaultMatrixTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultMatrixTest, EndsWithAnHonestOutcome) {
    const FaultCase& c = GetParam();
    SetUpReaders(*c.setting);
    fake::Inject(c.function, c.failure.code, c.nth);
    const wholerun::Outcome outcome = RunIn(*c.setting);

    ASSERT_GE(fake::CallsOf(c.function).size(), static_cast<size_t>(c.nth))
        << "the failing call was never made";
    EXPECT_TRUE(wholerun::IsProgramOutput(outcome.output)) << outcome.output;
    if (outcome.exitCode == 0) {
        EXPECT_EQ(outcome.output, kResult) << "a run that failed reported success";
    } else {
        EXPECT_TRUE(outcome.exitCode == 1 || outcome.exitCode == 2) << outcome.exitCode;
    }
    EXPECT_EQ(outcome.openCards, 0u) << "card handles left connected";
    EXPECT_EQ(outcome.openContexts, outcome.listingSessions) << "contexts left established";
}

INSTANTIATE_TEST_SUITE_P(EveryCall, FaultMatrixTest, ::testing::ValuesIn(AllFaults()), CaseName);

}  // namespace
