#include "scripts/script.hpp"

#include <string>

#include "cardio/cardio.h"
#include "cardio/failures.hpp"
#include "command/command.hpp"
#include "command/reader_context.hpp"
#include "harness/harness.hpp"
#include "output/output.hpp"
#include "output/read_record.hpp"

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

// The record's content up to its first zero byte, as it is; "-" for an empty record;
// std::out_of_range for a record of one byte.
std::string RecordText(const ByteString& record) {
    if (record.empty()) {
        return "-";
    }
    const ByteString content = record.Sub(kRecordHeaderLength);
    std::string text;
    for (size_t i = 0; i < content.size() && content[i] != 0; ++i) {
        text += static_cast<char>(content[i]);
    }
    return text;
}

// The text as the result line shows it: each control byte as "?".
std::string ShownText(const std::string& text) {
    std::string shown;
    for (const char c : text) {
        shown += Shown(static_cast<uint8_t>(c));
    }
    return shown;
}

// Unless the run writes the read's lines in another way (its record with --json), the script
// writes them as it goes.
bool Say(const ScriptSettings& settings, const std::string& text) {
    return !settings.resultLines || WriteStandardOutput(text);
}

// A phase that failed: its outcome, what failed (with the reader's name), and its diagnosis,
// whose first line is the record's message.
void Diagnose(const ScriptSettings& settings, ReadOutcome outcome, const std::string& failure,
              const std::string& diagnosis) {
    CurrentRead.outcome = outcome;
    CurrentRead.message = diagnosis.substr(0, diagnosis.find('\n'));
    const char* reader = ReaderContext.current != nullptr ? ReaderContext.current->name : "";
    NoteFailure(failure + " \"" + reader + "\"");
    Say(settings, diagnosis);
}

}  // namespace

void Script(const ScriptSettings& settings) {
    const CallSite site;
    ByteString chipSerial;

    if (!settings.log) {
        SetMessageSink(EmptySink, kSilencedLevel);
    }

    try {
        ConnectCard(CIO_PROTOCOL_ANY, CIO_SHARE_SHARED, nullptr, nullptr);
    } catch (...) {
        Diagnose(settings, ReadOutcome::kCannotOpenReader, "cannot open reader",
                 "Error! Can not open reader!\n");
        throw;
    }

    try {
        BeginCardTransaction();
        SendCommand(site, "00 a4 00 0c", "3F00", "SELECT MF", SW_OK);
        SendCommand(site, "00 a4 04 0c", "5379735F70726F66696C65", "SELECT DF", SW_OK);
        SendCommandNoData(site, "80 FE 0600", "VERIFY: Read OTP", SW_OK);
        chipSerial = LastAnswer().Sub(0, kChipSerialLength);
        CurrentRead.chipSerial = HexDigits(chipSerial);
    } catch (...) {
        Diagnose(settings, ReadOutcome::kWrongCard, "cannot read the chip of the card in reader",
                 "Error! Wrong card inserted!\n");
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
        const std::string text = RecordText(record08);
        result = "\nSerial Number: " + HexDigits(cardSerial) + "\nNUVAR: " + ShownText(text) + "." +
                 HexDigits(chipSerial) + "\n";
        CurrentRead.serialNumber = HexDigits(cardSerial);
        CurrentRead.text = text;
    } catch (...) {
        Diagnose(settings, ReadOutcome::kNoSerialNumber,
                 "cannot read the serial number of the card in reader",
                 "Warning! No Serial Number info!\nMCU SN:" + HexDigits(chipSerial) + "\n");
        throw;
    }
    // The numbers were read; a result that does not reach standard output in full is a failed
    // run all the same.
    if (!Say(settings, result)) {
        NoteFailure("cannot write to standard output");
        throw failure::kFailed;
    }

    EndCardTransaction();
    CurrentRead.outcome = ReadOutcome::kRead;
}
