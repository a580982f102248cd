// The facts of one read (the reader, what the card answered, how the read ended and why),
// gathered by each layer as the run goes and written once at its end: as one JSON object on
// standard output when asked for, and as the reason of a failure on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class ReadOutcome {
    kRead,              // the result lines were made
    kNoSerialNumber,    // the records could not be read
    kWrongCard,         // the chip could not be read
    kCannotOpenReader,  // no connection to the card
    kFailed,            // anything else
};

// Where a read of a watch stands in it: its number, from 1, and when it began.
struct WatchPlace {
    uint32_t sequence = 0;
    std::chrono::system_clock::time_point time;
};

struct ReadRecord {
    std::optional<std::string> reader;  // the name used; none before a reader was settled
    std::optional<std::vector<uint8_t>> atr;
    std::optional<uint32_t> protocol;  // CIO_PROTOCOL_T0 or CIO_PROTOCOL_T1, as connected
    // As the result lines show them; the text as record 08 holds it (Windows-1251, control
    // bytes kept), "-" for an empty record.
    std::optional<std::string> serialNumber;
    std::optional<std::string> text;
    std::optional<std::string> chipSerial;
    ReadOutcome outcome = ReadOutcome::kFailed;
    std::optional<std::string> message;  // the diagnosis line, without its line end
    // What failed, in the words of standard error, and the PC/SC code of that failure: the
    // first failure of the run, not what its handlers met afterwards.
    std::string failure;
    std::optional<uint32_t> pcscError;
    int exitCode = 0;
    // A read of a watch only: its record carries the place too, under the schema's minor raise.
    std::optional<WatchPlace> watch;
};

// The read of this run.
extern ReadRecord CurrentRead;

// Record what failed and, when known, its PC/SC code. Only the run's first failure is kept: what
// its handlers meet afterwards is not its reason.
void NoteFailure(const std::string& what, std::optional<uint32_t> pcscError = std::nullopt);
// The PC/SC code of a failure that its caller will name.
void NotePcscError(uint32_t code);

// The time in UTC as ISO 8601 with milliseconds: "2027-01-03T10:20:30.123Z".
std::string UtcTimeText(std::chrono::system_clock::time_point time);

// The record as one JSON object on one line, with its line end.
std::string ReadRecordJson(const ReadRecord& record);
// A one-shot run's record line (ReadRecordJson) as a watch's read would have written it with
// that place; a text that is no JSON object stays as it is.
std::string WithWatchPlace(std::string_view record, const WatchPlace& place);
// What failed and why, for the line on standard error (SayOnStandardError).
std::string FailureText(const ReadRecord& record);
