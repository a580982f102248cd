// One read's result: what it found of the card, how it ended and why. It is made once, when the
// read has ended (current_read.hpp), in whichever process the read ran, and every step after a
// read takes it: its lines or JSON line on standard output, the reason of a failure on standard
// error, the exit code, and the result frame that brings a read in a process of its own back to
// the watch.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// How a read ended. A read's result holds one of the first five, the phase of the script that
// failed, from which its lines come; its record tells the rest too, where the failure may pass
// (RecordOutcome).
enum class ReadOutcome {
    kRead,              // the numbers were read and the run ended well
    kNoSerialNumber,    // the records could not be read
    kWrongCard,         // the chip could not be read
    kCannotOpenReader,  // no connection to the card
    kFailed,            // anything else
    // Failures that pass: the same card read again, or the run made again, may well succeed.
    kCardRemoved,  // the card left its reader during the read
    kCardBusy,     // another program held the card, past the tries
    kServiceLost,  // the PC/SC service went away during the read
    kInterrupted,  // Ctrl-C or a service manager's signal ended the read, or the wait for it
    kNotStarted,   // the read's process could not start, or was ended before it gave a result
};

// Why a read ended other than by running its course, where the watch ended it or could not
// follow it to its end; its outcome is then kFailed (its record's says more: RecordOutcome), and
// `failure` says it in words.
enum class AbnormalEnd {
    kNone,
    kInterrupted,       // Ctrl-C or a service manager's signal, and it did not end in time
    kTimeLimit,         // its process took longer than the read time limit
    kNotStarted,        // its process could not be started
    kBrokeOff,          // its process's output broke off in the middle of a frame
    kNotEndedByItself,  // its process was ended from outside
    kUnreadableResult,  // its process gave a result that cannot be read
    kNoResult,          // its process ended by itself without giving a result
};

struct ReadResult {
    std::optional<std::string> reader;  // the name used; none before a reader was settled
    ReadOutcome outcome = ReadOutcome::kFailed;
    // As the result lines show them: the card serial's and the chip serial's digits, and record
    // 08's text as the card holds it (Windows-1251, control bytes kept), "-" for an empty record.
    std::optional<std::string> serialNumber;
    std::optional<std::string> text;
    std::optional<std::string> chipSerial;
    std::optional<std::vector<uint8_t>> atr;
    std::optional<uint32_t> protocol;  // CIO_PROTOCOL_T0 or CIO_PROTOCOL_T1, as connected
    // The PC/SC code of the failure, and the diagnosis line without its line end.
    std::optional<uint32_t> pcscError;
    std::optional<std::string> message;
    // What failed, in the words of standard error: the first failure of the read, not what its
    // handlers met afterwards. Empty when nothing failed.
    std::string failure;
    int exitCode = 0;
    AbnormalEnd abnormalEnd = AbnormalEnd::kNone;
    // The card was gone from its reader when the read's status check came after a failure: the
    // failure was its leaving, whatever the exchange made of it (a pulled card's last answer may
    // come back empty, without a PC/SC code).
    bool cardLeft = false;
    // How often the watch tried the card again before this read: after a passing failure (a card
    // not ready yet, a holder that let go, a process that could not start).
    uint32_t retries = 0;
    // Standard output did not take the read's lines or record in full (a closed or broken pipe,
    // a full disk): the watch's cue that its output is lost.
    bool outputLost = false;
    std::chrono::system_clock::time_point began;
    std::chrono::system_clock::time_point ended;

    bool operator==(const ReadResult&) const = default;
};

// What the read's record says of how it ended: the outcome of its result, or where its failure
// may pass, why (its PC/SC code, its card gone, the way the watch ended it); and whether it may.
ReadOutcome RecordOutcome(const ReadResult& result);
bool Retryable(ReadOutcome outcome);
// The outcome's name, as the record's `outcome` gives it: "read", "card_busy", ...
const char* OutcomeName(ReadOutcome outcome);

// The lines the read gives on standard output: the result lines once the numbers were read
// (whatever failed after that), else the diagnosis of the phase that failed, else nothing.
std::string ResultLines(const ReadResult& result);

// Writes the lines of the read so far (ResultLines) on standard output, as its script goes. In a
// read's process it marks their place on the read channel instead, where the watching process
// writes them from the read's result. False when standard output did not take them in full.
bool WriteResultLines(const ReadResult& result);

// Where a read's record stands among the records of many runs and stations: its place in a
// watch, the station that made it, and its own id, by which a register takes it once however
// often it arrives.
struct RecordPlace {
    std::optional<uint32_t> sequence = std::nullopt;    // a read of a watch: its place there
    std::optional<std::string> station = std::nullopt;  // none: the station's name is not known
    std::optional<std::string> id = std::nullopt;  // a UUID; none: the system gave no random bytes
    // A read of a watch whose card was read before in it: that first read's sequence.
    std::optional<uint32_t> firstSequence = std::nullopt;
};

// The result as one JSON object on one line, with its line end: its place (the station and the
// id; a read of a watch also its sequence and when it began, under a schema of its own), then
// what the read found, how it ended and how often it was tried again; a read of a watch last
// whether its card was read before in the watch and when first.
std::string ReadResultJson(const ReadResult& result, const RecordPlace& place = {});
// The same object before it is written: what the other forms of a record (CSV rows, the typed
// template, the hooks' environment) are made from, so that their fields are the JSON line's.
nlohmann::ordered_json ReadResultObject(const ReadResult& result, const RecordPlace& place = {});
// A record object as its JSON line, with its line end.
std::string RecordLine(const nlohmann::ordered_json& record);

// A PC/SC code as the records give it: {"code": "0x8010001D", "name": "SCARD_E_NO_SERVICE"}, the
// name null for a code of no known name; null for none.
nlohmann::ordered_json PcscErrorObject(const std::optional<uint32_t>& code);

// What failed and why, for the line on standard error (SayOnStandardError).
std::string FailureText(const ReadResult& result);

// The result as the text of a result frame of the read channel, every field, byte for byte; and
// back: none for a text that is no result.
std::string ResultFrameText(const ReadResult& result);
std::optional<ReadResult> ReadResultOfFrame(std::string_view text);

// The time in UTC as ISO 8601 with milliseconds: "2027-01-03T10:20:30.123Z".
std::string UtcTimeText(std::chrono::system_clock::time_point time);
