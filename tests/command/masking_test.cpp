// Reference data (PINs) in every place an exchange is shown: the library's dump of CIOCmd, its
// dump of a caller-built CIORawCmd, and the command layer's exchange trace. One table of class
// bytes and instructions; the card always receives the data itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "cardio/cardio.h"
#include "command/command.hpp"
#include "tests/command/card_fixture.hpp"
#include "tests/support/cases.hpp"

namespace {

struct ClassCase {
    uint8_t cla;
    bool secureMessaging;  // as ISO/IEC 7816-4 codes it for this class
};

const ClassCase kClasses[] = {
    // First interindustry: bits 0x0C.
    {0x00, false},
    {0x04, true},
    {0x08, true},
    {0x0C, true},
    {0x13, false},  // chaining, logical channel 3
    {0x1C, true},
    // Further interindustry: bit 0x20; bits 0x0C are part of the logical channel number.
    {0x40, false},
    {0x44, false},
    {0x48, false},
    {0x4C, false},
    {0x4F, false},
    {0x60, true},
    {0x6F, true},
    // Proprietary: bits 0x0C.
    {0x80, false},
    {0x84, true},
    {0x90, false},
    {0xFE, true},
    // Not a class: announces nothing.
    {0xFF, false},
};

struct InsCase {
    uint8_t ins;
    bool referenceData;
};

const InsCase kInstructions[] = {
    {0x20, true},   // VERIFY
    {0x21, true},   // VERIFY, BER-TLV data
    {0x24, true},   // CHANGE REFERENCE DATA
    {0x2C, true},   // RESET RETRY COUNTER
    {0x22, false},  // MANAGE SECURITY ENVIRONMENT
    {0xB0, false},  // READ BINARY
};

enum class Path { CmdDump, RawCmdDump, Trace };

using MaskParam = std::tuple<ClassCase, InsCase, Path>;

std::string Hex2(uint8_t byte) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", byte);
    return text;
}

const char* PathName(Path path) {
    static const char* const kPaths[] = {"CmdDump", "RawCmdDump", "Trace"};
    return kPaths[static_cast<int>(path)];
}

void PrintTo(const ClassCase& classCase, std::ostream* out) {
    *out << "CLA " << Hex2(classCase.cla);
}
void PrintTo(const InsCase& insCase, std::ostream* out) {
    *out << "INS " << Hex2(insCase.ins);
}
void PrintTo(Path path, std::ostream* out) {
    *out << PathName(path);
}

std::string CaseName(const testing::TestParamInfo<MaskParam>& info) {
    const auto& [classCase, insCase, path] = info.param;
    return "Cla" + Hex2(classCase.cla) + "Ins" + Hex2(insCase.ins) + PathName(path);
}

// The library's lines, joined.
std::string LibraryText() {
    std::string text;
    for (const std::string& line : support::TextsOfType(kLibraryMessage)) {
        text += line;
    }
    return text;
}

std::string BlockAfterDataIn() {
    const std::vector<std::string> texts = support::TextsOfType(kHarnessMessage);
    for (size_t i = 0; i + 1 < texts.size(); ++i) {
        if (texts[i] == "Data In:\n") {
            return texts[i + 1];
        }
    }
    return "(no data block)";
}

class MaskingTest : public CardTest, public testing::WithParamInterface<MaskParam> {};

TEST_P(MaskingTest, ReferenceDataIsMaskedUnlessSecureMessagingProtectsIt) {
    const auto& [classCase, insCase, path] = GetParam();
    const bool masked = insCase.referenceData && !classCase.secureMessaging;
    const std::string header = Hex2(classCase.cla) + " " + Hex2(insCase.ins) + " 00 81";
    const std::string shown = masked ? "XX XX XX XX " : "31 32 33 34 ";
    Connect(SCARD_PROTOCOL_T0);
    fake::Expect(kReader, header + " 04 31 32 33 34", "90 00");
    const uint8_t pin[] = {0x31, 0x32, 0x33, 0x34};

    switch (path) {
        case Path::CmdDump: {
            const ByteString headerBytes = HexToBytes(header.c_str());
            ASSERT_EQ(CIOCmd(Session(), headerBytes.data(), sizeof pin, pin, 0, 0), 0);
            EXPECT_EQ(LibraryText(), "-> " + header + " 04 " + shown + "\n<- 90 00 \n");
            break;
        }
        case Path::RawCmdDump: {
            const ByteString command = HexToBytes((header + " 04 31 32 33 34").c_str());
            ASSERT_EQ(CIORawCmd(Session(), command.data(), static_cast<uint32_t>(command.size())),
                      0);
            EXPECT_EQ(LibraryText(),
                      "\nAPDU:\n-> " + header + " 04 " + shown + "\nAPDU:\n<- 90 00 \n");
            break;
        }
        case Path::Trace:
            SendCommand({}, header.c_str(), "31323334", "CMD", SW_OK);
            EXPECT_EQ(BlockAfterDataIn(), shown + "\n");
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Command, MaskingTest,
    testing::Combine(testing::ValuesIn(kClasses), testing::ValuesIn(kInstructions),
                     testing::Values(Path::CmdDump, Path::RawCmdDump, Path::Trace)),
    CaseName);

// A caller-built VERIFY shows its data masked wherever the short or extended form places it,
// and everything after the header when no form fits the length.
struct RawCase {
    const char* name;
    const char* command;
    const char* dump;
};

void PrintTo(const RawCase& rawCase, std::ostream* out) {
    *out << rawCase.name;
}

class RawPlacementTest : public CardTest, public testing::WithParamInterface<RawCase> {};

TEST_P(RawPlacementTest, DataIsMaskedWhereTheEncodingPutsIt) {
    Connect(SCARD_PROTOCOL_T1);
    fake::Expect(kReader, GetParam().command, "90 00");
    const ByteString command = HexToBytes(GetParam().command);
    ASSERT_EQ(CIORawCmd(Session(), command.data(), static_cast<uint32_t>(command.size())), 0);
    EXPECT_EQ(LibraryText(),
              "\nAPDU:\n-> " + std::string(GetParam().dump) + "\nAPDU:\n<- 90 00 \n");
}

INSTANTIATE_TEST_SUITE_P(
    Command, RawPlacementTest,
    testing::Values(
        RawCase{"HeaderOnly", "00 20 00 81", "00 20 00 81 "},
        RawCase{"ShortLe", "00 20 00 81 08", "00 20 00 81 08 "},
        RawCase{"ShortData", "00 20 00 81 02 31 32", "00 20 00 81 02 XX XX "},
        RawCase{"ShortDataLe", "00 20 00 81 02 31 32 00", "00 20 00 81 02 XX XX 00 "},
        RawCase{"ExtendedLe", "00 20 00 81 00 00 10", "00 20 00 81 00 00 10 "},
        RawCase{"ExtendedData", "00 20 00 81 00 00 02 31 32", "00 20 00 81 00 00 02 XX XX "},
        RawCase{"ExtendedDataLe", "00 20 00 81 00 00 02 31 32 00 10",
                "00 20 00 81 00 00 02 XX XX 00 10 "},
        RawCase{"ShortTooShort", "00 20 00 81 08 31 32 33", "00 20 00 81 XX XX XX XX "},
        RawCase{"ShortTooLong", "00 20 00 81 02 31 32 33 34 35", "00 20 00 81 XX XX XX XX XX XX "},
        RawCase{"ZeroThenOneByte", "00 20 00 81 00 31", "00 20 00 81 XX XX "},
        RawCase{"ExtendedTooShort", "00 20 00 81 00 00 08 31 32", "00 20 00 81 XX XX XX XX XX "},
        RawCase{"ExtendedLengthFromPin", "00 20 00 81 00 31 32 33 34",
                "00 20 00 81 XX XX XX XX XX "},
        RawCase{"ExtendedZeroLengthWithData", "00 20 00 81 00 00 00 31 32",
                "00 20 00 81 XX XX XX XX XX "}),
    support::CaseName{});

}  // namespace
