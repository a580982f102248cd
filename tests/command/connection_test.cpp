/*
 * Checks how ConnectCard, CheckAtr and the transaction calls behave on a fake reader, by the
 * messages they send, the values they raise and the PC/SC calls they cause. The tests share the
 * global ReaderContext, whose first slot CardTest names and makes current before each test. Tests
 * that loop over a table reset the fake or the recording for each row, and those that open a
 * session per row also close it and empty the slot, because TearDown closes whatever session is
 * still there.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "command/command.hpp"
#include "tests/command/card_fixture.hpp"

namespace {

using Messages = std::vector<support::SinkCall>;

// "Ошибка! Не выбран текущий ридер!"
const char kNoCurrentReader[] =
    "\xce\xf8\xe8\xe1\xea\xe0! \xcd\xe5 \xe2\xfb\xe1\xf0\xe0\xed \xf2\xe5\xea\xf3\xf9\xe8\xe9 "
    "\xf0\xe8\xe4\xe5\xf0!";

// "Ошибка! Неизвестное значени TS ATR (%02X)"
std::string TsMessage(unsigned ts) {
    // The escapes are the Windows-1251 bytes of the text above, so the comparison is byte for byte
    // and does not depend on the encoding of this source.
    char text[128];
    std::snprintf(text, sizeof text,
                  "\xce\xf8\xe8\xe1\xea\xe0! \xcd\xe5\xe8\xe7\xe2\xe5\xf1\xf2\xed\xee\xe5 "
                  "\xe7\xed\xe0\xf7\xe5\xed\xe8 TS ATR (%02X)",
                  ts);
    return text;
}

// "Ошибка! Неправильное значение TCK ATR (%02X != %02X)"
std::string TckMessage(unsigned computed, unsigned given) {
    // The computed check byte comes first, the one found in the ATR second.
    char text[128];
    std::snprintf(text, sizeof text,
                  "\xce\xf8\xe8\xe1\xea\xe0! \xcd\xe5\xef\xf0\xe0\xe2\xe8\xeb\xfc\xed\xee\xe5 "
                  "\xe7\xed\xe0\xf7\xe5\xed\xe8\xe5 TCK ATR (%02X != %02X)",
                  computed, given);
    return text;
}

// "Ошибка! Неправильный размер ATR (обработано %d из %d"
std::string SizeMessage(int processed, int length) {
    // The count of processed bytes can exceed the length: it includes bytes that the ATR announces
    // but does not hold.
    char text[128];
    std::snprintf(text, sizeof text,
                  "\xce\xf8\xe8\xe1\xea\xe0! \xcd\xe5\xef\xf0\xe0\xe2\xe8\xeb\xfc\xed\xfb\xe9 "
                  "\xf0\xe0\xe7\xec\xe5\xf0 ATR (\xee\xe1\xf0\xe0\xe1\xee\xf2\xe0\xed\xee %d "
                  "\xe8\xe7 %d",
                  processed, length);
    return text;
}

struct AtrCase {
    const char* atr;
    std::string message;  // empty: the ATR passes
};

// TCK is the XOR of the bytes from T0 up to it, and is expected only if a protocol other than T=0
// is named: 3B 80 01 needs 80 ^ 01 = 81. The processed count leaves TCK out, hence 3 of 5 for 3B
// 80 01 81 00, and 3 of 3 where just TCK is absent. In 3B 8F 80 80 80 the count is TS and T0, four
// TD bytes (the last one missing) and 15 historical bytes, 21 in all.
const AtrCase kAtrCases[] = {
    {"3B 00", ""},
    {"3F 00", ""},
    {"3B 02 14 50", ""},
    {"3B 80 01 81", ""},
    {"3F 80 01 81", ""},
    {"3B 80 80 01 01", ""},
    {"3B 81 01 41 C1", ""},
    {"3B 80 80 80 80 00", ""},
    {"3B F0 11 22 33 00", ""},
    {"3C 00", TsMessage(0x3C)},
    {"", TsMessage(0x00)},
    {"00", TsMessage(0x00)},
    {"3B 80 01 80", TckMessage(0x81, 0x80)},
    {"3B 80 80 01 00", TckMessage(0x01, 0x00)},
    {"3B 00 FF", SizeMessage(2, 3)},
    {"3B 80 01 81 00", SizeMessage(3, 5)},
    {"3B 80 00 00", SizeMessage(3, 4)},
    // shorter than T0 and the TDi bytes announce
    {"3B", SizeMessage(2, 1)},
    {"3B 02 14", SizeMessage(4, 3)},
    {"3B 80", SizeMessage(3, 2)},
    {"3B 80 01", SizeMessage(3, 3)},
    {"3B 80 10", SizeMessage(4, 3)},
    {"3B 80 90", SizeMessage(5, 3)},
    {"3B F0 11 22", SizeMessage(6, 4)},
    {"3B 8F 80 80 80", SizeMessage(21, 5)},
};

class AtrTest : public CardTest {};

TEST_F(AtrTest, ChecksTsStructureTckAndLengthWithOneMessageAtMost) {
    for (const AtrCase& atrCase : kAtrCases) {
        support::RecordMessages();
        // An empty ATR is read as TS 00, so it gives the same message as the ATR 00.
        const bool passed = CheckAtr(HexToBytes(atrCase.atr));
        EXPECT_EQ(passed, atrCase.message.empty()) << "ATR " << atrCase.atr;
        const Messages expected =
            atrCase.message.empty() ? Messages{} : Messages{{atrCase.message, 2, 0}};
        EXPECT_EQ(support::Recorded(), expected) << "ATR " << atrCase.atr;
    }
}

TEST_F(AtrTest, NoCurrentReaderIsReportedFirst) {
    ReaderContext.current = nullptr;
    // 3B 00 passes in the table above, so the false can only come from the missing reader.
    EXPECT_FALSE(CheckAtr(HexToBytes("3B 00")));
    EXPECT_EQ(support::Recorded(), (Messages{{kNoCurrentReader, 2, 0}}));
}

TEST_F(CardTest, ConnectionReportsTheActiveProtocol) {
    struct ProtocolCase {
        DWORD protocol;
        int32_t requested;
        const char* message;
    };
    // The last row asks for T=1 alone, which shows that the request reaches SCardConnect as given
    // and is not widened to 3.
    const ProtocolCase cases[] = {
        {SCARD_PROTOCOL_T0, 3, "Card connected with T=0\n"},
        {SCARD_PROTOCOL_T1, 3, "Card connected with T=1\n"},
        {SCARD_PROTOCOL_T1, 2, "Card connected with T=1\n"},
    };
    for (const ProtocolCase& protocolCase : cases) {
        fake::Reset();
        support::RecordMessages();
        AddCard(protocolCase.protocol);
        ConnectCard(protocolCase.requested, 2, nullptr, nullptr);
        EXPECT_EQ(support::Recorded(), (Messages{{protocolCase.message, 2, 0}}));
        EXPECT_EQ(ReaderContext.requestedProtocols, protocolCase.requested);
        ASSERT_NE(Session(), nullptr);
        const std::vector<fake::Call> connects = fake::CallsOf("SCardConnect");
        ASSERT_EQ(connects.size(), 1u);
        EXPECT_EQ(connects[0].reader, kReader);
        EXPECT_EQ(connects[0].protocols, static_cast<DWORD>(protocolCase.requested));
        EXPECT_EQ(connects[0].shareMode, static_cast<DWORD>(SCARD_SHARE_SHARED));
        CIOClose(Session());
        // Without this TearDown would close the last row's session again.
        ReaderContext.slots[0].session = nullptr;
        EXPECT_EQ(fake::Verify(), "");
    }
}

TEST_F(CardTest, EmptyReaderNameConnectsNoCardAndReportsNoAtr) {
    AddCard(SCARD_PROTOCOL_T0);
    ReaderContext.slots[0].name[0] = '\0';
    // The 0xEE filling shows whether the buffer was written: with no card the length becomes 0 and
    // the bytes stay as they were.
    uint8_t atr[8] = {0xEE, 0xEE};
    uint32_t length = sizeof atr;
    ConnectCard(3, 2, atr, &length);
    EXPECT_EQ(support::Recorded(), (Messages{{"Card connected with undefined protocol!\n", 2, 0},
                                             {TsMessage(0x00), 2, 0}}));
    // A session exists even without a card; TearDown closes it.
    EXPECT_NE(Session(), nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(atr[0], 0xEE);
    EXPECT_EQ(fake::CallsOf("SCardConnect").size(), 0u);
}

TEST_F(CardTest, FaultyAtrIsOnlyReported) {
    AddCard(SCARD_PROTOCOL_T0, "3B 00 FF");
    // The 02 is the length of 3F 00, put in by SendCommand. The exchange proves that the
    // connection still works after the ATR complaint.
    fake::Expect(kReader, "00 A4 00 0C 02 3F 00", "90 00");
    ConnectCard(3, 2, nullptr, nullptr);
    EXPECT_EQ(support::Recorded(),
              (Messages{{"Card connected with T=0\n", 2, 0}, {SizeMessage(2, 3), 2, 0}}));
    ASSERT_NE(Session(), nullptr);
    EXPECT_NO_THROW(SendCommand({}, "00 a4 00 0c", "3F00", "SELECT MF", SW_OK));
}

TEST_F(CardTest, CallersAtrBufferTakesWhatFitsAndLearnsTheFullLength) {
    const char kAtr[] = "3B 08 01 02 03 04 05 06 07 08";
    const std::vector<uint8_t> atrBytes = fake::Hex(kAtr);
    struct BufferCase {
        const char* label;
        bool buffer;
        bool lengthGiven;
        uint32_t capacity;
        uint32_t lengthAfter;
        size_t copied;
    };
    // The ATR has 10 bytes. With room for 4, four are copied and the length still becomes 10, so a
    // caller can detect the cut. A capacity of 0 is left at 0 and does not report the full length.
    // Without a buffer the length is not touched, and without a length nothing is copied.
    const BufferCase cases[] = {
        {"room for all", true, true, 64, 10, 10}, {"exact room", true, true, 10, 10, 10},
        {"room for 4", true, true, 4, 10, 4},     {"length 0", true, true, 0, 0, 0},
        {"no buffer", false, true, 8, 8, 0},      {"no length", true, false, 64, 64, 0},
    };
    for (const BufferCase& bufferCase : cases) {
        fake::Reset();
        support::RecordMessages();
        AddCard(SCARD_PROTOCOL_T1, kAtr);
        std::vector<uint8_t> buffer(64, 0xEE);
        uint32_t length = bufferCase.capacity;
        ConnectCard(3, 2, bufferCase.buffer ? buffer.data() : nullptr,
                    bufferCase.lengthGiven ? &length : nullptr);
        EXPECT_EQ(length, bufferCase.lengthAfter) << bufferCase.label;
        // Goes through all 64 bytes, so a write past the copied part is noticed too.
        for (size_t i = 0; i < buffer.size(); ++i) {
            const uint8_t expected = i < bufferCase.copied ? atrBytes[i] : uint8_t{0xEE};
            ASSERT_EQ(buffer[i], expected) << bufferCase.label << ", byte " << i;
        }
        EXPECT_EQ(support::Recorded(), (Messages{{"Card connected with T=1\n", 2, 0}}))
            << bufferCase.label;
        CIOClose(Session());
        ReaderContext.slots[0].session = nullptr;
        EXPECT_EQ(fake::Verify(), "");
    }
}

TEST_F(CardTest, FailureThatTheLibraryRaisesWhileOpeningPassesThroughUnchanged) {
    struct OpenCase {
        const char* label;
        const char* function;  // injected; null: no card in the reader
        LONG code;
    };
    // The rows follow the order of opening. The last one fails when SCardConnect has already
    // succeeded, so a card handle exists by then.
    const OpenCase cases[] = {
        {"no context", "SCardEstablishContext", SCARD_E_NO_SERVICE},
        {"no card", nullptr, SCARD_E_NO_SMARTCARD},
        {"connect refused", "SCardConnect", SCARD_E_SHARING_VIOLATION},
        {"ATR unreadable", "SCardGetAttrib", SCARD_F_COMM_ERROR},
    };
    for (const OpenCase& openCase : cases) {
        fake::Reset();
        support::RecordMessages();
        if (openCase.function != nullptr) {
            AddCard(SCARD_PROTOCOL_T0);
            fake::Inject(openCase.function, openCase.code);
        } else {
            fake::AddReader(kReader);
        }
        EXPECT_EQ(RaisedInt([] { ConnectCard(3, 2, nullptr, nullptr); }),
                  static_cast<int>(openCase.code))
            << openCase.label;
        // Looks at command-layer messages only, since the library may log lines of its own about
        // the failure.
        EXPECT_EQ(support::RecordedOfType(kHarnessMessage), Messages{}) << openCase.label;
        // The slot must stay empty after a failed open, or TearDown would close a session that was
        // never handed over.
        EXPECT_EQ(Session(), nullptr) << openCase.label;
        EXPECT_EQ(fake::Verify(), "");
    }
}

TEST_F(CardTest, NoCurrentSlotRaisesAndOpensNothing) {
    AddCard(SCARD_PROTOCOL_T0);
    ReaderContext.current = nullptr;
    // 7 differs from the 3 requested below, so finding it unchanged shows that the missing slot is
    // noticed before the request is stored.
    ReaderContext.requestedProtocols = 7;
    EXPECT_EQ(RaisedInt([] { ConnectCard(3, 2, nullptr, nullptr); }), -1);
    EXPECT_EQ(fake::Calls().size(), 0u);
    EXPECT_EQ(ReaderContext.requestedProtocols, 7);
    // The same text has 0 as its last value when CheckAtr merely returns false; here, where an int
    // is raised, it is 3.
    EXPECT_EQ(support::Recorded(), (Messages{{kNoCurrentReader, 2, 3}}));
}

TEST_F(CardTest, TransactionsOnTheCurrentSession) {
    Connect(SCARD_PROTOCOL_T0);
    BeginCardTransaction();
    EndCardTransaction();
    // Has to stop the test on failure, because the next line reads element 0.
    ASSERT_EQ(fake::CallsOf("SCardEndTransaction").size(), 1u);
    EXPECT_EQ(fake::CallsOf("SCardEndTransaction")[0].disposition,
              static_cast<DWORD>(SCARD_LEAVE_CARD));
    EXPECT_EQ(support::RecordedOfType(kHarnessMessage), Messages{});

    struct RefusalCase {
        const char* function;
        void (*operation)();
    };
    const RefusalCase cases[] = {
        {"SCardBeginTransaction", BeginCardTransaction},
        {"SCardEndTransaction", EndCardTransaction},
    };
    for (const RefusalCase& refusal : cases) {
        support::RecordMessages();
        fake::Inject(refusal.function, SCARD_E_SHARING_VIOLATION);
        // The caller gets only -1 here. The PC/SC code appears in the message alone, 0x8010000B
        // being SCARD_E_SHARING_VIOLATION. This differs from ConnectCard, which lets the library's
        // code through.
        EXPECT_EQ(RaisedInt(refusal.operation), -1) << refusal.function;
        EXPECT_EQ(support::Recorded(), (Messages{{"Reader opening error (0x8010000B)", 2, 3}}))
            << refusal.function;
    }

    CIOClose(Session());
    ReaderContext.slots[0].session = nullptr;
    support::RecordMessages();
    EXPECT_EQ(RaisedInt(BeginCardTransaction), -1);
    // With no session there is no PC/SC code to show, and the message carries -1 as 32 bits,
    // 0xFFFFFFFF.
    EXPECT_EQ(support::Recorded(), (Messages{{"Reader opening error (0xFFFFFFFF)", 2, 3}}));
}

}  // namespace
