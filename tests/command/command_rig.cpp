// Runs the command layer against the real PC/SC stack of tools/pcsc-rig: a T=0 card in
// "Virtual PCD 00 00" and a T=1 card in "Virtual PCD 00 01" (rig_t0.conf, rig_t1.conf).
// Exits 0 when every check held, 1 otherwise, naming each failed check on stderr.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cardio/cardio.h"
#include "command/command.hpp"
#include "command/reader_context.hpp"
#include "output/output.hpp"
#include "tests/support/message_recording.hpp"

namespace {

// Counted by Check and turned into the exit status at the end of main.
int failures = 0;
// What PrintMessage sent, the library's lines left out.
std::vector<std::string> Messages() {
    return support::TextsOfType(kHarnessMessage);
}

// Carries on after a failed check, so one run can name several failures; only an exception ends
// the run early.
void Check(bool condition, const std::string& what) {
    if (!condition) {
        std::fprintf(stderr, "FAILED: %s\n", what.c_str());
        ++failures;
    }
}

// Compares whole messages, not parts of them: a missing or extra line end makes it false.
bool Contains(const std::string& text) {
    for (const std::string& message : Messages()) {
        if (message == text) {
            return true;
        }
    }
    return false;
}

ByteString Bytes(const char* hex) {
    return HexToBytes(hex);
}

// Connects to the card in `reader`, checks the protocol message and the ATR.
void Connect(const char* reader, const char* protocolMessage, const char* atrHex) {
    // Drops the messages of the previous connection, because the check below compares the whole
    // list with a single expected message.
    support::ClearRecorded();
    std::strcpy(ReaderContext.slots[0].name, reader);
    ReaderContext.current = &ReaderContext.slots[0];
    uint8_t atr[64] = {};
    // Goes in as the buffer's capacity and comes back as the ATR's length. An ATR has at most 33
    // bytes, so 64 leaves room for a full one.
    uint32_t atrLength = sizeof atr;
    ConnectCard(3, 2, atr, &atrLength);
    const std::string where = std::string(reader) + ": ";
    Check(ReaderContext.slots[0].session != nullptr, where + "a session");
    Check(Messages() == std::vector<std::string>{protocolMessage},
          where + "one message, '" + protocolMessage + "' (and no ATR complaint)");
    Check(ByteString(atr, atrLength) == Bytes(atrHex), where + "the card's ATR");
}

// The slot is emptied along with the close, so that it does not keep a pointer to a closed
// session.
void Close() {
    CIOClose(ReaderContext.slots[0].session);
    ReaderContext.slots[0].session = nullptr;
}

void RunT0() {
    Connect("Virtual PCD 00 00", "Card connected with T=0\n", "3B 02 14 50");
    BeginCardTransaction();
    SendCommand({}, "00 a4 00 0c", "3F00", "SELECT MF", SW_OK);
    Check(LastApdu.sw1 == 0x90 && LastApdu.sw2 == 0x00 && LastAnswer().empty(),
          "T=0: SELECT MF answered 9000 without data");
    // The record is 7 bytes long, which is why la must be 7. Under T=0 the card's data is fetched
    // with a separate GET RESPONSE, and LastAnswer must show that data as if it had come with the
    // command itself.
    SendCommandNoData({}, "00 B2 0700", "READ RECORD 07", SW_OK);
    Check(LastAnswer() == Bytes("01 05 12 34 56 78 9A") && LastApdu.la == 7,
          "T=0: READ RECORD 07 answered through GET RESPONSE");
    Check(Contains("READ RECORD 07; SW=OK?"), "T=0: the command was traced");
    EndCardTransaction();
    Close();
}

void RunT1() {
    Connect("Virtual PCD 00 01", "Card connected with T=1\n", "3B 80 80 01 01");
    SendCommand({}, "00 a4 04 0c", "5379735F70726F66696C65", "SELECT DF", SW_OK);
    // The name is given as 22 hex digits, so 11 bytes are sent and lc must be 11.
    Check(LastApdu.lc == 11 && LastApdu.sw1 == 0x90, "T=1: SELECT DF answered 9000");
    SendCommandNoData({}, "00 B2 0800", "READ RECORD 08", SW_OK);
    Check(LastAnswer() == Bytes("02 03 41 42 43"), "T=1: READ RECORD 08 answer");
    // Leaves only the messages of the failing command below, so the last one cannot stem from an
    // earlier step.
    support::ClearRecorded();
    int raised = 0;
    try {
        SendCommand({}, "00 a4 00 0c", "5203", "SELECT VRF", SW_OK);
    } catch (int value) {
        // The status word is raised as one int, SW1 in the high byte: 6A and 82 give 0x6A82. If
        // nothing is raised, the 0 set above fails the check.
        raised = value;
    }
    Check(raised == 0x6A82, "T=1: 6A82 raised as the status word");
    // The test for empty must come first, since back() on an empty vector is undefined.
    Check(!Messages().empty() && Messages().back() == "Invalid status\n", "T=1: 'Invalid status'");
    Check(LastApdu.sw1 == 0x6A && LastApdu.sw2 == 0x82, "T=1: LastApdu holds the failure");
    Close();
}

}  // namespace

int main() {
    support::RecordMessages();
    try {
        RunT0();
        RunT1();
    } catch (int value) {
        std::fprintf(stderr, "FAILED: raised int %d (0x%08X)\n", value,
                     static_cast<unsigned>(value));
        return 1;
    } catch (long value) {
        std::fprintf(stderr, "FAILED: raised long %ld\n", value);
        return 1;
    }
    if (failures == 0) {
        std::printf("command layer on the real PC/SC stack: all checks passed\n");
    }
    return failures == 0 ? 0 : 1;
}
