/*
 * Runs commands through the command layer against a fake card reader and checks what comes out on
 * each side. A test connects with a protocol, scripts the bytes the card must receive and its
 * answer, then sends a command. It then compares the shared LastApdu, the recorded messages and
 * the raised value with what it expects. The script has to be in place before the send. Tests that
 * loop over cases record messages afresh or reset the fake for each case, so that counts and
 * positions hold for one command.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command/command.hpp"
#include "output/output.hpp"
#include "tests/command/card_fixture.hpp"
#include "tests/support/cases.hpp"

namespace {

using Texts = std::vector<std::string>;

const CallSite kSite{};
// First message of a traced exchange, so counting its occurrences counts the traced blocks.
const char kOpening[] = "================================\n";

// Adds each comparison as 0 or 1; only whole messages count, not parts of one.
size_t CountOf(const Texts& texts, const std::string& text) {
    size_t count = 0;
    for (const std::string& each : texts) {
        count += each == text;
    }
    return count;
}

// Marks LastApdu so that a test can tell whether a command replaced it.
void MarkLastApdu() {
    // Clearing everything first leaves sw1 at 0, which LastApduUnchanged relies on. No command in
    // these tests uses instruction 0x77.
    LastApdu = Apdu{};
    LastApdu.ins = 0x77;
    LastApdu.dataOut = HexToBytes("77");
}

bool LastApduUnchanged() {
    return LastApdu.ins == 0x77 && LastApdu.dataOut == HexToBytes("77") && LastApdu.sw1 == 0;
}

// ---- the expected answer length and the bytes that reach the card

struct LeCase {
    const char* name;
    const char* header;
    const char* data;  // null: sent without data (SendCommandNoData)
    DWORD protocol;
    // Bit mask of the protocols asked for: 3 is T=0 or T=1, 2 is T=1 alone. It can differ from the
    // protocol that became active, and a zero Le depends on it.
    int32_t requestedProtocols;
    uint16_t le;
    // The complete command as the card sees it, with the Lc and Le bytes that the header text does
    // not spell out.
    const char* sent;
};

// Shows in CTest's list and in failures as its name.
void PrintTo(const LeCase& c, std::ostream* out) {
    *out << c.name;
}

class LeTest : public CardTest, public ::testing::WithParamInterface<LeCase> {};

// Checks both halves of the path: the Le worked out from the header's length, and the encoding of
// that Le for the active protocol. The fake checks the second half by comparing the transmitted
// bytes with the scripted ones.
TEST_P(LeTest, HeaderGivesLeAndTheLibraryEncodesIt) {
    const LeCase& leCase = GetParam();
    Connect(leCase.protocol, leCase.requestedProtocols);
    fake::Expect(kReader, leCase.sent, "01 02 90 00");

    // Null and empty data take different calls on purpose: with "00 B0 00 00 00" asked for T=1
    // only, no data gives an Le of 256, but an empty text gives 0.
    if (leCase.data == nullptr) {
        SendCommandNoData(kSite, leCase.header, "CMD", SW_OK);
    } else {
        SendCommand(kSite, leCase.header, leCase.data, "CMD", SW_OK);
    }

    const ByteString header = HexToBytes(leCase.header);
    EXPECT_EQ(LastApdu.le, leCase.le);
    EXPECT_EQ(LastApdu.lc, leCase.data == nullptr ? 0 : HexToBytes(leCase.data).size());
    // Only the first four bytes are kept as the header; bytes five to seven of the text serve to
    // give Le.
    EXPECT_EQ(LastApdu.header, header.Sub(0, 4));
    EXPECT_EQ(LastApdu.cla, header[0]);
    EXPECT_EQ(LastApdu.p2, header[3]);
    EXPECT_EQ(LastAnswer(), HexToBytes("01 02"));
    // Counts the answer's data without the status word: 01 02 90 00 gives 2.
    EXPECT_EQ(LastApdu.la, 2);
    EXPECT_EQ(LastApdu.sw1, 0x90);
}

// Four header bytes give Le 0; a fifth is Le itself, with 00 meaning 256 only without data and
// when T=1 alone was asked for. With six bytes the last one counts, so FF 08 gives 8; with seven
// the last two do, so 00 01 00 gives 256. On T=0 that 256 is sent as the single byte 00, while on
// T=1 six or seven header bytes lead to the extended form, for Lc too when there is data.
const LeCase kLeCases[] = {
    {"Header4WithoutData", "80 FE 0600", nullptr, SCARD_PROTOCOL_T0, 3, 0, "80 FE 06 00 00"},
    {"Header4WithData", "00 a4 00 0c", "3F00", SCARD_PROTOCOL_T0, 3, 0, "00 A4 00 0C 02 3F 00"},
    {"Header4WithNameData", "00 a4 04 0c", "5379735F70726F66696C65", SCARD_PROTOCOL_T1, 3, 0,
     "00 A4 04 0C 0B 53 79 73 5F 70 72 6F 66 69 6C 65"},
    {"Header5ZeroAskedT1Only", "00 B0 00 00 00", nullptr, SCARD_PROTOCOL_T1, 2, 256,
     "00 B0 00 00 00 01 00"},
    {"Header5ZeroAskedEitherOnT1", "00 B0 00 00 00", nullptr, SCARD_PROTOCOL_T1, 3, 0,
     "00 B0 00 00"},
    {"Header5ZeroAskedEitherOnT0", "00 B0 00 00 00", nullptr, SCARD_PROTOCOL_T0, 3, 0,
     "00 B0 00 00 00"},
    {"Header5ZeroWithDataAskedT1Only", "00 D6 00 00 00", "0102", SCARD_PROTOCOL_T1, 2, 0,
     "00 D6 00 00 02 01 02"},
    {"Header5ZeroEmptyDataTextAskedT1Only", "00 B0 00 00 00", "", SCARD_PROTOCOL_T1, 2, 0,
     "00 B0 00 00"},
    {"Header5", "00 B0 00 00 10", nullptr, SCARD_PROTOCOL_T0, 3, 16, "00 B0 00 00 10"},
    {"Header5WithData", "00 88 00 00 08", "AABB", SCARD_PROTOCOL_T0, 3, 8,
     "00 88 00 00 02 AA BB 08"},
    {"Header6OnT0", "00 B0 00 00 FF 08", nullptr, SCARD_PROTOCOL_T0, 3, 8, "00 B0 00 00 08"},
    {"Header6OnT1IsExtended", "00 B0 00 00 FF 08", nullptr, SCARD_PROTOCOL_T1, 3, 8,
     "00 B0 00 00 00 00 08"},
    {"Header7OnT0", "00 B0 00 00 00 01 00", nullptr, SCARD_PROTOCOL_T0, 3, 256, "00 B0 00 00 00"},
    {"Header7OnT1IsExtended", "00 B0 00 00 00 01 00", nullptr, SCARD_PROTOCOL_T1, 3, 256,
     "00 B0 00 00 00 01 00"},
    {"Header7WithDataOnT0", "00 D6 00 00 00 00 05", "AA", SCARD_PROTOCOL_T0, 3, 5,
     "00 D6 00 00 01 AA 05"},
    {"Header7WithDataOnT1IsExtended", "00 D6 00 00 00 00 05", "AA", SCARD_PROTOCOL_T1, 3, 5,
     "00 D6 00 00 00 00 01 AA 00 05"},
};

INSTANTIATE_TEST_SUITE_P(Headers, LeTest, ::testing::ValuesIn(kLeCases), support::CaseName{});

// ---- which status words a command accepts

TEST_F(CardTest, ExpectedStatusAcceptsOrRaisesTheStatusWord) {
    struct StatusCase {
        const char* answer;
        int32_t expected;
        bool accepted;
    };
    // SW_OK takes 90 00, 61 xx and 6C xx, but not 90 01. SW_ANY takes any two bytes. Any other
    // value must match exactly in its low 16 bits, so 0x16A82 accepts 6A 82.
    const StatusCase cases[] = {
        {"90 00", SW_OK, true},   {"61 10", SW_OK, true},  {"6C 07", SW_OK, true},
        {"6A 82", SW_OK, false},  {"90 01", SW_OK, false}, {"6A 82", SW_ANY, true},
        {"12 34", SW_ANY, true},  {"6A 82", 0x6A82, true}, {"90 00", 0x6A82, false},
        {"6A 82", 0x16A82, true}, {"00 01", SW_OK, false}, {"00 03", SW_ANY, true},
    };
    Connect(SCARD_PROTOCOL_T1);  // no T=0 follow-up: the status words come back as answered
    // All answers are scripted first and used up in order, so both loops must walk the same table
    // the same way.
    for (const StatusCase& statusCase : cases) {
        fake::Expect(kReader, "00 A4 00 0C", statusCase.answer);
    }
    for (const StatusCase& statusCase : cases) {
        // Starts a new record for each case; without it the count of opening lines below would
        // grow from case to case.
        support::RecordMessages();
        const ByteString answer = HexToBytes(statusCase.answer);
        const int statusWord = answer[0] * 256 + answer[1];
        const std::string label =
            std::string(statusCase.answer) + " expecting " + std::to_string(statusCase.expected);
        if (statusCase.accepted) {
            EXPECT_NO_THROW(SendCommandNoData(kSite, "00 A4 00 0C", "SEL", statusCase.expected))
                << label;
        } else {
            // A refused status word is raised as an int with SW1 in the high byte: 6A 82 gives
            // 0x6A82.
            EXPECT_EQ(RaisedInt([&] {
                          SendCommandNoData(kSite, "00 A4 00 0C", "SEL", statusCase.expected);
                      }),
                      statusWord)
                << label;
            const std::vector<support::SinkCall> messages =
                support::RecordedOfType(kHarnessMessage);
            ASSERT_FALSE(messages.empty());
            EXPECT_EQ(messages.back(), (support::SinkCall{"Invalid status\n", 2, 3})) << label;
        }
        // Holds for refused cases as well: LastApdu is filled in before the status word is judged.
        EXPECT_EQ(LastApdu.sw1 * 256 + LastApdu.sw2, statusWord) << label;
        EXPECT_EQ(CountOf(support::TextsOfType(kHarnessMessage), kOpening), 1u) << label;
    }
}

TEST_F(CardTest, RefusedStatusReplacesLastApduWithTheFailingCommand) {
    Connect(SCARD_PROTOCOL_T1);
    fake::Expect(kReader, "00 B2 08 00", "41 42 90 00");
    fake::Expect(kReader, "00 A4 00 0C 02 52 03", "6A 82");
    SendCommandNoData(kSite, "00 B2 0800", "READ RECORD 08", SW_OK);
    // Stops here unless an earlier answer is really present; otherwise the empty answer checked
    // after the refusal would prove nothing.
    ASSERT_EQ(LastAnswer(), HexToBytes("41 42"));
    support::RecordMessages();

    // 27266 is 0x6A82, that is 0x6A * 256 + 0x82.
    EXPECT_EQ(RaisedInt([] { SendCommand(kSite, "00 a4 00 0c", "5203", "SELECT VRF", SW_OK); }),
              27266);
    EXPECT_TRUE(LastAnswer().empty());
    EXPECT_EQ(LastApdu.ins, 0xA4);
    EXPECT_EQ(LastApdu.dataIn, HexToBytes("5203"));
    EXPECT_EQ(LastApdu.la, 0);
    EXPECT_EQ(LastApdu.sw1, 0x6A);
    EXPECT_EQ(LastApdu.sw2, 0x82);

    const Texts texts = support::TextsOfType(kHarnessMessage);
    ASSERT_EQ(texts.size(), 12u);  // the block, then the error
    EXPECT_EQ(texts[1], "SELECT VRF; SW=OK?");
    EXPECT_EQ(texts[9], "(File or application not found)\n");
    EXPECT_EQ(texts[11], "Invalid status\n");
}

// With the script's EmptySink no trace, message or dump is built; what a run keeps is the same.
TEST_F(CardTest, SilencedRunKeepsAnswersLastApduAndFailures) {
    Connect(SCARD_PROTOCOL_T0);
    SetMessageSink(EmptySink, kSilencedLevel);
    // On T=0 the answer 61 02 announces two bytes, which the library fetches with a GET RESPONSE
    // for length 02. The caller sees only the final data, 41 42.
    fake::Expect(kReader, "00 B2 08 00 00", "61 02");
    fake::Expect(kReader, "00 C0 00 00 02", "41 42 90 00");
    fake::Expect(kReader, "00 A4 00 0C 02 52 03", "6A 82");
    SendCommandNoData(kSite, "00 B2 0800", "READ RECORD 08", SW_OK);
    EXPECT_EQ(LastAnswer(), HexToBytes("41 42"));
    EXPECT_EQ(LastApdu.la, 2);
    EXPECT_EQ(RaisedInt([] { SendCommand(kSite, "00 a4 00 0c", "5203", "SELECT VRF", SW_OK); }),
              27266);
    EXPECT_EQ(LastApdu.dataIn, HexToBytes("5203"));
    EXPECT_EQ(LastApdu.sw1, 0x6A);
    EXPECT_EQ(LastApdu.sw2, 0x82);
    EXPECT_STREQ(CIOGetMessageA(Session()), "");
}

TEST_F(CardTest, SuccessIsTracedOnlyWhileEveryCommandIsTraced) {
    Connect(SCARD_PROTOCOL_T0);
    fake::Expect(kReader, "00 A4 00 0C 02 3F 00", "90 00");
    fake::Expect(kReader, "00 A4 00 0C 02 3F 00", "90 00");
    fake::Expect(kReader, "00 A4 00 0C 02 3F 00", "6A 82");

    traceAllCommands = false;
    SendCommand(kSite, "00 a4 00 0c", "3F00", "SELECT MF", SW_OK);
    EXPECT_EQ(support::TextsOfType(kHarnessMessage), Texts{});

    traceAllCommands = true;
    SendCommand(kSite, "00 a4 00 0c", "3F00", "SELECT MF", SW_OK);
    const Texts traced = support::TextsOfType(kHarnessMessage);
    // One message fewer than for a refused command with data, which ends with the error line.
    EXPECT_EQ(traced.size(), 11u);
    EXPECT_EQ(CountOf(traced, kOpening), 1u);
    EXPECT_EQ(traced[1], "SELECT MF; SW=OK?");

    support::RecordMessages();
    // With the flag off a failing command must still be traced, in one block.
    traceAllCommands = false;
    EXPECT_EQ(RaisedInt([] { SendCommand(kSite, "00 a4 00 0c", "3F00", "SELECT MF", SW_OK); }),
              0x6A82);
    EXPECT_EQ(CountOf(support::TextsOfType(kHarnessMessage), kOpening), 1u);
    // The flag is shared state that outlives this test, so it goes back to true for the tests that
    // expect successful commands to be traced.
    traceAllCommands = true;
}

// ---- failures before anything is sent

TEST_F(CardTest, InvalidTextAndHeaderLengthsAreRefusedBeforeSending) {
    Connect(SCARD_PROTOCOL_T0);
    MarkLastApdu();
    struct RefusedCase {
        const char* label;
        // A plain function pointer, so the lambdas in the table must not capture anything; they
        // can use kSite because it is at namespace scope.
        void (*send)();
        int raised;
    };
    // Text that is not whole hexadecimal bytes and headers shorter than four bytes raise -1;
    // headers longer than seven bytes raise 0. Callers can tell the two apart only by this value.
    const RefusedCase cases[] = {
        {"bad data text", [] { SendCommand(kSite, "00 a4 00 0c", "3F0", "C", SW_OK); }, -1},
        {"bad header text", [] { SendCommand(kSite, "00 a4 0x 0c", "3F00", "C", SW_OK); }, -1},
        {"bad header, no data", [] { SendCommandNoData(kSite, "00,a4,00,0c", "C", SW_OK); }, -1},
        {"empty header", [] { SendCommandNoData(kSite, "", "C", SW_OK); }, -1},
        {"3-byte header", [] { SendCommand(kSite, "00 a4 00", "3F00", "C", SW_OK); }, -1},
        {"3-byte header, no data", [] { SendCommandNoData(kSite, "00 B0 00", "C", SW_OK); }, -1},
        {"3-byte header to SendApdu",
         [] { SendApdu(kSite, HexToBytes("00 B0 00"), ByteString(), 0, "C", SW_OK); }, -1},
        {"8-byte header", [] { SendCommand(kSite, "00 B0 00 00 00 00 01 00", "", "C", SW_OK); }, 0},
        {"8-byte header, no data",
         [] { SendCommandNoData(kSite, "00 B0 00 00 00 00 01 00", "C", SW_OK); }, 0},
        {"9-byte header as bytes",
         [] {
             SendCommandNoDataBytes(kSite, HexToBytes("00 B0 00 00 00 00 01 00 00"), "C", SW_OK);
         },
         0},
    };
    for (const RefusedCase& refused : cases) {
        support::RecordMessages();
        EXPECT_EQ(RaisedInt(refused.send), refused.raised) << refused.label;
        EXPECT_EQ(support::TextsOfType(kHarnessMessage), Texts{}) << refused.label;
        EXPECT_TRUE(LastApduUnchanged()) << refused.label;
    }
    // Checked once after the loop, so it covers all the cases together.
    EXPECT_EQ(fake::CallsOf("SCardTransmit").size(), 0u);
}

TEST_F(CardTest, DataLongerThan65535BytesIsRefusedWithAMessage) {
    Connect(SCARD_PROTOCOL_T1);
    MarkLastApdu();
    // One byte more than 65535, the largest length that fits in 16 bits.
    const std::vector<uint8_t> tooLong(65536, 0x5A);
    const ByteString data(tooLong.data(), tooLong.size());
    EXPECT_EQ(RaisedInt([&] {
                  SendCommandBytes(kSite, HexToBytes("00 D6 00 00"), data, "UPDATE", SW_OK);
              }),
              -1);
    // The whole record is this one message: the refusal comes before any trace block is opened.
    EXPECT_EQ(support::RecordedOfType(kHarnessMessage),
              (std::vector<support::SinkCall>{{"Invalid apdu data!", 2, 3}}));
    EXPECT_TRUE(LastApduUnchanged());
    EXPECT_EQ(fake::CallsOf("SCardTransmit").size(), 0u);
}

// ---- failures of the exchange itself

TEST_F(CardTest, IntRaisedByTheLibraryIsTracedReportedAndRaisedAgain) {
    struct LibraryCase {
        const char* label;
        DWORD protocol;
        size_t dataLength;
        bool transmitFails;
        int raised;
        const char* message;
    };
    // The message shows the raised int as eight hexadecimal digits, so -1 appears as FFFFFFFF. The
    // second case needs no injected failure: 300 bytes do not fit the one-byte Lc of T=0.
    const LibraryCase cases[] = {
        {"transmission failure", SCARD_PROTOCOL_T0, 2, true,
         static_cast<int>(SCARD_E_NOT_TRANSACTED), "Error: 80100016\n"},
        {"Lc above 255 on T=0", SCARD_PROTOCOL_T0, 300, false, -1, "Error: FFFFFFFF\n"},
    };
    for (const LibraryCase& libraryCase : cases) {
        // Connect runs once per case, so each round begins with a reset fake and an empty slot.
        fake::Reset();
        ReaderContext.slots[0].session = nullptr;
        Connect(libraryCase.protocol);
        if (libraryCase.transmitFails) {
            fake::Inject("SCardTransmit", SCARD_E_NOT_TRANSACTED);
        }
        MarkLastApdu();
        const std::vector<uint8_t> bytes(libraryCase.dataLength, 0x11);
        const ByteString data(bytes.data(), bytes.size());
        EXPECT_EQ(RaisedInt([&] {
                      SendCommandBytes(kSite, HexToBytes("00 D6 00 00"), data, "UPDATE", 0x9000);
                  }),
                  libraryCase.raised)
            << libraryCase.label;

        const std::vector<support::SinkCall> messages = support::RecordedOfType(kHarnessMessage);
        ASSERT_GE(messages.size(), 2u) << libraryCase.label;
        EXPECT_EQ(messages.front().text, kOpening) << libraryCase.label;
        EXPECT_EQ(messages[1].text, "UPDATE; SW=9000?") << libraryCase.label;
        // Counted from the end, because the number of data lines before it may vary with the data:
        // the status text, the closing line of the block, then the error.
        EXPECT_EQ(messages[messages.size() - 3].text, "(Unknown status)\n") << libraryCase.label;
        EXPECT_EQ(messages.back(), (support::SinkCall{libraryCase.message, 2, 3}))
            << libraryCase.label;
        EXPECT_EQ(CountOf(support::TextsOfType(kHarnessMessage), kOpening), 1u)
            << libraryCase.label;
        EXPECT_TRUE(LastApduUnchanged()) << libraryCase.label;
        // The session is closed before its pointer is cleared, since Session() needs it; the fake
        // is verified last, once the exchange is over.
        CIOClose(Session());
        ReaderContext.slots[0].session = nullptr;
        EXPECT_EQ(fake::Verify(), "") << libraryCase.label;
    }
}

TEST_F(CardTest, FailedT0FollowUpPassesThroughUntracedAndUnreported) {
    Connect(SCARD_PROTOCOL_T0);
    fake::Expect(kReader, "00 B2 07 00 00", "61 10");
    // The length 10 comes from the 61 10 before it. Here the follow-up itself is refused, so no
    // final answer reaches the command layer.
    fake::Expect(kReader, "00 C0 00 00 10", "6A 82");
    MarkLastApdu();
    try {
        SendCommandNoData(kSite, "00 B2 0700", "READ RECORD 07", SW_OK);
        ADD_FAILURE() << "nothing raised";
    } catch (long value) {
        EXPECT_EQ(value, SCARD_E_UNEXPECTED);
    }
    EXPECT_EQ(support::TextsOfType(kHarnessMessage), Texts{});
    EXPECT_TRUE(LastApduUnchanged());
}

TEST_F(CardTest, CommandWithoutSessionIsTracedAsNotSent) {
    // The slot is current but holds no session, so the library refuses the command.
    MarkLastApdu();
    EXPECT_EQ(RaisedInt([] { SendCommand(kSite, "00 a4 00 0c", "3F00", "SELECT MF", SW_OK); }), -1);
    const Texts texts = support::TextsOfType(kHarnessMessage);
    ASSERT_EQ(texts.size(), 12u);  // the block with its Data In lines, then the error
    // The trace shows 0000 as the expected status although SW_OK was passed, and the status words
    // as zero because no card answered.
    EXPECT_EQ(texts[1], "SELECT MF; SW=0000?");
    EXPECT_EQ(texts[8], "SW1=00; SW2=00 ");
    EXPECT_EQ(texts[9], "(Unknown status)\n");
    EXPECT_EQ(support::RecordedOfType(kHarnessMessage).back(),
              (support::SinkCall{"ERROR: Can not send command (ffffffff)\n", 2, 3}));
    EXPECT_TRUE(LastApduUnchanged());

    // Second way to have no session: no current slot at all. The outcome is the same error, and
    // the reader library is never called.
    ReaderContext.current = nullptr;
    support::RecordMessages();
    EXPECT_EQ(RaisedInt([] { SendCommandNoData(kSite, "00 B0 00 00", "READ", SW_OK); }), -1);
    EXPECT_EQ(support::RecordedOfType(kHarnessMessage).back(),
              (support::SinkCall{"ERROR: Can not send command (ffffffff)\n", 2, 3}));
    EXPECT_EQ(fake::Calls().size(), 0u);
}

TEST_F(CardTest, AnswerWithoutStatusWordIsAnInvalidStatus) {
    // One byte and no bytes are both too short to hold SW1 and SW2.
    for (const char* answer : {"90", ""}) {
        fake::Reset();
        ReaderContext.slots[0].session = nullptr;
        Connect(SCARD_PROTOCOL_T1);
        fake::Expect(kReader, "00 B0 00 00", answer);
        MarkLastApdu();
        const int raised =
            RaisedInt([] { SendCommandNoData(kSite, "00 B0 00 00", "READ", SW_ANY); });
        // Even SW_ANY does not accept such an answer. What is raised is whatever status word the
        // library reports for the session, so the test compares with that and not with a fixed
        // number.
        EXPECT_EQ(raised, CIOGetStatusWord(Session())) << "answer '" << answer << "'";
        const std::vector<support::SinkCall> messages = support::RecordedOfType(kHarnessMessage);
        // Two fewer than the 12 of a refused command with data, as there are no Data In lines
        // here.
        ASSERT_EQ(messages.size(), 10u) << "answer '" << answer << "'";
        EXPECT_EQ(messages[1].text, "READ; SW=ANY?");
        EXPECT_EQ(messages.back(), (support::SinkCall{"Invalid status\n", 2, 3}));
        EXPECT_TRUE(LastApduUnchanged()) << "answer '" << answer << "'";
        CIOClose(Session());
        ReaderContext.slots[0].session = nullptr;
        EXPECT_EQ(fake::Verify(), "");
    }
}

}  // namespace
