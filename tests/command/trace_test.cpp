/*
 * Checks the text that TraceExchange sends for one card command, and the helpers that format its
 * parts. The fixture starts a recording, a test builds an Apdu and traces it, and the recorded
 * messages are then compared whole, by position or by the label before a data block. Positions
 * count from the start of the recording, so a test that traces more than once records afresh
 * before each further trace. FormatCallSite, HexDump and HexDigits are also tested directly,
 * without a recording.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command/command.hpp"
#include "tests/support/message_recording.hpp"

namespace {

using Texts = std::vector<std::string>;

const char kOpening[] = "================================\n";
const char kClosing[] = "\n>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>\n";

// Values rise by one from `first` and wrap after 0xFF, so each position in a dump is recognisable:
// Counting(10, 0xA0) gives A0 to A9.
ByteString Counting(size_t count, uint8_t first = 0) {
    ByteString bytes;
    for (size_t i = 0; i < count; ++i) {
        bytes.push_back(static_cast<uint8_t>(first + i));
    }
    return bytes;
}

// Takes lc from the data's size at the time of the call. A test that replaces dataIn afterwards
// has to set lc itself.
Apdu Command(uint8_t cla, uint8_t ins, const ByteString& dataIn) {
    Apdu apdu;
    apdu.cla = cla;
    apdu.ins = ins;
    apdu.dataIn = dataIn;
    apdu.lc = static_cast<uint16_t>(dataIn.size());
    return apdu;
}

// The one message of the block that follows "Data In:\n" (or "Data Out:\n").
std::string BlockAfter(const Texts& texts, const std::string& label) {
    // Stops one short of the end, so a label in last place has no block and yields the
    // placeholder. The first match wins.
    for (size_t i = 0; i + 1 < texts.size(); ++i) {
        if (texts[i] == label) {
            return texts[i + 1];
        }
    }
    return "(no " + label + ")";
}

class TraceTest : public ::testing::Test {
  protected:
    void SetUp() override { support::RecordMessages(); }

    // Does not restart the recording: the result holds everything of that type since the last
    // RecordMessages. The default call site is what yields "[at (0)" in the expected texts.
    Texts Trace(const Apdu& apdu, const char* name = "CMD", uint16_t expected = SW_OK,
                const CallSite& site = {}) {
        TraceExchange(site, apdu, name, expected);
        return support::TextsOfType(kHarnessMessage);
    }
};

TEST_F(TraceTest, SelectMfAnswered9000IsSentMessageByMessage) {
    Apdu apdu = Command(0x00, 0xA4, Counting(0));
    apdu.p2 = 0x0C;
    apdu.dataIn = HexToBytes("3F00");
    apdu.lc = 2;
    apdu.sw1 = 0x90;
    TraceExchange(CallSite{}, apdu, "SELECT MF", SW_OK);

    // The split into messages is compared too, not just the joined text. The title and the status
    // bytes end without a newline because the next message finishes their line.
    const std::vector<support::SinkCall> expected = {
        {kOpening, 2, 0},          {"SELECT MF; SW=OK?", 2, 0},
        {"[at (0)\n", 2, 0},       {"CLA=00;  INS=A4;  P1=00;  P2=0C\n", 2, 0},
        {"Lc=2 (0x02)\n", 2, 0},   {"Data In:\n", 2, 0},
        {"3F 00 \n", 2, 0},        {"Le=0 (0x0)  La=0 (0x0)\n", 2, 0},
        {"SW1=90; SW2=00 ", 2, 0}, {"(Command Ok)\n", 2, 0},
        {kClosing, 2, 0},
    };
    EXPECT_EQ(support::Recorded(), expected);
}

TEST_F(TraceTest, CommandNotSentAnswerWithDataAndErrorStatus) {
    Apdu notSent = Command(0x80, 0xFE, Counting(0));
    notSent.p1 = 0x06;
    notSent.le = 256;
    // With both status bytes zero the text is the unknown one. An expected word of 0 is printed as
    // four digits, and without data there is no "Data In:" message at all.
    EXPECT_EQ(
        Trace(notSent, "VERIFY: Read OTP", 0),
        (Texts{kOpening, "VERIFY: Read OTP; SW=0000?", "[at (0)\n",
               "CLA=80;  INS=FE;  P1=06;  P2=00\n", "Lc=0 (0x00)\n", "Le=256 (0x100)  La=0 (0x0)\n",
               "SW1=00; SW2=00 ", "(Unknown status)\n", kClosing}));

    support::RecordMessages();
    Apdu answered = Command(0x00, 0xB2, Counting(0));
    answered.dataOut = Counting(10, 0xA0);
    answered.la = 10;
    answered.sw1 = 0x90;
    const Texts withData = Trace(answered, "READ", SW_ANY);
    EXPECT_EQ(withData[1], "READ; SW=ANY?");
    EXPECT_EQ(BlockAfter(withData, "Data Out:\n"), "A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 \n");
    // Counted from the end: closing text, status text, status bytes, then this line. The answer
    // data therefore comes before the lengths.
    EXPECT_EQ(withData[withData.size() - 4], "Le=0 (0x0)  La=10 (0xa)\n");

    support::RecordMessages();
    Apdu failed = Command(0x00, 0xA4, Counting(2));
    failed.sw1 = 0x6A;
    failed.sw2 = 0x82;
    const Texts failing = Trace(failed, "SELECT", 0x6A82);
    EXPECT_EQ(failing[1], "SELECT; SW=6A82?");
    EXPECT_EQ(BlockAfter(failing, "Data Out:\n"), "(no Data Out:\n)");
    // The status bytes print in lower-case hex, while the title shows the expected word in upper
    // case.
    EXPECT_EQ(failing[failing.size() - 3], "SW1=6a; SW2=82 ");
    EXPECT_EQ(failing[failing.size() - 2], "(File or application not found)\n");
}

TEST_F(TraceTest, LcLineSwitchesToFourDigitsAt256) {
    // Index 4 follows the opening, title, call site and header messages. 255 is the largest length
    // shown with two hex digits.
    EXPECT_EQ(Trace(Command(0, 0xD6, Counting(255)))[4], "Lc=255 (0xFF)\n");
    support::RecordMessages();
    EXPECT_EQ(Trace(Command(0, 0xD6, Counting(256)))[4], "Lc=256 (0x0100)\n");
}

TEST_F(TraceTest, DataLinesHoldSixteenEntries) {
    const std::string sixteen = HexDump(Counting(16));
    // Sixteen entries of two digits and a space make 48 characters.
    ASSERT_EQ(sixteen.size(), 48u);

    struct LineCase {
        size_t count;
        std::string block;
    };
    // A full line is not followed by an empty one: 16 and 32 bytes end in a single newline. Byte
    // 17 has the value 0x10 and starts the second line.
    const LineCase cases[] = {
        {16, sixteen + "\n"},
        {17, sixteen + "\n10 \n"},
        {32, sixteen + "\n" + HexDump(Counting(16, 0x10)) + "\n"},
        {33, sixteen + "\n" + HexDump(Counting(16, 0x10)) + "\n20 \n"},
    };
    for (const LineCase& lineCase : cases) {
        support::RecordMessages();
        Apdu apdu = Command(0, 0xD6, Counting(lineCase.count));
        apdu.dataOut = Counting(lineCase.count);
        apdu.la = static_cast<uint16_t>(lineCase.count);
        const Texts texts = Trace(apdu);
        EXPECT_EQ(BlockAfter(texts, "Data In:\n"), lineCase.block) << lineCase.count << " bytes";
        EXPECT_EQ(BlockAfter(texts, "Data Out:\n"), lineCase.block) << lineCase.count << " bytes";
    }
}

TEST_F(TraceTest, ReferenceDataIsMaskedOnlyWithoutSecureMessaging) {
    struct MaskCase {
        uint8_t cla;
        uint8_t ins;
        bool masked;
    };
    // Masking needs INS 20 or 24 and both CLA bits 0x04 and 0x08 clear. Either bit alone, as in 04
    // or 08, leaves the data readable, while 0x80 has no effect.
    const MaskCase cases[] = {
        {0x00, 0x20, true},  {0x80, 0x24, true},  {0x0C, 0x20, false},
        {0x04, 0x20, false}, {0x08, 0x24, false}, {0x00, 0x22, false},
    };
    for (const MaskCase& maskCase : cases) {
        support::RecordMessages();
        const ByteString pin = Counting(8, 0x31);
        const Texts texts = Trace(Command(maskCase.cla, maskCase.ins, pin));
        // Masking keeps the number of bytes visible: eight bytes give eight XX entries.
        const std::string expected =
            maskCase.masked ? "XX XX XX XX XX XX XX XX \n" : "31 32 33 34 35 36 37 38 \n";
        // The unary plus in the message prints the bytes as numbers instead of characters.
        EXPECT_EQ(BlockAfter(texts, "Data In:\n"), expected)
            << std::hex << "CLA " << +maskCase.cla << " INS " << +maskCase.ins;
    }
}

TEST(FormatCallSiteTest, FileAfterLastBackslashLineAndFunctionWithinSixtyThreeCharacters) {
    struct SiteCase {
        CallSite site;
        std::string text;
    };
    // "[at " + file + "(1)" is 7 characters besides the file name; ": F()]" adds 6.
    const std::string file56(56, 'f');
    // The limit applies in two steps. With function F, a 50-character name gives 50 + 7 + 6 = 63
    // and fits; at 51 only the function part is dropped. Without it, 56 + 7 = 63 still fits and 57
    // gives an empty text. The closing bracket belongs to the function part, so it is absent when
    // there is no function. Only a backslash separates directories; "dir/x.src" stays whole.
    const SiteCase cases[] = {
        {{"", 0, ""}, "[at (0)"},
        {{"C:\\dir\\x.src", 7, "F"}, "[at x.src(7): F()]"},
        {{"script.src", 12, "Script"}, "[at script.src(12): Script()]"},
        {{"script.src", 12, ""}, "[at script.src(12)"},
        {{"a\\b\\", -3, ""}, "[at (-3)"},
        {{"dir/x.src", 1, ""}, "[at dir/x.src(1)"},
        {{file56, 1, ""}, "[at " + file56 + "(1)"},
        {{file56 + "f", 1, ""}, ""},
        {{file56 + "f", 1, "F"}, ""},
        {{std::string(50, 'f'), 1, "F"}, "[at " + std::string(50, 'f') + "(1): F()]"},
        {{std::string(51, 'f'), 1, "F"}, "[at " + std::string(51, 'f') + "(1)"},
    };
    for (const SiteCase& siteCase : cases) {
        const std::string text = FormatCallSite(siteCase.site);
        EXPECT_EQ(text, siteCase.text) << "file " << siteCase.site.file;
        EXPECT_LE(text.size(), 63u);
    }
}

TEST(HexDumpTest, UpperCaseDigitsEachFollowedByASpace) {
    EXPECT_EQ(HexDump(ByteString()), "");
    // The input may mix letter case and spacing. The space after the last byte stays, which is why
    // the traced data lines end in a space before their newline.
    EXPECT_EQ(HexDump(HexToBytes("3F00 ab ff")), "3F 00 AB FF ");
    // The result lines' form: the digits alone.
    EXPECT_EQ(HexDigits(HexToBytes("04 71 22 09 35 0a")), "04712209350A");
}

}  // namespace
