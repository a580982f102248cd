// A null pointer in place of any pointer argument of any of the twenty functions, on a session
// connected to a card and on a session for listing only: each call, in a child process of its
// own, returns what cardio.h says and ends in no signal. CIOAllowLogging takes no pointer.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <tuple>

#include "tests/cardio/test_util.hpp"
#include "tests/support/child.hpp"

namespace {

using namespace cardio_test;

constexpr char kReader[] = "Reader A";
constexpr uint8_t kReadBinary[] = {0x00, 0xB0, 0x00, 0x00};
// Room for the longest ATR that ISO/IEC 7816-3 allows.
constexpr uint32_t kAtrCapacity = 33;

// The overloads turn each outcome into text, so that one table and one child-process channel serve
// functions of different return types. Signed values are written in decimal and unsigned ones in
// hex, which keeps a refusal of -1 apart from 0xFFFFFFFF.
std::string Result(int32_t value) {
    return std::to_string(value);
}
std::string Result(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}
// An address differs from run to run, so the text tells only whether there is one.
std::string Result(const void* pointer) {
    return pointer != nullptr ? "a pointer" : "null";
}

// What `action` writes to standard output.
template <typename Action>
std::string StandardOutputOf(Action action) {
    // Text still buffered from before would otherwise be flushed into the memory file and counted
    // as output of the action.
    std::fflush(stdout);
    // This duplicate keeps the real standard output open while descriptor 1 points to the memory
    // file; it is put back below.
    const int saved = dup(STDOUT_FILENO);
    const int file = memfd_create("stdout", MFD_CLOEXEC);
    dup2(file, STDOUT_FILENO);
    action();
    // The second flush must come before descriptor 1 is restored, or the action's buffered text
    // would go to the real output and be missing from the result.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text(4096, '\0');
    // The writes left the file offset at the end, so the read names offset 0 itself. At most 4096
    // bytes are taken, and a failed read gives the empty text.
    const ssize_t length = pread(file, text.data(), text.size(), 0);
    close(file);
    text.resize(length > 0 ? static_cast<size_t>(length) : 0);
    return text;
}

// The call is a plain function pointer, so the lambdas in the table can capture nothing and get
// the session as their argument. Cases that leave that argument unnamed expect the same result for
// both kinds of session.
struct NullCase {
    const char* name;
    std::string (*call)(CIOSession* session);
    const char* connected;  // the documented result on a connected session
    const char* listing;    // and on a listing session
};

// GoogleTest finds this overload by the argument's type and prints the case name in place of the
// raw bytes of the struct.
void PrintTo(const NullCase& nullCase, std::ostream* out) {
    *out << nullCase.name;
}

// The ATR buffer and length of a call that is not about them.
struct Atr {
    // The length goes in as the capacity of the buffer, so it starts at 33 and not at zero.
    uint8_t bytes[kAtrCapacity] = {};
    uint32_t length = kAtrCapacity;
};

// Each row names the function and the argument that is null, then gives the call and its two
// expected results. Where a row differs between the columns, the connected session does the work
// and returns 0, while the listing session has no card or reader for it and returns -1.
const NullCase kCases[] = {
    {"OpenExReaderName",
     [](CIOSession*) {
         Atr atr;
         CIOSession* opened = nullptr;
         // A null reader name is no error: it opens a session for listing, which is why the handle
         // is received and closed here.
         const int32_t result = CIOOpenExA(nullptr, atr.bytes, 3, 2, &atr.length, &opened, 0);
         CIOClose(opened);
         return Result(result);
     },
     "0", "0"},
    {"OpenExAtr",
     [](CIOSession*) {
         Atr atr;
         // The place for the handle is null here too, so the case gets no session back and has
         // nothing to close.
         return Result(CIOOpenExA(kReader, nullptr, 3, 2, &atr.length, nullptr, 0));
     },
     "0", "0"},
    {"OpenExAtrLength",
     [](CIOSession*) {
         Atr atr;
         return Result(CIOOpenExA(kReader, atr.bytes, 3, 2, nullptr, nullptr, 0));
     },
     "0", "0"},
    {"OpenExSession",
     [](CIOSession*) {
         Atr atr;
         return Result(CIOOpenExA(kReader, atr.bytes, 3, 2, &atr.length, nullptr, 0));
     },
     "0", "0"},
    {"OpenReaderName",
     [](CIOSession*) {
         CIOSession* opened = nullptr;
         const int32_t result = CIOOpenA(nullptr, nullptr, 3, 2, nullptr, &opened);
         CIOClose(opened);
         return Result(result);
     },
     "0", "0"},
    {"OpenAtr",
     [](CIOSession*) {
         Atr atr;
         return Result(CIOOpenA(kReader, nullptr, 3, 2, &atr.length, nullptr));
     },
     "0", "0"},
    {"OpenAtrLength",
     [](CIOSession*) {
         Atr atr;
         return Result(CIOOpenA(kReader, atr.bytes, 3, 2, nullptr, nullptr));
     },
     "0", "0"},
    {"OpenSession",
     [](CIOSession*) { return Result(CIOOpenA(kReader, nullptr, 3, 2, nullptr, nullptr)); }, "0",
     "0"},
    {"CloseSession", [](CIOSession*) { return Result(CIOClose(nullptr)); }, "-1", "-1"},
    {"ResetSession",
     [](CIOSession*) {
         Atr atr;
         return Result(CIOReset(nullptr, atr.bytes, &atr.length, CIO_RESET_CARD));
     },
     "-1", "-1"},
    {"ResetAtr",
     [](CIOSession* session) {
         Atr atr;
         // The reset itself goes ahead on a connected session; without a buffer the ATR is just
         // not handed over.
         return Result(CIOReset(session, nullptr, &atr.length, CIO_RESET_CARD));
     },
     "0", "-1"},
    {"ResetAtrLength",
     [](CIOSession* session) {
         Atr atr;
         return Result(CIOReset(session, atr.bytes, nullptr, CIO_RESET_CARD));
     },
     "0", "-1"},
    {"EnumReadersSession", [](CIOSession*) { return Result(CIOEnumReadersA(nullptr, 1)); }, "null",
     "null"},
    {"IsCardStateSession",
     [](CIOSession*) {
         uint32_t state = 0;
         return Result(CIOIsCardStateA(nullptr, kReader, 0, &state));
     },
     "-1", "-1"},
    // No name: the session's reader, which a listing session has not.
    {"IsCardStateReaderName",
     [](CIOSession* session) {
         uint32_t state = 0;
         return Result(CIOIsCardStateA(session, nullptr, 0, &state));
     },
     "0", "-1"},
    {"IsCardStateEventState",
     [](CIOSession* session) { return Result(CIOIsCardStateA(session, kReader, 0, nullptr)); },
     "-1", "-1"},
    {"GetAttribSession",
     [](CIOSession*) {
         Atr atr;
         return Result(CIOGetAttrib(nullptr, CIO_ATTR_ATR_STRING, atr.bytes, &atr.length));
     },
     "-1", "-1"},
    {"GetAttribBuffer",
     [](CIOSession* session) {
         Atr atr;
         return Result(CIOGetAttrib(session, CIO_ATTR_ATR_STRING, nullptr, &atr.length));
     },
     "-1", "-1"},
    {"GetAttribLength",
     [](CIOSession* session) {
         Atr atr;
         return Result(CIOGetAttrib(session, CIO_ATTR_ATR_STRING, atr.bytes, nullptr));
     },
     "-1", "-1"},
    {"GetCurrentProtocolSession",
     [](CIOSession*) { return Result(CIOGetCurrentProtocol(nullptr)); }, "0x00000000",
     "0x00000000"},
    {"BeginTransactionSession", [](CIOSession*) { return Result(CIOBeginTransaction(nullptr)); },
     "-1", "-1"},
    {"EndTransactionSession", [](CIOSession*) { return Result(CIOEndTransaction(nullptr)); }, "-1",
     "-1"},
    {"CmdSession",
     [](CIOSession*) { return Result(CIOCmd(nullptr, kReadBinary, 0, nullptr, 0, 0)); }, "-1",
     "-1"},
    {"CmdHeader",
     [](CIOSession* session) { return Result(CIOCmd(session, nullptr, 0, nullptr, 0, 0)); }, "-1",
     "-1"},
    {"CmdDataWithLc",
     [](CIOSession* session) { return Result(CIOCmd(session, kReadBinary, 2, nullptr, 0, 0)); },
     "-1", "-1"},
    // Without data the null pointer is what the caller must give: the card answers.
    {"CmdDataWithoutLc",
     [](CIOSession* session) { return Result(CIOCmd(session, kReadBinary, 0, nullptr, 0, 0)); },
     "0", "-1"},
    {"RawCmdSession",
     [](CIOSession*) { return Result(CIORawCmd(nullptr, kReadBinary, sizeof kReadBinary)); }, "-1",
     "-1"},
    {"RawCmdCommand", [](CIOSession* session) { return Result(CIORawCmd(session, nullptr, 4)); },
     "-1", "-1"},
    {"GetAnswerSession", [](CIOSession*) { return Result(CIOGetAnswer(nullptr)); }, "null", "null"},
    {"GetAnswerSizeSession", [](CIOSession*) { return Result(CIOGetAnswerSize(nullptr)); },
     "0xFFFFFFFF", "0xFFFFFFFF"},
    {"GetStatusWordSession",
     [](CIOSession*) { return Result(uint32_t{CIOGetStatusWord(nullptr)}); }, "0x0000FFFF",
     "0x0000FFFF"},
    {"AutomateT0Session",
     [](CIOSession* session) {
         // The outcome is read from the live session: its flag must still be 1, so the 0 meant for
         // no session has not landed there.
         CIOAutomateT0(nullptr, 0);
         return Result(static_cast<uint32_t>(session->automateT0));
     },
     "0x00000001", "0x00000001"},
    // The default sink: a line the library logs then goes to standard output.
    {"SetLogSink",
     [](CIOSession* session) {
         // The sink is changed in the child process only, so the recording sink of the parent
         // stays in place for later tests.
         CIOSetLogA(nullptr, 3);
         return StandardOutputOf([&] {
             uint32_t state = 0;
             CIOIsCardStateA(session, "No such reader", 0, &state);
         });
     },
     "\xCE\xF8\xE8\xE1\xEA\xE0 SCardGetStatusChange: 80100009 Unknown reader specified.\n",
     "\xCE\xF8\xE8\xE1\xEA\xE0 SCardGetStatusChange: 80100009 Unknown reader specified.\n"},
    {"SetLogContextSession",
     [](CIOSession* session) {
         // The session was opened with context 0, and reading 0 back shows that the 7 did not
         // reach it.
         CIOSetLogContext(nullptr, 7);
         return Result(session->logContext);
     },
     "0x00000000", "0x00000000"},
    {"GetMessageSession", [](CIOSession*) { return Result(CIOGetMessageA(nullptr)); }, "a pointer",
     "a pointer"},
};

enum class Kind { Connected, Listing };

using NullParam = std::tuple<NullCase, Kind>;

void PrintTo(Kind kind, std::ostream* out) {
    *out << (kind == Kind::Connected ? "Connected" : "Listing");
}

// GoogleTest wants unique names of letters and digits, and each case runs twice, so the kind is
// appended: CloseSession becomes CloseSessionConnected and CloseSessionListing.
std::string NullCaseName(const testing::TestParamInfo<NullParam>& info) {
    const auto& [nullCase, kind] = info.param;
    return std::string(nullCase.name) + (kind == Kind::Connected ? "Connected" : "Listing");
}

class NullPointerTest : public CardioTest, public testing::WithParamInterface<NullParam> {};

TEST_P(NullPointerTest, GivesTheDocumentedResultAndNoSignal) {
    const NullCase& nullCase = std::get<0>(GetParam());
    const Kind kind = std::get<1>(GetParam());
    fake::Card card;
    // The card answers 90 00 to whatever it is sent, so the command without data succeeds with 0
    // when the library really sends it.
    card.anyCommandAnswers = {fake::Hex("90 00")};
    fake::AddReader(kReader, card);
    CIOSession* session = Open(kind == Kind::Connected ? kReader : nullptr);
    // Some cases read fields of the session directly, so a null one must stop the test before the
    // child is started.
    ASSERT_NE(session, nullptr);
    // A crash ends the child alone and shows up as a result that differs from the expected text,
    // so the remaining cases still run.
    const std::string result = support::RunInChild("", [&] { return nullCase.call(session); });
    EXPECT_EQ(result, kind == Kind::Connected ? nullCase.connected : nullCase.listing);
}

INSTANTIATE_TEST_SUITE_P(Cardio, NullPointerTest,
                         testing::Combine(testing::ValuesIn(kCases),
                                          testing::Values(Kind::Connected, Kind::Listing)),
                         NullCaseName);

}  // namespace
