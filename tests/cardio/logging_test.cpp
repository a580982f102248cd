// The library's logging: sink, message type, contexts, last messages and failure reporting.
#include <stdexcept>
#include <string>

#include "cardio/logging.hpp"
#include "cardio/platform.hpp"
#include "tests/cardio/test_util.hpp"

namespace {

using namespace cardio_test;

// Runs in a process of its own under ctest, so no sink was ever registered.
TEST(DefaultLogSinkTest, LibraryLinesGoToStandardOutputBeforeAnyRegistration) {
    // A plain TEST has no fixture behind it, so the fake is reset here and verified by hand at the
    // end.
    fake::Reset();
    fake::Inject("SCardEstablishContext", SCARD_E_NO_SERVICE);
    testing::internal::CaptureStdout();
    CIOSession* session = nullptr;
    // The injected failure leaves the open as an int exception. EXPECT_THROW absorbs it, so the
    // captured output can still be fetched and the capture ended.
    EXPECT_THROW(CIOOpenA(nullptr, nullptr, 3, 2, nullptr, &session), int);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              ErrorLine("SCardEstablishContext", SCARD_E_NO_SERVICE));
    EXPECT_EQ(fake::Verify(), "");
}

// What the Windows sink writes: the bytes printf's text mode made, each LF as CR LF.
TEST(DefaultLogSinkTest, WindowsLineEndsAreThoseOfTheTextMode) {
    // Each LF gains a CR whatever stands before it, so "text\r\n\n" becomes "text\r\r\n\r\n": an
    // existing CR is neither dropped nor taken as half of a finished line end.
    const struct {
        const char* text;
        const char* bytes;
    } cases[] = {{"", ""},
                 {"no end", "no end"},
                 {"line\n", "line\r\n"},
                 {"a\nb\n\n", "a\r\nb\r\n\r\n"},
                 // A system text ends with its own CR LF, which the line's LF followed.
                 {"text\r\n\n", "text\r\r\n\r\n"}};
    for (const auto& c : cases) {
        EXPECT_EQ(cardio::platform::WithTextModeLineEnds(c.text), c.bytes) << c.text;
    }
}

class LoggingTest : public CardioTest {};

TEST_F(LoggingTest, SinkReceivesLowEightBitsOfTheMessageTypeAndFlagsZero) {
    // The upper 24 bits are dropped: 0x103 arrives as 3 and 0xFFFFFF02 as 2, while 0xFF fits and
    // arrives whole.
    const struct {
        uint32_t given;
        uint32_t received;
    } cases[] = {{3, 3}, {0x103, 3}, {0xFF, 0xFF}, {0xFFFFFF02, 2}};
    for (const auto& c : cases) {
        // Cleared for each case, so that the size check below counts this case's line alone.
        support::ClearRecorded();
        CIOSetLogA(RecordingSink, c.given);
        cardio::LogPrintf(nullptr, "line %d\n", 7);
        ASSERT_EQ(Recorded().size(), 1u) << c.given;
        EXPECT_EQ(Recorded()[0].type, c.received) << c.given;
        EXPECT_EQ(Recorded()[0].flags, 0u);
        EXPECT_EQ(Recorded()[0].text, "line 7\n");
    }
}

TEST_F(LoggingTest, NullSinkReinstallsTheDefaultSink) {
    CIOSetLogA(nullptr, 2);
    testing::internal::CaptureStdout();
    cardio::LogPrintf(nullptr, "to %s\n", "stdout");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "to stdout\n");
    // An empty record shows that the default sink took the place of the recording one and was not
    // added beside it.
    EXPECT_TRUE(Recorded().empty());
}

TEST_F(LoggingTest, SessionLinesCarryItsContextAndLinesOfNoSessionCarryZero) {
    CIOSession* session = nullptr;
    ASSERT_EQ(CIOOpenExA(nullptr, nullptr, 3, 2, nullptr, &session, 0x1234), 0);
    Keep(session);
    cardio::LogPrintf(session, "first\n");
    CIOSetLogContext(nullptr, 0x99);  // ignored
    CIOSetLogContext(session, 0xCAFE);
    cardio::LogPrintf(session, "second\n");
    cardio::LogPrintf(nullptr, "library\n");

    ASSERT_EQ(Recorded().size(), 3u);
    EXPECT_EQ(Recorded()[0].context, 0x1234u);
    EXPECT_EQ(Recorded()[1].context, 0xCAFEu);
    // Zero also shows that the 0x99 given with a null session was not stored as the context of the
    // library's own lines.
    EXPECT_EQ(Recorded()[2].context, 0u);
    // A session and the library keep separate last messages, so the later library line leaves the
    // session's text as it was.
    EXPECT_STREQ(CIOGetMessageA(session), "second\n");
    EXPECT_STREQ(CIOGetMessageA(nullptr), "library\n");
}

// 1023 characters and the terminating null make 1024 bytes. The sink's text and the stored last
// message must be cut at the same place.
TEST_F(LoggingTest, TextBeyondTheBufferIsCutAt1023Characters) {
    const std::string longText(2000, 'x');
    cardio::LogPrintf(nullptr, "%s", longText.c_str());
    ASSERT_EQ(Recorded().size(), 1u);
    EXPECT_EQ(Recorded()[0].text, longText.substr(0, 1023));
    EXPECT_EQ(std::string(CIOGetMessageA(nullptr)), longText.substr(0, 1023));
}

// A sink is a bare function without a user pointer, so its count has to be a global. The test sets
// it to zero before use.
int g_throwingSinkCalls = 0;
// Counts before it throws, so a call is seen even though the exception is swallowed by the logger.
int32_t ThrowingSink(uint32_t, const char*, uint32_t, uint32_t) {
    ++g_throwingSinkCalls;
    throw std::runtime_error("sink failed");
}

TEST_F(LoggingTest, ThrowingSinkIsContainedAndRecordedAsTheLastMessage) {
    CIOSetLogA(ThrowingSink, 3);
    g_throwingSinkCalls = 0;
    CIOSession* session = Open(nullptr);
    EXPECT_NO_THROW(cardio::LogPrintf(session, "lost\n"));
    EXPECT_NO_THROW(cardio::LogPrintf(nullptr, "lost too\n"));
    // The count was zeroed before the session was opened, so 2 also means that opening it sent
    // nothing to the sink.
    EXPECT_EQ(g_throwingSinkCalls, 2);
    // The notice takes the place of the lost text, both for the session and for the library
    // without one.
    EXPECT_STREQ(CIOGetMessageA(session), "Unhandled exception in LogPrintf()\n");
    EXPECT_STREQ(CIOGetMessageA(nullptr), "Unhandled exception in LogPrintf()\n");
}

TEST_F(LoggingTest, CardErrorLineHasTheCodeInEightDigitsAndTheSystemText) {
    cardio::LogCardError(nullptr, "E: %08X %s\n", Code(SCARD_E_TIMEOUT));
    // Only the code is spelled out. The text is asked of the system at run time, because its
    // wording differs between platforms.
    EXPECT_EQ(RecordedText(),
              std::string("E: 8010000A ") + support::SystemText(SCARD_E_TIMEOUT) + "\n");
    EXPECT_STREQ(CIOGetMessageA(nullptr), RecordedText().c_str());
}

#if defined(_WIN32)
// The system message table's text keeps its own CR LF, and the format adds its line feed; a
// code the table does not know gets the empty text.
TEST_F(LoggingTest, SystemTextKeepsItsLineEndAndAnUnknownCodeHasNone) {
    constexpr int32_t kInvalidHandle = 6;  // ERROR_INVALID_HANDLE, known to every message table
    cardio::LogCardError(nullptr, "E: %08X %s\n", kInvalidHandle);
    const std::string line = RecordedText();
    EXPECT_EQ(line.rfind("E: 00000006 ", 0), 0u) << line;
    // Longer than the prefix and the line end together, so there is some system text between them,
    // whatever its language.
    EXPECT_GT(line.size(), std::string("E: 00000006 \r\n\n").size()) << line;
    EXPECT_EQ(line.substr(line.size() - 3), "\r\n\n") << line;

    support::ClearRecorded();
    cardio::LogCardError(nullptr, "E: %08X %s\n", 0x2345ABCD);
    EXPECT_EQ(RecordedText(), "E: 2345ABCD \n");
}
#endif

TEST_F(LoggingTest, ThrowCardErrorThrowsTheCodeAsInt) {
    // Caught by hand and not with EXPECT_THROW, because the value matters as well as the type. An
    // exception of another type would leave the test body and fail the test.
    try {
        cardio::ThrowCardError(nullptr, "E: %08X %s\n", Code(SCARD_W_REMOVED_CARD));
        FAIL() << "no exception";
    } catch (int code) {
        EXPECT_EQ(code, Code(SCARD_W_REMOVED_CARD));
    }
    EXPECT_EQ(RecordedText(),
              std::string("E: 80100069 ") + support::SystemText(SCARD_W_REMOVED_CARD) + "\n");
}

TEST_F(LoggingTest, ThrowUnexpectedThrowsLongThatAnIntHandlerDoesNotCatch) {
    bool caughtAsInt = false;
    try {
        // Handlers match by type without arithmetic conversion, so a long passes the int handler
        // even where both have 32 bits. The inner try gives an int handler the first chance to
        // catch it.
        try {
            cardio::ThrowUnexpected(nullptr, "SW %04X\n", 0x6A82);
        } catch (int) {
            caughtAsInt = true;
        }
        // Reached when nothing was thrown and also when the inner handler took the exception; both
        // are failures.
        FAIL() << "no exception";
    } catch (long value) {
        // The argument 0x6A82 appears only in the logged line; the thrown value is the fixed PC/SC
        // code.
        EXPECT_EQ(value, SCARD_E_UNEXPECTED);
    }
    EXPECT_FALSE(caughtAsInt);
    EXPECT_EQ(RecordedText(), "SW 6A82\n");
}

}  // namespace
