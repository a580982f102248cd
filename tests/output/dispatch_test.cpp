// Message dispatch: what PrintMessage hands to the registered sink, and what the registration
// tells the card I/O library, seen through the library's own logging.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "cardio/cardio.h"
#include "output/output.hpp"
#include "output/sink.hpp"
#include "tests/fakepcsc/fake_pcsc.hpp"
#include "tests/support/child.hpp"
#include "tests/support/recording_sink.hpp"
#include "tests/support/scratch.hpp"

namespace {

using support::Recorded;
using support::RecordingSink;

// "Необработанная ошибка (лог-файл)\n"
const std::string kUnhandled =
    "\xcd\xe5\xee\xe1\xf0\xe0\xe1\xee\xf2\xe0\xed\xed\xe0\xff \xee\xf8\xe8\xe1\xea\xe0 "
    "(\xeb\xee\xe3-\xf4\xe0\xe9\xeb)\n";

// Makes the library log one error line of its own (no session, context 0).
void LibraryLogsOneLine() {
    fake::Inject("SCardEstablishContext", SCARD_E_NO_SERVICE);
    CIOSession* session = nullptr;
    // Only the logged line matters: an int exception is swallowed and a returned error code is
    // ignored.
    try {
        CIOOpenA("Reader", nullptr, SCARD_PROTOCOL_T0, SCARD_SHARE_SHARED, nullptr, &session);
    } catch (int) {
    }
}

class Dispatch : public FakePcscTest {
  protected:
    void SetUp() override {
        FakePcscTest::SetUp();
        support::ClearRecorded();
        // Level 1 makes 2 the default type and 3 the library's type. Tests that do not register a
        // sink again count on both.
        SetMessageSink(RecordingSink, 1);
    }
};

// Type 255 stands for the default type and arrives as 2, while 7 and an explicit 2 are kept. The
// flags 3, 0 and 0x30 arrive as given.
TEST_F(Dispatch, DefaultTypeReplacedOtherTypesKept) {
    PrintMessage(255, 3, "Invalid status\n");
    PrintMessage(255, 0, "%d. Found reader: %s.\n", 1, "R");
    PrintMessage(7, 0, "seven");
    PrintMessage(2, 0x30, "two");
    ASSERT_EQ(Recorded().size(), 4u);
    EXPECT_EQ(Recorded()[0].context, 0u);
    EXPECT_EQ(Recorded()[0].text, "Invalid status\n");
    EXPECT_EQ(Recorded()[0].type, 2u);
    EXPECT_EQ(Recorded()[0].flags, 3u);
    EXPECT_EQ(Recorded()[1].text, "1. Found reader: R.\n");
    EXPECT_EQ(Recorded()[1].type, 2u);
    EXPECT_EQ(Recorded()[1].flags, 0u);
    EXPECT_EQ(Recorded()[2].type, 7u);
    EXPECT_EQ(Recorded()[3].type, 2u);
    EXPECT_EQ(Recorded()[3].flags, 0x30u);
}

int sinkCalls = 0;

// A wrong second call would return normally, so it would show up in sinkCalls and not as an
// exception.
int32_t ThrowIntOnce(uint32_t, const char*, uint32_t, uint32_t) {
    if (++sinkCalls == 1) {
        throw 0x6a82;
    }
    return 0;
}

// An int reaches the caller of PrintMessage with its value intact, and no error text is sent in
// its place.
TEST_F(Dispatch, IntFromSinkPassesThroughWithoutSecondCall) {
    sinkCalls = 0;
    SetMessageSink(ThrowIntOnce, 1);
    try {
        PrintMessage(255, 0, "x");
        ADD_FAILURE() << "no exception";
    } catch (int value) {
        EXPECT_EQ(value, 0x6a82);
    }
    EXPECT_EQ(sinkCalls, 1);
}

// A sink is a plain function pointer and cannot capture, so the exception is chosen through this
// variable. Set it, and reset sinkCalls to 0, before the first message.
void (*throwFirst)() = nullptr;

int32_t ThrowOnceThenRecord(uint32_t context, const char* text, uint32_t type, uint32_t flags) {
    if (++sinkCalls == 1) {
        throwFirst();
    }
    return RecordingSink(context, text, type, flags);
}

// Sink call 1 throws, call 2 records the fixed text and call 3 records "second". The lost "first
// 1" is replaced under its own type 9, but with flags 3 instead of its 0.
TEST_F(Dispatch, OtherExceptionBecomesFixedErrorText) {
    void (*throwers[])() = {
        [] { throw std::runtime_error("file"); },
        [] { throw 2L; },  // what FallbackSink throws
        [] { throw std::bad_alloc(); },
    };
    for (auto thrower : throwers) {
        sinkCalls = 0;
        support::ClearRecorded();
        throwFirst = thrower;
        SetMessageSink(ThrowOnceThenRecord, 1);
        EXPECT_NO_THROW(PrintMessage(9, 0, "first %d", 1));
        EXPECT_NO_THROW(PrintMessage(255, 0, "second"));  // sink works again
        ASSERT_EQ(Recorded().size(), 2u);
        EXPECT_EQ(Recorded()[0].context, 0u);
        EXPECT_EQ(Recorded()[0].text, kUnhandled);
        EXPECT_EQ(Recorded()[0].type, 9u);
        EXPECT_EQ(Recorded()[0].flags, 3u);
        EXPECT_EQ(Recorded()[1].text, "second");
    }
}

int32_t AlwaysThrowLong(uint32_t, const char*, uint32_t, uint32_t) {
    ++sinkCalls;
    throw 2L;
}

// Call 1 throws for the message and call 2 for the fixed error text. The second exception reaches
// the caller, and no third call is made.
TEST_F(Dispatch, FailureOfTheSecondCallLeavesPrintMessage) {
    sinkCalls = 0;
    SetMessageSink(AlwaysThrowLong, 1);
    EXPECT_THROW(PrintMessage(255, 0, "x"), long);
    EXPECT_EQ(sinkCalls, 2);
}

// The first text has 1 + 65542 + 2 = 65545 characters, exactly 10 + 65535, and stays whole. The
// second needs 65546, so its final "!" is dropped.
TEST_F(Dispatch, BufferHoldsFormatLengthPlus65535Characters) {
    // Both formats are 10 characters long; the second asks for one character too many.
    PrintMessage(255, 0, "<%65542s>!", "R");
    PrintMessage(255, 0, "<%65543s>!", "R");
    ASSERT_EQ(Recorded().size(), 2u);
    EXPECT_EQ(Recorded()[0].text.size(), 65545u);
    EXPECT_EQ(Recorded()[0].text.substr(65542), "R>!");
    EXPECT_EQ(Recorded()[1].text.size(), 65545u);  // cut at the end of the buffer
    EXPECT_EQ(Recorded()[1].text.substr(65542), " R>");
}

// The default type is level + 1 and the library's type level + 2, modulo 256: level 254 gives 255
// and 0, level 255 gives 0 and 1.
struct Level {
    uint8_t level;
    uint32_t defaultType;
    uint32_t libraryType;
};

TEST_F(Dispatch, LevelSetsDefaultTypeAndLibraryTypeInEightBits) {
    const Level levels[] = {{1, 2, 3}, {3, 4, 5}, {254, 255, 0}, {255, 0, 1}};
    for (const Level& l : levels) {
        support::ClearRecorded();
        SetMessageSink(RecordingSink, l.level);
        PrintMessage(255, 0, "harness");
        LibraryLogsOneLine();
        ASSERT_EQ(Recorded().size(), 2u) << int(l.level);
        EXPECT_EQ(Recorded()[0].type, l.defaultType) << int(l.level);
        EXPECT_EQ(Recorded()[1].type, l.libraryType) << int(l.level);
        EXPECT_EQ(Recorded()[1].context, 0u);
        EXPECT_EQ(Recorded()[1].flags, 0u);
        EXPECT_NE(Recorded()[1].text.find("SCardEstablishContext"), std::string::npos);
        EXPECT_TRUE(traceAllCommands);
    }
}

// The sink's files are a run's: the null registration runs in a child in its own directory.
TEST_F(Dispatch, NullSinkRegistersOutputSinkForBoth) {
    support::ScratchDirectory dir;
    std::string base = ProgramBaseName();
    // The child works in dir, so its relative names and the parent's dir.File names mean the same
    // files. Exit code 10 says that the library's line alone did not create both.
    support::ChildRun run = support::RunDetached(dir.path(), "C", dir.File("stdout"), [&]() {
        SetMessageSink(nullptr, 1);
        LibraryLogsOneLine();  // OutputSink's first call creates the files
        if (!support::ReadFile(base + ".rep.txt") || !support::ReadFile(base + ".plan.txt")) {
            return 10;
        }
        PrintMessage(255, 3, "from dispatch\n");
        return 0;
    });
    ASSERT_EQ(run.exitCode, 0);
    // At level 1 the library's line has type 3, which creates the files but is written to neither.
    EXPECT_EQ(support::ReadFile(dir.File(base + ".rep.txt")), "from dispatch\n");
    EXPECT_EQ(support::ReadFile(dir.File(base + ".plan.txt")), "");
    EXPECT_EQ(support::ReadFile(dir.File("stdout")), "");
}

TEST_F(Dispatch, LoggingMaskBitsSwitchTraceAndLibraryDumps) {
    // Bit 0 controls the command trace and bit 1 the library's dumps. 0xfc sets only the six other
    // bits and must switch on neither.
    const uint8_t masks[] = {0, 1, 2, 3, 0xfc, 0xff};
    for (uint8_t mask : masks) {
        fake::Reset();
        fake::AddReader("Reader", fake::Card{});
        fake::Expect("Reader", "00 A4 00 0C 02 3F 00", "90 00");
        SetLoggingMask(mask);
        EXPECT_EQ(traceAllCommands, (mask & 1) != 0) << int(mask);

        CIOSession* session = nullptr;
        ASSERT_EQ(
            CIOOpenA("Reader", nullptr, SCARD_PROTOCOL_T0, SCARD_SHARE_SHARED, nullptr, &session),
            0);
        // Anything logged while opening is dropped here, so that only the lines of CIOCmd are
        // judged.
        support::ClearRecorded();
        const uint8_t header[] = {0x00, 0xa4, 0x00, 0x0c};
        const uint8_t data[] = {0x3f, 0x00};
        ASSERT_EQ(CIOCmd(session, header, 2, data, 0, 0), 0);
        EXPECT_EQ(!Recorded().empty(), (mask & 2) != 0) << int(mask);
        if (!Recorded().empty()) {
            EXPECT_EQ(Recorded()[0].text, "-> ");
            EXPECT_EQ(Recorded()[0].type, 3u);
        }
        CIOClose(session);
    }
}

}  // namespace
