// Command exchange over the fake PC/SC: encodings, T=0 automation, dumps and failures.
#include <ostream>
#include <string>
#include <vector>

#include "cardio/logging.hpp"
#include "tests/cardio/test_util.hpp"
#include "tests/support/cases.hpp"

namespace {

using namespace cardio_test;
using fake::Bytes;
using fake::Hex;

// Scripts a fake PC/SC reader with expected commands and canned answers, sends commands through a
// session with CIOCmd or CIORawCmd, and compares what reached SCardTransmit, what the session now
// holds and what the log sink received. A test first opens a session or adds a card, then queues
// the exchanges in the order the library will make them, then sends. The fake and the recorded log
// are shared state, so loops that open a session per case reset the fake first, and tests that
// compare log text clear the record between steps. Parameterized tables cover encodings, buffer
// clearing, discarding sinks and masked dumps.
constexpr char kReader[] = "Reader A";

// The values wrap at 256, so Counting(300) runs 00 to FF and then 00 to 2B. Tests can therefore
// ask for data of more than 255 bytes and still predict each byte.
Bytes Counting(size_t count, uint8_t first = 0) {
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<uint8_t>(first + i);
    }
    return bytes;
}

Bytes Concat(const Bytes& a, const Bytes& b, const Bytes& c = {}) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    out.insert(out.end(), c.begin(), c.end());
    return out;
}

// Builds the arguments for CIOCmd from hex text. With no data given, the body is the counting
// pattern of lc bytes, so lc 2 sends 00 01, as the automation table expects. When data is given,
// it must hold at least lc bytes, because only its pointer is passed on. With lc 0 the data
// pointer is null.
int32_t Cmd(CIOSession* session, const std::string& header, uint16_t lc, uint16_t le,
            int32_t extended = 0, const Bytes& data = {}) {
    const Bytes head = Hex(header);
    const Bytes given = data.empty() ? Counting(lc) : data;
    return CIOCmd(session, head.data(), lc, lc != 0 ? given.data() : nullptr, le, extended);
}

class ExchangeTest : public CardioTest {};

// One command and its expected wire form. The full command is the header, lengthBytes, lc counting
// bytes and trailer, so the two strings hold just the length fields that the encoder has to
// choose.
struct EncodingRow {
    DWORD protocol;
    uint16_t lc;  // data 00 01 02 ... when not 0
    uint16_t le;
    int32_t extended;
    const char* lengthBytes;  // after the header 00 B0 00 00
    const char* trailer;      // after the data
};

// A row's name says what it encodes: T0_Lc3_Le32, T1_Lc0_Le16_ext.
std::string RowName(const EncodingRow& row) {
    // The extended flag has to be part of the name: the table holds pairs such as T0 with Lc 0 and
    // Le 0 that differ in nothing else, and googletest needs distinct test names. Letters, digits
    // and underscores are also the only characters it accepts there.
    return std::string(row.protocol == SCARD_PROTOCOL_T0 ? "T0" : "T1") + "_Lc" +
           std::to_string(row.lc) + "_Le" + std::to_string(row.le) +
           (row.extended != 0 ? "_ext" : "");
}

// googletest finds this by argument-dependent lookup and uses it in failure messages; without it a
// row would be printed as raw bytes.
void PrintTo(const EncodingRow& row, std::ostream* out) {
    *out << RowName(row);
}

class EncodingTest : public CardioTest, public testing::WithParamInterface<EncodingRow> {
  protected:
    void SetUp() override { CardioTest::SetUp(); }
    void TearDown() override { CardioTest::TearDown(); }
};

// Assembles the expected bytes independently of the library and compares them with what reached
// SCardTransmit. For T1 with Lc 3, Le 0x20 and the extended flag this gives 00 B0 00 00, then 00
// 00 03, then 00 01 02, then 00 20.
TEST_P(EncodingTest, BytesHandedToTransmit) {
    const EncodingRow& row = GetParam();
    CIOSession* session = OpenCard(row.protocol);
    const Bytes sent = Concat(Hex(std::string("00 B0 00 00 ") + row.lengthBytes), Counting(row.lc),
                              Hex(row.trailer));
    fake::Expect(kReader, fake::ToHex(sent), "90 00");
    EXPECT_EQ(Cmd(session, "00 B0 00 00", row.lc, row.le, row.extended), 0);
    // A fatal check, because the next line indexes the first transmission.
    ASSERT_EQ(fake::Transmitted().size(), 1u);
    EXPECT_EQ(fake::Transmitted()[0], sent);
    const auto transmit = fake::CallsOf("SCardTransmit")[0];
    // The protocol structure is compared by address: the library has to pass the PC/SC global that
    // matches the session's protocol, not a copy of it.
    EXPECT_EQ(transmit.sendPci,
              row.protocol == SCARD_PROTOCOL_T0 ? &g_rgSCardT0Pci : &g_rgSCardT1Pci);
    // The receive length offered is the full buffer whatever Le asks for, so a card may answer
    // with more than the command requested.
    EXPECT_EQ(transmit.bufferLength, 65536u);
    EXPECT_EQ(session->commandLength, sent.size());
    EXPECT_EQ(CIOGetStatusWord(session), 0x9000);
    // The size leaves out the two status bytes, so a bare 90 00 counts as 0 bytes of answer.
    EXPECT_EQ(CIOGetAnswerSize(session), 0u);
}

constexpr DWORD T0 = SCARD_PROTOCOL_T0;
constexpr DWORD T1 = SCARD_PROTOCOL_T1;

// On T0 the extended flag changes nothing, and a command without data still carries a fifth byte,
// 00 for both Le 0 and Le 256. On T1, Lc 0 with Le 0 sends the bare header unless extended is set.
// T1 also goes to the extended form by itself once Lc or Le exceeds 255: Le 300 becomes 00 01 2C
// with the flag at 0. A T0 command with data and Le 256 has no trailing Le byte.
INSTANTIATE_TEST_SUITE_P(
    Table, EncodingTest,
    testing::Values(
        // no data
        EncodingRow{T0, 0, 0, 0, "00", ""}, EncodingRow{T0, 0, 0, 1, "00", ""},
        EncodingRow{T1, 0, 0, 0, "", ""}, EncodingRow{T0, 0, 0x10, 0, "10", ""},
        EncodingRow{T0, 0, 0x10, 1, "10", ""}, EncodingRow{T1, 0, 0x10, 0, "10", ""},
        EncodingRow{T0, 0, 256, 0, "00", ""}, EncodingRow{T0, 0, 256, 1, "00", ""},
        // data
        EncodingRow{T0, 3, 0, 0, "03", ""}, EncodingRow{T0, 3, 0, 1, "03", ""},
        EncodingRow{T1, 3, 0, 0, "03", ""}, EncodingRow{T0, 3, 0x20, 0, "03", "20"},
        EncodingRow{T1, 3, 0x20, 0, "03", "20"}, EncodingRow{T0, 255, 0xFF, 0, "FF", "FF"},
        EncodingRow{T0, 3, 256, 0, "03", ""},
        // T=1 extended
        EncodingRow{T1, 0, 0, 1, "00 00 00", ""}, EncodingRow{T1, 0, 0x10, 1, "00 00 10", ""},
        EncodingRow{T1, 0, 256, 0, "00 01 00", ""}, EncodingRow{T1, 0, 300, 0, "00 01 2C", ""},
        EncodingRow{T1, 3, 0, 1, "00 00 03", ""}, EncodingRow{T1, 3, 0x20, 1, "00 00 03", "00 20"},
        EncodingRow{T1, 3, 256, 0, "00 00 03", "01 00"}, EncodingRow{T1, 300, 0, 0, "00 01 2C", ""},
        EncodingRow{T1, 300, 256, 0, "00 01 2C", "01 00"},
        EncodingRow{T1, 3, 65535, 0, "00 00 03", "FF FF"},
        // the largest command that fits the buffer: 7 + 65529 bytes
        EncodingRow{T1, 65529, 0, 0, "00 FF F9", ""}),
    [](const testing::TestParamInfo<EncodingRow>& param) { return RowName(param.param); });

// The T0 limits are 255 for Lc and 256 for Le; the encoding table shows both values accepted, and
// the cases here start one above each. Asking for the extended form does not lift them. The
// refusal is thrown as int -1, unlike the oversized T1 command, which returns -1.
TEST_F(ExchangeTest, LongCommandOnT0IsRefusedWithLcLe) {
    const struct {
        uint16_t lc;
        uint16_t le;
    } cases[] = {{256, 0}, {300, 0}, {0, 257}, {3, 0xFFFF}};
    CIOSession* session = OpenCard(T0);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lc << "/" << c.le);
        // The log check expects a single line, so the line of the previous case has to go first.
        support::ClearRecorded();
        try {
            Cmd(session, "00 D6 00 00", c.lc, c.le, 1);
            ADD_FAILURE() << "no exception";
        } catch (int code) {
            EXPECT_EQ(code, -1);
        }
        // "Ошибка Lc/Le\n", with no code and no system text
        EXPECT_TRUE(LoggedOneLine(std::string(kErrorWord) + "Lc/Le\n", 0u, session));
        // The size is the answer length minus the two status bytes in unsigned arithmetic: nothing
        // has been received, so 0 - 2 wraps to 0xFFFFFFFE.
        EXPECT_EQ(CIOGetAnswerSize(session), 0xFFFFFFFEu);
    }
    EXPECT_TRUE(fake::Transmitted().empty());
}

// Each case is over the 65536-byte buffer once its length fields are counted. Lc 65530 needs 7 +
// 65530 = 65537 bytes, and Lc 65528 with Le 1 needs 7 + 65528 + 2, also 65537. The refusal comes
// back as -1 with no exception and no log line.
TEST_F(ExchangeTest, CommandBeyondTheBufferIsRefusedAndNothingIsSent) {
    CIOSession* session = OpenCard(T1);
    // A successful exchange comes first so that the session holds an answer that the refused
    // commands could disturb.
    fake::Expect(kReader, "00 B0 00 00 10", "01 02 90 00");
    ASSERT_EQ(Cmd(session, "00 B0 00 00", 0, 0x10), 0);
    const struct {
        uint16_t lc;
        uint16_t le;
    } cases[] = {{65530, 0}, {65528, 1}, {65535, 65535}};
    for (const auto& c : cases) {
        EXPECT_EQ(Cmd(session, "00 D6 00 00", c.lc, c.le), -1) << c.lc;
    }
    EXPECT_EQ(fake::Transmitted().size(), 1u);
    EXPECT_EQ(CIOGetAnswerSize(session), 2u);  // the previous answer stays
    EXPECT_EQ(CIOGetStatusWord(session), 0x9000);
    EXPECT_TRUE(Recorded().empty());
}

// One row scripts two exchanges: the command with its first answer, then the follow-up with the
// final one. The last two fields are the session's state after the second answer, including in the
// rows where the exchange fails.
struct AutomationRow {
    const char* name;
    const char* header;
    uint16_t lc;
    uint16_t le;
    const char* first;     // the command as first sent
    const char* answer;    // the card's first answer
    const char* followUp;  // the follow-up the library must send
    const char* final;     // the card's answer to it
    bool unexpected;       // the follow-up status fails the exchange
    uint16_t statusWord;
    uint32_t answerSize;
};

// After 61xx the follow-up asks for the smaller of Le and SW2: Le 8 against 61 10 gives 08, Le
// 0x30 gives 10. Le 0 and Le 256 set no limit, so SW2 is taken whole. After 6Cxx the same header
// goes out again with SW2 as its last byte and without the data. A follow-up may end in 9000 or
// 61xx; the other endings shown, 9001 among them, fail the exchange, though the received data
// stays readable.
const AutomationRow kAutomation[] = {
    {"61 then 9000", "00 B0 00 00", 0, 0, "00 B0 00 00 00", "61 10", "00 C0 00 00 10",
     "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 90 00", false, 0x9000, 16},
    {"Le below SW2", "00 B0 00 00", 0, 8, "00 B0 00 00 08", "61 10", "00 C0 00 00 08",
     "00 01 02 03 04 05 06 07 61 08", false, 0x6108, 8},
    {"Le above SW2", "00 B0 00 00", 0, 0x30, "00 B0 00 00 30", "61 10", "00 C0 00 00 10",
     "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 90 00", false, 0x9000, 16},
    {"Le 256 takes SW2", "00 B0 00 00", 0, 256, "00 B0 00 00 00", "61 20", "00 C0 00 00 20",
     "90 00", false, 0x9000, 0},
    {"class 00 and no data", "80 CA 9F 7F", 2, 0, "80 CA 9F 7F 02 00 01", "61 04", "00 C0 00 00 04",
     "0A 0B 0C 0D 90 00", false, 0x9000, 4},
    {"6C re-issue", "00 B2 01 0C", 0, 0, "00 B2 01 0C 00", "6C 08", "00 B2 01 0C 08",
     "01 02 03 04 05 06 07 08 90 00", false, 0x9000, 8},
    {"6C re-issue sends the header only", "00 D6 00 00", 2, 0, "00 D6 00 00 02 00 01", "6C 04",
     "00 D6 00 00 04", "61 02", false, 0x6102, 0},
    {"follow-up 6A82", "00 B0 00 00", 0, 0, "00 B0 00 00 00", "61 10", "00 C0 00 00 10", "6A 82",
     true, 0x6A82, 0},
    {"follow-up 6Cxx", "00 B2 01 0C", 0, 0, "00 B2 01 0C 00", "6C 08", "00 B2 01 0C 08", "6C 04",
     true, 0x6C04, 0},
    {"follow-up 9001", "00 B0 00 00", 0, 0, "00 B0 00 00 00", "61 01", "00 C0 00 00 01", "AA 90 01",
     true, 0x9001, 1},
};

// Runs each row on a new card and session. Comparing the whole list of transmissions proves that
// the library stops after one follow-up: in the row ending in 61 08 more data is announced, but no
// third command goes out.
TEST_F(ExchangeTest, T0AutomationFollowsUpOnce) {
    for (const AutomationRow& row : kAutomation) {
        SCOPED_TRACE(row.name);
        // The rows register the same reader name, so the card and the transmissions of the
        // previous row must be dropped before the new card is added.
        fake::Reset();
        support::ClearRecorded();
        fake::Card card;
        card.exchanges = {{Hex(row.first), Hex(row.answer)}, {Hex(row.followUp), Hex(row.final)}};
        fake::AddReader(kReader, card);
        CIOSession* session = nullptr;
        // The final argument, 0x12, is the value that the log line of this session must carry; it
        // is checked below with LoggedOneLine.
        ASSERT_EQ(CIOOpenExA(kReader, nullptr, 3, 2, nullptr, &session, 0x12), 0);
        bool threwLong = false;
        try {
            EXPECT_EQ(Cmd(session, row.header, row.lc, row.le), 0);
        } catch (long value) {
            // A failing row leaves Cmd by exception, so its return value is never compared. The
            // flag catches both a missing throw and a throw in a row that should succeed.
            threwLong = true;
            EXPECT_EQ(value, SCARD_E_UNEXPECTED);
        }
        EXPECT_EQ(threwLong, row.unexpected);
        EXPECT_EQ(fake::Transmitted(), (std::vector<Bytes>{Hex(row.first), Hex(row.followUp)}));
        EXPECT_EQ(CIOGetStatusWord(session), row.statusWord);
        EXPECT_EQ(CIOGetAnswerSize(session), row.answerSize);
        // Reads past the reported size on purpose, to cover the status bytes stored behind the
        // data. This holds for failed rows too: after AA 90 01 the buffer contains all three bytes
        // while the size is 1.
        const Bytes final = Hex(row.final);
        EXPECT_EQ(Bytes(CIOGetAnswer(session), CIOGetAnswer(session) + final.size()), final);
        // The wording names GET RESPONSE even when the follow-up was a re-issue after 6Cxx, as in
        // the row ending in 6C 04. The Cyrillic text is one byte per letter, hence the escapes.
        if (row.unexpected) {
            char line[128];
            std::snprintf(line, sizeof line,
                          // "Ошибка выполнения команды (GET RESPONSE): %04X\n"
                          "\xce\xf8\xe8\xe1\xea\xe0 \xe2\xfb\xef\xee\xeb\xed\xe5\xed\xe8\xff "
                          "\xea\xee\xec\xe0\xed\xe4\xfb (GET RESPONSE): %04X\n",
                          row.statusWord);
            EXPECT_TRUE(LoggedOneLine(line, 0x12u, session));
        } else {
            EXPECT_TRUE(Recorded().empty());
            EXPECT_STREQ(CIOGetMessageA(session), "");
            EXPECT_EQ(session->lastError, 0);
        }
        EXPECT_EQ(CIOClose(session), 0);
    }
}

// int and long are distinct types to a catch clause even where they have the same size. A caller
// that handles only int catches transmission failures but lets an unexpected follow-up status
// through, so changing the thrown type would change which handlers run.
TEST_F(ExchangeTest, UnexpectedFollowUpIsNotCaughtByAnIntHandler) {
    CIOSession* session = OpenCard(T0);
    fake::Expect(kReader, "00 B0 00 00 00", "61 10");
    fake::Expect(kReader, "00 C0 00 00 10", "6A 82");
    bool caughtAsInt = false;
    EXPECT_THROW(
        {
            try {
                Cmd(session, "00 B0 00 00", 0, 0);
            } catch (int) {
                caughtAsInt = true;
            }
        },
        long);
    EXPECT_FALSE(caughtAsInt);
}

// Automation needs both T0 and the switch. The T0 cases turn it off, the T1 cases turn it on, and
// each time 61 10 or 6C 08 goes back to the caller as the plain status word after one
// transmission. A new T0 session has it on: T0AutomationFollowsUpOnce never calls CIOAutomateT0.
TEST_F(ExchangeTest, NoAutomationOnT1OrWhenSwitchedOff) {
    const struct {
        DWORD protocol;
        uint8_t automate;
        const char* answer;
    } cases[] = {{T0, 0, "61 10"}, {T0, 0, "6C 08"}, {T1, 1, "61 10"}, {T1, 1, "6C 08"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        fake::Reset();
        CIOSession* session = nullptr;
        fake::Card card;
        card.protocol = c.protocol;
        card.exchanges = {{Hex("00 B0 00 00 10"), Hex(c.answer)}};
        fake::AddReader(kReader, card);
        ASSERT_EQ(CIOOpenA(kReader, nullptr, 3, 2, nullptr, &session), 0);
        CIOAutomateT0(session, c.automate);
        EXPECT_EQ(Cmd(session, "00 B0 00 00", 0, 0x10), 0);
        // The expected word is put together from the scripted answer: 61 10 gives 0x61 << 8 | 0x10
        // = 0x6110.
        EXPECT_EQ(CIOGetStatusWord(session), Hex(c.answer)[0] << 8 | Hex(c.answer)[1]);
        EXPECT_EQ(fake::Transmitted().size(), 1u);
        EXPECT_EQ(CIOClose(session), 0);
    }
    CIOAutomateT0(nullptr, 1);  // ignored
}

// A failed SCardTransmit is thrown as int whether it was the command, its follow-up or a raw
// command. The type sets it apart from an unexpected follow-up status, which is thrown as long.
TEST_F(ExchangeTest, TransmissionFailuresAreThrownAsIntWithTheSession) {
    const struct {
        int nth;  // the failing SCardTransmit: the command or its follow-up
        bool raw;
    } cases[] = {{1, false}, {2, false}, {1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.nth << (c.raw ? " raw" : ""));
        fake::Reset();
        support::ClearRecorded();
        fake::Card card;
        // To make the follow-up fail, the first transmission must succeed and answer 61 10, or
        // there would be no second call. The other cases fail at once and need no scripted answer.
        if (c.nth == 2) {
            card.exchanges = {{Hex("00 B0 00 00 00"), Hex("61 10")}};
        }
        fake::AddReader(kReader, card);
        CIOSession* session = nullptr;
        ASSERT_EQ(CIOOpenExA(kReader, nullptr, 3, 2, nullptr, &session, 0x21), 0);
        fake::Inject("SCardTransmit", SCARD_E_COMM_DATA_LOST, c.nth);
        const Bytes raw = Hex("00 B0 00 00 00");
        try {
            if (c.raw) {
                CIORawCmd(session, raw.data(), static_cast<uint32_t>(raw.size()));
            } else {
                Cmd(session, "00 B0 00 00", 0, 0);
            }
            ADD_FAILURE() << "no exception";
        } catch (int code) {
            EXPECT_EQ(code, Code(SCARD_E_COMM_DATA_LOST));
        }
        EXPECT_TRUE(LoggedOneFailure("SCardTransmit", SCARD_E_COMM_DATA_LOST, 0x21u,
                                     session));  // dumps off: the error line only
        EXPECT_EQ(session->lastError, Code(SCARD_E_COMM_DATA_LOST));
        EXPECT_EQ(CIOClose(session), 0);
    }
}

// 61 10 on T0 would make CIOCmd fetch the data; the raw call stops there and leaves the status
// word to the caller. A null pointer or a zero length returns -1 before anything is transmitted,
// which the final count confirms.
TEST_F(ExchangeTest, RawCommandIsSentAsGivenWithoutAutomation) {
    CIOSession* session = OpenCard(T0);
    fake::Expect(kReader, "00 B0 00 00 00", "61 10");
    const Bytes raw = Hex("00 B0 00 00 00");
    EXPECT_EQ(CIORawCmd(session, raw.data(), static_cast<uint32_t>(raw.size())), 0);
    EXPECT_EQ(CIOGetStatusWord(session), 0x6110);
    EXPECT_EQ(fake::CallsOf("SCardTransmit")[0].bufferLength, 65536u);
    EXPECT_EQ(CIORawCmd(session, nullptr, 5), -1);
    EXPECT_EQ(CIORawCmd(session, raw.data(), 0), -1);
    EXPECT_EQ(fake::Transmitted().size(), 1u);
}

// A null handle yields values outside the normal results: a null answer, size 0xFFFFFFFF and
// status word 0xFFFF. A session opened without a reader name has no card to send to, so both
// command calls return -1.
TEST_F(ExchangeTest, NullHandleAndListingSessionSendNothing) {
    const uint8_t header[4] = {0, 0xB0, 0, 0};
    EXPECT_EQ(CIOGetAnswer(nullptr), nullptr);
    EXPECT_EQ(CIOGetAnswerSize(nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(CIOGetStatusWord(nullptr), 0xFFFF);
    EXPECT_EQ(CIOCmd(nullptr, header, 0, nullptr, 0, 0), -1);
    EXPECT_EQ(CIORawCmd(nullptr, header, 4), -1);
    CIOSession* listing = Open(nullptr);
    // Dumps are switched on so that a command logged before being refused would show up in the
    // record.
    CIOAllowLogging(1);
    EXPECT_EQ(CIOCmd(listing, header, 0, nullptr, 0, 0), -1);
    EXPECT_EQ(CIORawCmd(listing, header, 4), -1);
    EXPECT_TRUE(fake::CallsOf("SCardTransmit").empty());
    EXPECT_TRUE(Recorded().empty());
}

// Such an answer is no failure: the command still returns 0. The size wraps, 0 - 2 to 0xFFFFFFFE
// and 1 - 2 to 0xFFFFFFFF, so a caller must not use it as a length before ruling these values out.
TEST_F(ExchangeTest, AnswerShorterThanAStatusWordHasStatusWordZero) {
    const struct {
        const char* answer;
        uint32_t size;
    } cases[] = {{"", 0xFFFFFFFE}, {"90", 0xFFFFFFFF}, {"90 00", 0}, {"01 90 00", 1}};
    CIOSession* session = OpenCard(T0);
    CIOAllowLogging(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        fake::Expect(kReader, "00 B0 00 00 00", c.answer);
        EXPECT_EQ(Cmd(session, "00 B0 00 00", 0, 0), 0);
        EXPECT_EQ(CIOGetAnswerSize(session), c.size);
        // A size above 0xFFFF occurs here only when the subtraction wrapped, which marks the cases
        // whose status word must read 0.
        EXPECT_EQ(CIOGetStatusWord(session), c.size > 0xFFFF ? 0 : 0x9000);
    }
    // The empty answer is the first case, so the first arrow in the log has to be followed
    // directly by the line end: an empty answer still gets its own dump line.
    EXPECT_EQ(RecordedText().find("<- \n"), RecordedText().find("<- "));  // the empty answer's dump
}

// The answer buffer
struct ClearingCase {
    const char* name;
    bool rawFirst;      // the first answer comes through CIORawCmd, which does not clear
    size_t firstData;   // data bytes of the first answer, before its 90 00
    size_t secondData;  // data bytes of the answer to the CIOCmd after it
};

void PrintTo(const ClearingCase& c, std::ostream* out) {
    *out << c.name;
}

class AnswerClearingTest : public CardioTest, public testing::WithParamInterface<ClearingCase> {};

// The first byte from `start` to the buffer's end that is not zero; the buffer size if none.
size_t FirstNonZero(CIOSession* session, size_t start) {
    const uint8_t* answer = CIOGetAnswer(session);
    size_t i = start;
    // Reads up to the fixed buffer size and not the answer size, since the bytes behind the answer
    // are the ones in question.
    while (i < cardio::kBufferSize && answer[i] == 0) {
        ++i;
    }
    return i;
}

// Sends two commands and checks that nothing of the first answer remains behind the second. In
// LongThenShort the first fills 302 bytes and the second is 81 82 90 00, so everything from offset
// 4 on must be zero.
TEST_P(AnswerClearingTest, EveryCommandFindsTheBufferClearedBehindItsAnswer) {
    const ClearingCase& c = GetParam();
    CIOSession* session = OpenCard(T1);
    EXPECT_EQ(FirstNonZero(session, 0), cardio::kBufferSize) << "a new session";
    const Bytes first = Concat(Counting(c.firstData, 1), Hex("90 00"));
    // Starting at 0x81 instead of 1 makes the two answers differ, so bytes left from the first
    // cannot pass for the second.
    const Bytes second = Concat(Counting(c.secondData, 0x81), Hex("90 00"));
    fake::Expect(kReader, "00 B0 00 00", fake::ToHex(first));
    fake::Expect(kReader, "00 B0 00 00", fake::ToHex(second));
    const Bytes header = Hex("00 B0 00 00");
    // Both branches put the same four bytes on the wire, because T1 with Lc 0 and Le 0 is a bare
    // header. After the raw call it is left to the next CIOCmd to clear what the raw answer wrote.
    if (c.rawFirst) {
        ASSERT_EQ(CIORawCmd(session, header.data(), 4), 0);
    } else {
        ASSERT_EQ(Cmd(session, "00 B0 00 00", 0, 0), 0);
    }
    ASSERT_EQ(Cmd(session, "00 B0 00 00", 0, 0), 0);
    const uint8_t* answer = CIOGetAnswer(session);
    EXPECT_EQ(Bytes(answer, answer + second.size()), second);
    EXPECT_EQ(FirstNonZero(session, second.size()), cardio::kBufferSize);
}

// WholeBufferThenShort fills the buffer to its last byte, kBufferSize - 2 data bytes plus the
// status word, so clearing that stops early would show. ShortThenLong covers the growing
// direction.
INSTANTIATE_TEST_SUITE_P(Table, AnswerClearingTest,
                         testing::Values(ClearingCase{"LongThenShort", false, 300, 2},
                                         ClearingCase{"LongThenStatusOnly", false, 300, 0},
                                         ClearingCase{"RawLongThenShort", true, 300, 2},
                                         ClearingCase{"WholeBufferThenShort", false,
                                                      cardio::kBufferSize - 2, 2},
                                         ClearingCase{"ShortThenLong", false, 2, 300}),
                         support::CaseName{});

// A sink declared as discarding gets no dumps while it is the registered one; everything else
// that anyone can see stays as it is with dumps. The test declares its recording sink, so that
// what the library leaves out shows.
struct DiscardCase {
    const char* name;
    bool declaredSinkRegistered;
    const char* answer;  // to 00 B0 00 00 10; none: the transmission fails
};

void PrintTo(const DiscardCase& c, std::ostream* out) {
    *out << c.name;
}

// Supplies a second address to declare as discarding. It is never registered in this test, so its
// body does not matter.
int32_t UnusedSink(uint32_t, const char*, uint32_t, uint32_t) {
    return 0;
}

class DiscardingSinkTest : public CardioTest, public testing::WithParamInterface<DiscardCase> {
  protected:
    // The declaration is tied to no session and would outlive the test, so it is withdrawn here;
    // otherwise later tests that record through the same sink would get no dumps.
    void TearDown() override {
        cardio::DeclareDiscardingSink(nullptr);
        CardioTest::TearDown();
    }
};

// Runs the same exchange with either the registered sink or an unrelated one declared as
// discarding. Return value, answer, session message and thrown code must match in both; only the
// dumps in the record may differ.
TEST_P(DiscardingSinkTest, DumpsOnlyForASinkThatKeepsThem) {
    const DiscardCase& c = GetParam();
    CIOSession* session = OpenCard(T0);
    cardio::DeclareDiscardingSink(c.declaredSinkRegistered ? RecordingSink : UnusedSink);
    CIOAllowLogging(1);
    if (c.answer != nullptr) {
        fake::Expect(kReader, "00 B0 00 00 10", c.answer);
        EXPECT_EQ(Cmd(session, "00 B0 00 00", 0, 0x10), 0);
        // The two added bytes take in the status word, so the comparison covers the complete
        // answer.
        EXPECT_EQ(fake::ToHex(Bytes(CIOGetAnswer(session),
                                    CIOGetAnswer(session) + CIOGetAnswerSize(session) + 2)),
                  fake::ToHex(Hex(c.answer)));
        EXPECT_STREQ(CIOGetMessageA(session), "");
    } else {
        fake::Inject("SCardTransmit", SCARD_E_NOT_TRANSACTED);
        int raised = 0;
        try {
            Cmd(session, "00 B0 00 00", 0, 0x10);
        } catch (int code) {
            raised = code;
        }
        EXPECT_EQ(raised, Code(SCARD_E_NOT_TRANSACTED));
        EXPECT_EQ(CIOGetMessageA(session), ErrorLine("SCardTransmit", SCARD_E_NOT_TRANSACTED));
    }
    const std::string dump = "-> 00 B0 00 00 10 \n";
    EXPECT_EQ(RecordedText().find(dump) != std::string::npos, !c.declaredSinkRegistered)
        << RecordedText();
    // With dumps left out the record must be empty after a success and hold just the error line
    // after a failure: discarding applies to dumps, not to errors.
    if (c.declaredSinkRegistered) {
        EXPECT_EQ(RecordedText(),
                  c.answer != nullptr ? "" : ErrorLine("SCardTransmit", SCARD_E_NOT_TRANSACTED));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DiscardingSinkTest,
                         testing::Values(DiscardCase{"DeclaredSinkAnswered", true, "01 02 90 00"},
                                         DiscardCase{"DeclaredSinkFailed", true, nullptr},
                                         DiscardCase{"OtherSinkAnswered", false, "01 02 90 00"},
                                         DiscardCase{"OtherSinkFailed", false, nullptr}),
                         support::CaseName{});

// Dumps
TEST_F(ExchangeTest, DumpIsOnePieceForEachToken) {
    CIOSession* session = OpenCard(T0);
    fake::Expect(kReader, "00 B0 00 00 10", "90 00");
    EXPECT_EQ(Cmd(session, "00 B0 00 00", 0, 0x10), 0);
    EXPECT_TRUE(Recorded().empty());  // dumps off
    CIOAllowLogging(1);
    fake::Expect(kReader, "00 B0 00 00 10", "90 00");
    EXPECT_EQ(Cmd(session, "00 B0 00 00", 0, 0x10), 0);
    std::vector<std::string> pieces;
    for (const auto& call : Recorded()) {
        pieces.push_back(call.text);
        EXPECT_EQ(call.type, 3u);
        EXPECT_EQ(call.flags, 0u);
    }
    EXPECT_EQ(pieces, (std::vector<std::string>{"-> ", "00 ", "B0 ", "00 ", "00 ", "10 ", "\n",
                                                "<- ", "90 ", "00 ", "\n"}));
    EXPECT_STREQ(CIOGetMessageA(session), "");
}

// Dumps of 17 and 33 bytes get an APDU: heading that the short dumps in the other tests lack, and
// continuation lines are indented by three spaces to line up under the arrow. The answer's 31 data
// bytes plus status word break as 16 + 16 + 1, which splits 90 from 00.
TEST_F(ExchangeTest, DumpBreaksLinesEverySixteenBytes) {
    CIOSession* session = OpenCard(T0);
    CIOAllowLogging(1);
    const Bytes command = Counting(17);
    const Bytes answer = Concat(Counting(31, 0xA0), Hex("90 00"));
    fake::Expect(kReader, fake::ToHex(command), fake::ToHex(answer));
    EXPECT_EQ(CIORawCmd(session, command.data(), static_cast<uint32_t>(command.size())), 0);
    EXPECT_EQ(RecordedText(),
              "\nAPDU:\n-> 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F \n   10 \n"
              "APDU:\n<- A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF \n"
              "   B0 B1 B2 B3 B4 B5 B6 B7 B8 B9 BA BB BC BD BE 90 \n   00 \n");
}

TEST_F(ExchangeTest, FollowUpDumpsAndFailedFollowUpDumpsItsEmptyAnswerFirst) {
    CIOSession* session = OpenCard(T0);
    CIOAllowLogging(1);
    fake::Expect(kReader, "00 B0 00 00 00", "61 02");
    fake::Expect(kReader, "00 C0 00 00 02", "AA BB 90 00");
    EXPECT_EQ(Cmd(session, "00 B0 00 00", 0, 0), 0);
    EXPECT_EQ(RecordedText(),
              "-> 00 B0 00 00 00 \n<- 61 02 \n-> 00 C0 00 00 02 \n<- AA BB 90 00 \n");

    support::ClearRecorded();
    fake::Expect(kReader, "00 B0 00 00 00", "61 02");
    // The injected count includes the two transmissions of the first exchange: the third is the
    // new command and the fourth its GET RESPONSE, the one meant to fail.
    fake::Inject("SCardTransmit", SCARD_E_COMM_DATA_LOST, 4);
    EXPECT_THROW(Cmd(session, "00 B0 00 00", 0, 0), int);
    // The answer is dumped before the result of the transmission is acted on, so a failed
    // follow-up leaves an empty answer line ahead of the error line.
    EXPECT_EQ(RecordedText(), "-> 00 B0 00 00 00 \n<- 61 02 \n-> 00 C0 00 00 02 \n<- \n" +
                                  ErrorLine("SCardTransmit", SCARD_E_COMM_DATA_LOST));
}

// Reference data (PINs) never reaches the log, nor does anything after the header of such a
// command, its length bytes included; the card still receives it all. A re-issue after 6Cxx
// keeps the command's header and is masked too; a GET RESPONSE is not.
struct MaskedDumpRow {
    const char* name;
    DWORD protocol;
    const char* header;
    const char* data;
    uint16_t le;
    int32_t extended;
    const char* wire;
    const char* dump;  // every command dump and its answer, as the sink received them
    // Rows that leave out the last two fields script a single exchange ending in 90 00. A non-null
    // followUp adds a second one, also answered 90 00, and answer then has to be the 61xx or 6Cxx
    // that triggers it.
    const char* answer = "90 00";
    const char* followUp = nullptr;  // the second command on the wire
};

void PrintTo(const MaskedDumpRow& row, std::ostream* out) {
    *out << row.name;
}

class MaskedDumpTest : public ExchangeTest, public ::testing::WithParamInterface<MaskedDumpRow> {};

// The fake expects the real bytes in wire while the log must equal dump, so one run shows that
// masking touches the log and not the command. Comparing the entire text also fixes the number of
// XX marks, one for each hidden byte.
TEST_P(MaskedDumpTest, ShowsTheHeaderOnly) {
    const MaskedDumpRow& row = GetParam();
    CIOSession* session = OpenCard(row.protocol);
    CIOAllowLogging(1);
    fake::Expect(kReader, row.wire, row.answer);
    if (row.followUp != nullptr) {
        fake::Expect(kReader, row.followUp, "90 00");
    }
    const Bytes data = Hex(row.data);
    EXPECT_EQ(
        Cmd(session, row.header, static_cast<uint16_t>(data.size()), row.le, row.extended, data),
        0);
    EXPECT_EQ(RecordedText(), row.dump);
}

// Instructions 20 and 24 are masked, 22 is not, and class 80 is treated like 00, while classes 0C
// and 04 turn masking off. In T1Extended the seven marks cover 3 length bytes, 2 data bytes and 2
// Le bytes. T1BareHeader has nothing behind the header and so no mark.
INSTANTIATE_TEST_SUITE_P(
    Exchange, MaskedDumpTest,
    ::testing::Values(
        MaskedDumpRow{"T0Data", T0, "00 20 00 01", "31 32 33 34", 0, 0,
                      "00 20 00 01 04 31 32 33 34", "-> 00 20 00 01 XX XX XX XX XX \n<- 90 00 \n"},
        MaskedDumpRow{"T0DataLe", T0, "80 24 00 01", "31 32 33", 8, 0, "80 24 00 01 03 31 32 33 08",
                      "-> 80 24 00 01 XX XX XX XX XX \n<- 90 00 \n"},
        // Asks for the tries left: P3 is masked as well.
        MaskedDumpRow{"T0NoData", T0, "00 20 00 01", "", 0, 0, "00 20 00 01 00",
                      "-> 00 20 00 01 XX \n<- 90 00 \n"},
        MaskedDumpRow{"T1BareHeader", T1, "00 20 00 01", "", 0, 0, "00 20 00 01",
                      "-> 00 20 00 01 \n<- 90 00 \n"},
        MaskedDumpRow{"T1Short", T1, "00 20 00 81", "31 32", 0x10, 0, "00 20 00 81 02 31 32 10",
                      "-> 00 20 00 81 XX XX XX XX \n<- 90 00 \n"},
        MaskedDumpRow{"T1Extended", T1, "00 20 00 81", "31 32", 0x10, 1,
                      "00 20 00 81 00 00 02 31 32 00 10",
                      "-> 00 20 00 81 XX XX XX XX XX XX XX \n<- 90 00 \n"},
        MaskedDumpRow{"T0Reissued", T0, "00 20 00 01", "", 0, 0, "00 20 00 01 00",
                      "-> 00 20 00 01 XX \n<- 6C 03 \n-> 00 20 00 01 XX \n<- 90 00 \n", "6C 03",
                      "00 20 00 01 03"},
        MaskedDumpRow{"T0GetResponse", T0, "00 20 00 01", "31 32", 0, 0, "00 20 00 01 02 31 32",
                      "-> 00 20 00 01 XX XX XX \n<- 61 02 \n-> 00 C0 00 00 02 \n<- 90 00 \n",
                      "61 02", "00 C0 00 00 02"},
        // Secure messaging, or no reference data: shown as sent.
        MaskedDumpRow{"SecureMessaging", T0, "0C 20 00 01", "31 32", 0, 0, "0C 20 00 01 02 31 32",
                      "-> 0C 20 00 01 02 31 32 \n<- 90 00 \n"},
        MaskedDumpRow{"SecureMessagingBit2", T0, "04 20 00 01", "31 32", 0, 0,
                      "04 20 00 01 02 31 32", "-> 04 20 00 01 02 31 32 \n<- 90 00 \n"},
        MaskedDumpRow{"OtherInstruction", T0, "00 22 00 01", "31 32", 0, 0, "00 22 00 01 02 31 32",
                      "-> 00 22 00 01 02 31 32 \n<- 90 00 \n"}),
    support::CaseName{});

// An exchange logs through the sink only; a sink that throws changes nothing of it.
TEST_F(ExchangeTest, ThrowingSinkDoesNotDisturbExchanges) {
    // The sink is installed before the session opens and throws on each call, so with dumps on
    // every log attempt of the exchanges below runs into it.
    CIOSetLogA([](uint32_t, const char*, uint32_t, uint32_t) -> int32_t { throw 5; }, 3);
    CIOAllowLogging(1);
    CIOSession* session = OpenCard(T0);
    fake::Expect(kReader, "00 B0 00 00 00", "61 02");
    fake::Expect(kReader, "00 C0 00 00 02", "AA BB 90 00");
    EXPECT_EQ(Cmd(session, "00 B0 00 00", 0, 0), 0);
    EXPECT_EQ(CIOGetStatusWord(session), 0x9000);
    // The dumps of this exchange threw as well, yet the follow-up was completed and no message was
    // left in the session.
    EXPECT_STREQ(CIOGetMessageA(session), "");
    fake::Inject("SCardTransmit", SCARD_E_COMM_DATA_LOST, 3);
    EXPECT_THROW(Cmd(session, "00 B0 00 00", 0, 0), int);
    // The transmission error still reaches the caller as int, but its log line could not be
    // delivered, so the session's message tells of the sink's exception in place of the usual
    // SCardTransmit line.
    EXPECT_STREQ(CIOGetMessageA(session), "Unhandled exception in LogPrintf()\n");
}

}  // namespace
