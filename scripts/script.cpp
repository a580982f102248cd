#include "scripts/script.hpp"

#include <string>

#include "cardio/cardio.h"
#include "cardio/failures.hpp"
#include "command/command.hpp"
#include "command/reader_context.hpp"
#include "harness/harness.hpp"
#include "output/current_read.hpp"
#include "output/output.hpp"

namespace {

// The length of the chip serial and of the card serial the result lines are made for.
constexpr size_t kChipSerialLength = 7;
constexpr size_t kCardSerialLength = 5;
// Records 07 and 08 begin with two bytes that are not part of their content.
constexpr size_t kRecordHeaderLength = 2;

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

// The read's lines as far as it has come, written as the script goes, unless its JSON line takes
// their place.
bool Say(const ScriptSettings& settings) {
    if (!settings.resultLines || WriteResultLines(CurrentRead)) {
        return true;
    }
    CurrentRead.outputLost = true;
    return false;
}

// A phase that failed: its outcome, what failed (with the reader's name), and its diagnosis,
// whose first line is the read's message.
void Diagnose(const ScriptSettings& settings, ReadOutcome outcome, const std::string& failure) {
    CurrentRead.outcome = outcome;
    const std::string diagnosis = ResultLines(CurrentRead);
    CurrentRead.message = diagnosis.substr(0, diagnosis.find('\n'));
    const char* reader = ReaderContext.current != nullptr ? ReaderContext.current->name : "";
    NoteFailure(failure + " \"" + reader + "\"");
    Say(settings);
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
        Diagnose(settings, ReadOutcome::kCannotOpenReader, "cannot open reader");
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
        Diagnose(settings, ReadOutcome::kWrongCard, "cannot read the chip of the card in reader");
        throw;
    }

    try {
        SendCommand(site, "00 a4 00 0c", "5203", "SELECT VRF", SW_OK);
        SendCommandNoData(site, "00 B2 0800", "READ RECORD 08", SW_OK);
        const ByteString record08 = LastAnswer();
        SendCommandNoData(site, "00 B2 0700", "READ RECORD 07", SW_OK);
        // Only the bytes that are there: a short answer shows fewer digits, not made-up ones.
        const ByteString cardSerial = LastAnswer().Sub(kRecordHeaderLength, kCardSerialLength);
        const std::string text = RecordText(record08);
        CurrentRead.serialNumber = HexDigits(cardSerial);
        CurrentRead.text = text;
    } catch (...) {
        Diagnose(settings, ReadOutcome::kNoSerialNumber,
                 "cannot read the serial number of the card in reader");
        throw;
    }
    // The numbers were read; a result that does not reach standard output in full is a failed
    // run all the same.
    if (!Say(settings)) {
        NoteFailure(kOutputLost);
        throw failure::kFailed;
    }

    EndCardTransaction();
    CurrentRead.outcome = ReadOutcome::kRead;
}
