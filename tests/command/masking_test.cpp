// Reference data (PINs) in every place an exchange is shown: the library's dump of CIOCmd, its
// dump of a caller-built CIORawCmd, and the command layer's exchange trace. One table of class
// bytes and instructions, one of raw layouts on both protocols; the card always receives the
// data itself.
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

// The trace's text that follows `label` (the message after it), or the first message that
// begins with `label` when `label` does not end a message of its own.
std::string TraceText(const std::string& label) {
    const std::vector<std::string> texts = support::TextsOfType(kHarnessMessage);
    for (size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] == label && i + 1 < texts.size()) {
            return texts[i + 1];
        }
        if (texts[i].rfind(label, 0) == 0 && texts[i] != label) {
            return texts[i];
        }
    }
    return "(no " + label + ")";
}

class MaskingTest : public CardTest, public testing::WithParamInterface<MaskParam> {};

TEST_P(MaskingTest, ReferenceDataIsMaskedUnlessSecureMessagingProtectsIt) {
    const auto& [classCase, insCase, path] = GetParam();
    const bool masked = insCase.referenceData && !classCase.secureMessaging;
    const std::string header = Hex2(classCase.cla) + " " + Hex2(insCase.ins) + " 00 81";
    // Everything after the header, the length byte included.
    const std::string shown = masked ? "XX XX XX XX XX " : "04 31 32 33 34 ";
    Connect(SCARD_PROTOCOL_T0);
    fake::Expect(kReader, header + " 04 31 32 33 34", "90 00");
    const uint8_t pin[] = {0x31, 0x32, 0x33, 0x34};

    switch (path) {
        case Path::CmdDump: {
            const ByteString headerBytes = HexToBytes(header.c_str());
            ASSERT_EQ(CIOCmd(Session(), headerBytes.data(), sizeof pin, pin, 0, 0), 0);
            EXPECT_EQ(LibraryText(), "-> " + header + " " + shown + "\n<- 90 00 \n");
            break;
        }
        case Path::RawCmdDump: {
            const ByteString command = HexToBytes((header + " 04 31 32 33 34").c_str());
            ASSERT_EQ(CIORawCmd(Session(), command.data(), static_cast<uint32_t>(command.size())),
                      0);
            EXPECT_EQ(LibraryText(),
                      "\nAPDU:\n-> " + header + " " + shown + "\nAPDU:\n<- 90 00 \n");
            break;
        }
        case Path::Trace:
            SendCommand({}, header.c_str(), "31323334", "CMD", SW_OK);
            EXPECT_EQ(TraceText("Data In:\n"), masked ? "XX XX XX XX \n" : "31 32 33 34 \n");
            EXPECT_EQ(TraceText("Lc="), masked ? "Lc=XX\n" : "Lc=4 (0x04)\n");
            EXPECT_EQ(TraceText("Le="),
                      masked ? "Le=XX  La=0 (0x0)\n" : "Le=0 (0x0)  La=0 (0x0)\n");
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Command, MaskingTest,
    testing::Combine(testing::ValuesIn(kClasses), testing::ValuesIn(kInstructions),
                     testing::Values(Path::CmdDump, Path::RawCmdDump, Path::Trace)),
    CaseName);

// A caller-built VERIFY shows its header and nothing after it, whatever its length bytes seem
// to say: lengths that read as an extended Le or a Lc that disagrees with the length hide a PIN
// as well as those that agree. The same layouts of READ BINARY show as they are.
struct LayoutCase {
    const char* name;
    const char* command;
    bool masked;
};

void PrintTo(const LayoutCase& layoutCase, std::ostream* out) {
    *out << layoutCase.name;
}

const LayoutCase kLayouts[] = {
    {"HeaderOnly", "00 20 00 80", true},
    {"Length5", "00 20 00 80 00", true},
    {"Length6", "00 20 00 80 00 A1", true},
    {"Length7AsExtendedLe", "00 20 00 80 00 A1 B2", true},
    {"Length8", "00 20 00 80 00 A1 B2 C3", true},
    {"Length9", "00 20 00 80 00 00 02 A1 B2", true},
    {"Length10", "00 20 00 80 00 00 02 A1 B2 00", true},
    {"Length11", "00 20 00 80 00 00 02 A1 B2 00 10", true},
    {"Length12", "00 20 00 80 00 A1 B2 C3 D4 E5 F6 07", true},
    {"ShortLcAgrees", "00 20 00 80 02 A1 B2", true},
    {"ShortLcTooLarge", "00 20 00 80 08 A1 B2 C3", true},
    {"ShortLcTooSmall", "00 20 00 80 01 A1 B2 C3 D4", true},
    {"ExtendedLcTooLarge", "00 20 00 80 00 00 08 A1 B2", true},
    {"ResetRetryCounter", "00 2C 00 80 00 A1 B2", true},
    {"ReadBinaryLength7", "00 B0 00 80 00 A1 B2", false},
    {"ReadBinaryShortLcTooLarge", "00 B0 00 80 08 A1 B2 C3", false},
};

std::string ProtocolName(DWORD protocol) {
    return protocol == SCARD_PROTOCOL_T1 ? "T1" : "T0";
}

using LayoutParam = std::tuple<LayoutCase, DWORD>;

std::string LayoutCaseName(const testing::TestParamInfo<LayoutParam>& info) {
    return std::string(std::get<0>(info.param).name) + ProtocolName(std::get<1>(info.param));
}

// The dump of a command's bytes: each after the header as "XX " when masked.
std::string ExpectedDump(const ByteString& command, bool masked) {
    std::string dump;
    for (size_t i = 0; i < command.size(); ++i) {
        dump += masked && i >= 4 ? "XX " : Hex2(command[i]) + " ";
    }
    return dump;
}

class LayoutTest : public CardTest, public testing::WithParamInterface<LayoutParam> {};

TEST_P(LayoutTest, NothingAfterTheHeaderOfReferenceDataIsShown) {
    const auto& [layout, protocol] = GetParam();
    Connect(protocol);
    fake::Expect(kReader, layout.command, "90 00");
    const ByteString command = HexToBytes(layout.command);
    ASSERT_EQ(CIORawCmd(Session(), command.data(), static_cast<uint32_t>(command.size())), 0);
    EXPECT_EQ(LibraryText(),
              "\nAPDU:\n-> " + ExpectedDump(command, layout.masked) + "\nAPDU:\n<- 90 00 \n");
}

INSTANTIATE_TEST_SUITE_P(Command, LayoutTest,
                         testing::Combine(testing::ValuesIn(kLayouts),
                                          testing::Values(SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T1)),
                         LayoutCaseName);

}  // namespace
