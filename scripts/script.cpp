#include "scripts/script.hpp"

#include <string>

#include "cardio/cardio.h"
#include "cardio/failures.hpp"
#include "command/command.hpp"
#include "harness/command_line.hpp"
#include "output/output.hpp"

namespace {

// The length of the chip serial and of the card serial the result lines are made for.
constexpr size_t kChipSerialLength = 7;
constexpr size_t kCardSerialLength = 5;
// Records 07 and 08 begin with two bytes that are not part of their content.
constexpr size_t kRecordHeaderLength = 2;

// Bytes a terminal acts on instead of showing: the C0 controls and DEL.
constexpr uint8_t kFirstPrintable = 0x20;
constexpr uint8_t kDelete = 0x7F;
constexpr char kShownForControl = '?';

// A card's text must not move the cursor, start an escape sequence or begin a line of its own
// on the user's terminal, so each control byte shows as one mark.
char Shown(uint8_t byte) {
    return byte < kFirstPrintable || byte == kDelete ? kShownForControl : static_cast<char>(byte);
}

// The record's content up to its first zero byte, each control byte shown as "?";
// std::out_of_range for a record of one byte.
std::string RecordText(const ByteString& record) {
    if (record.empty()) {
        return "-";
    }
    const ByteString content = record.Sub(kRecordHeaderLength);
    std::string text;
    for (size_t i = 0; i < content.size() && content[i] != 0; ++i) {
        text += Shown(content[i]);
    }
    return text;
}

}  // namespace

void Script() {
    const CallSite site;
    ByteString chipSerial;

    if (!HasOption(option::kLog)) {
        SetMessageSink(EmptySink, kSilencedLevel);
    }

    try {
        ConnectCard(CIO_PROTOCOL_ANY, CIO_SHARE_SHARED, nullptr, nullptr);
    } catch (...) {
        WriteStandardOutput("Error! Can not open reader!\n");
        throw;
    }

    try {
        BeginCardTransaction();
        SendCommand(site, "00 a4 00 0c", "3F00", "SELECT MF", SW_OK);
        SendCommand(site, "00 a4 04 0c", "5379735F70726F66696C65", "SELECT DF", SW_OK);
        SendCommandNoData(site, "80 FE 0600", "VERIFY: Read OTP", SW_OK);
        chipSerial = LastAnswer().Sub(0, kChipSerialLength);
    } catch (...) {
        WriteStandardOutput("Error! Wrong card inserted!\n");
        throw;
    }

    std::string result;
    try {
        SendCommand(site, "00 a4 00 0c", "5203", "SELECT VRF", SW_OK);
        SendCommandNoData(site, "00 B2 0800", "READ RECORD 08", SW_OK);
        const ByteString record08 = LastAnswer();
        SendCommandNoData(site, "00 B2 0700", "READ RECORD 07", SW_OK);
        // Only the bytes that are there: a short answer shows fewer digits, not made-up ones.
        const ByteString cardSerial = LastAnswer().Sub(kRecordHeaderLength, kCardSerialLength);
        result = "\nSerial Number: " + HexDigits(cardSerial) + "\nNUVAR: " + RecordText(record08) +
                 "." + HexDigits(chipSerial) + "\n";
    } catch (...) {
        WriteStandardOutput("Warning! No Serial Number info!\nMCU SN:" + HexDigits(chipSerial) +
                            "\n");
        throw;
    }
    // The numbers were read; a result that does not reach standard output in full is a failed
    // run all the same.
    if (!WriteStandardOutput(result)) {
        throw failure::kFailed;
    }

    EndCardTransaction();
}
