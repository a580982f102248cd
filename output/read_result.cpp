#include "output/read_result.hpp"

#include <cstdio>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "cardio/cardio.h"
#include "cardio/hex_digits.hpp"
#include "cardio/pcsc_codes.hpp"
#include "cardio/readers.hpp"
#include "output/windows1251.hpp"

namespace {

using Json = nlohmann::ordered_json;

// The minor number grows when a field is added, the major one when a field goes or changes.
// A one-shot read's record was "1.0" and a watch's, with its sequence and time, "1.1"; both
// gained the station and the id ("1.2", "1.3"), then the outcomes of failures that pass,
// `retryable` and `retries`, and a watch's `duplicate` and `first_sequence`.
constexpr char kSchemaVersion[] = "1.3";
constexpr char kWatchSchemaVersion[] = "1.4";
// "2027-01-03T10:20:30.123Z" and its end; room for a year of more digits too.
constexpr size_t kUtcTimeSize = 40;
// No indentation: the whole object on one line.
constexpr int kCompact = -1;

// Bytes a terminal acts on instead of showing: the C0 controls and DEL.
constexpr uint8_t kFirstPrintable = 0x20;
constexpr uint8_t kDelete = 0x7F;
constexpr char kShownForControl = '?';

constexpr ReadOutcome kOutcomes[] = {ReadOutcome::kRead,        ReadOutcome::kNoSerialNumber,
                                     ReadOutcome::kWrongCard,   ReadOutcome::kCannotOpenReader,
                                     ReadOutcome::kFailed,      ReadOutcome::kCardRemoved,
                                     ReadOutcome::kCardBusy,    ReadOutcome::kServiceLost,
                                     ReadOutcome::kInterrupted, ReadOutcome::kNotStarted};

// A read that the watch ended or could not follow to its end: interrupted by a stop, or a
// process that never gave its result (not started, ended from outside or at its time limit);
// one whose output came broken or unreadable is no passing failure.
ReadOutcome AbnormalOutcome(AbnormalEnd end) {
    switch (end) {
        case AbnormalEnd::kInterrupted:
            return ReadOutcome::kInterrupted;
        case AbnormalEnd::kNotStarted:
        case AbnormalEnd::kNotEndedByItself:
        case AbnormalEnd::kTimeLimit:
            return ReadOutcome::kNotStarted;
        case AbnormalEnd::kNone:
        case AbnormalEnd::kBrokeOff:
        case AbnormalEnd::kUnreadableResult:
        case AbnormalEnd::kNoResult:
            break;
    }
    return ReadOutcome::kFailed;
}

std::optional<ReadOutcome> OutcomeOfCause(cardio::FailureCause cause) {
    switch (cause) {
        case cardio::FailureCause::kCardRemoved:
            return ReadOutcome::kCardRemoved;
        case cardio::FailureCause::kCardHeld:
            return ReadOutcome::kCardBusy;
        case cardio::FailureCause::kServiceLost:
            return ReadOutcome::kServiceLost;
        case cardio::FailureCause::kNone:
            break;
    }
    return std::nullopt;
}

// A card's text must not move the cursor, start an escape sequence or begin a line of its own on
// the user's terminal, so each control byte shows as one mark.
std::string Shown(const std::string& text) {
    std::string shown;
    for (const char c : text) {
        const auto byte = static_cast<uint8_t>(c);
        shown += byte < kFirstPrintable || byte == kDelete ? kShownForControl : c;
    }
    return shown;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    for (const uint8_t byte : bytes) {
        text += cardio::HighHexDigit(byte);
        text += cardio::LowHexDigit(byte);
    }
    return text;
}

template <typename T, typename Show>
Json OrNull(const std::optional<T>& value, Show show) {
    return value ? Json(show(*value)) : Json(nullptr);
}

Json StringOrNull(const std::optional<std::string>& value) {
    return OrNull(value, [](const std::string& text) { return text; });
}

Json ProtocolName(const std::optional<uint32_t>& protocol) {
    if (protocol == CIO_PROTOCOL_T0) {
        return "T=0";
    }
    if (protocol == CIO_PROTOCOL_T1) {
        return "T=1";
    }
    return nullptr;
}

Json PcscError(const std::optional<uint32_t>& code) {
    if (!code) {
        return nullptr;
    }
    const cardio::PcscCode* row = cardio::FindPcscCode(*code);
    Json error;
    error["code"] = cardio::PcscCodeHex(*code);
    error["name"] = row != nullptr ? Json(row->name) : Json(nullptr);
    return error;
}

}  // namespace

// The result frame: the result as CBOR, each text as bytes (a reader's name, the card's text
// and the failure need not be UTF-8), each time as nanoseconds since the epoch, and a field
// only when it holds a value.
namespace {

using Frame = nlohmann::json;

Frame Bytes(const std::string& text) {
    return Frame::binary(Frame::binary_t::container_type(text.begin(), text.end()));
}

std::string TextOf(const Frame& bytes) {
    const Frame::binary_t& binary = bytes.get_binary();
    return std::string(binary.begin(), binary.end());
}

int64_t Nanoseconds(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

std::chrono::system_clock::time_point TimeOf(const Frame& nanoseconds) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(nanoseconds.get<int64_t>())));
}

void PutText(Frame& frame, const char* field, const std::optional<std::string>& text) {
    if (text) {
        frame[field] = Bytes(*text);
    }
}

std::optional<std::string> OptionalText(const Frame& frame, const char* field) {
    return frame.contains(field) ? std::optional(TextOf(frame.at(field))) : std::nullopt;
}

template <typename T>
std::optional<T> Optional(const Frame& frame, const char* field) {
    return frame.contains(field) ? std::optional(frame.at(field).get<T>()) : std::nullopt;
}

ReadOutcome OutcomeOf(const Frame& name) {
    for (const ReadOutcome outcome : kOutcomes) {
        if (name.get<std::string>() == OutcomeName(outcome)) {
            return outcome;
        }
    }
    throw std::invalid_argument("no outcome of a read");
}

AbnormalEnd AbnormalEndOf(int value) {
    if (value < static_cast<int>(AbnormalEnd::kNone) ||
        value > static_cast<int>(AbnormalEnd::kNoResult)) {
        throw std::invalid_argument("no way for a read to end");
    }
    return static_cast<AbnormalEnd>(value);
}

}  // namespace

// Found by the serializer (Frame::get<ReadResult>, Frame(result)) beside the type.
void to_json(Frame& frame, const ReadResult& result);
void from_json(const Frame& frame, ReadResult& result);

void to_json(Frame& frame, const ReadResult& result) {
    frame = Frame::object();
    PutText(frame, "reader", result.reader);
    frame["outcome"] = OutcomeName(result.outcome);
    PutText(frame, "serial_number", result.serialNumber);
    PutText(frame, "text", result.text);
    PutText(frame, "chip_serial", result.chipSerial);
    if (result.atr) {
        frame["atr"] = Frame::binary(*result.atr);
    }
    if (result.protocol) {
        frame["protocol"] = *result.protocol;
    }
    if (result.pcscError) {
        frame["pcsc_error"] = *result.pcscError;
    }
    PutText(frame, "message", result.message);
    frame["failure"] = Bytes(result.failure);
    frame["exit_code"] = result.exitCode;
    if (result.abnormalEnd != AbnormalEnd::kNone) {
        frame["abnormal_end"] = static_cast<int>(result.abnormalEnd);
    }
    if (result.cardLeft) {
        frame["card_left"] = true;
    }
    if (result.retries != 0) {
        frame["retries"] = result.retries;
    }
    frame["began"] = Nanoseconds(result.began);
    frame["ended"] = Nanoseconds(result.ended);
}

void from_json(const Frame& frame, ReadResult& result) {
    result.reader = OptionalText(frame, "reader");
    result.outcome = OutcomeOf(frame.at("outcome"));
    result.serialNumber = OptionalText(frame, "serial_number");
    result.text = OptionalText(frame, "text");
    result.chipSerial = OptionalText(frame, "chip_serial");
    result.atr = frame.contains("atr")
                     ? std::optional(std::vector<uint8_t>(frame.at("atr").get_binary()))
                     : std::nullopt;
    result.protocol = Optional<uint32_t>(frame, "protocol");
    result.pcscError = Optional<uint32_t>(frame, "pcsc_error");
    result.message = OptionalText(frame, "message");
    result.failure = TextOf(frame.at("failure"));
    result.exitCode = frame.at("exit_code").get<int>();
    result.abnormalEnd = AbnormalEndOf(Optional<int>(frame, "abnormal_end").value_or(0));
    result.cardLeft = Optional<bool>(frame, "card_left").value_or(false);
    result.retries = Optional<uint32_t>(frame, "retries").value_or(0);
    result.began = TimeOf(frame.at("began"));
    result.ended = TimeOf(frame.at("ended"));
}

std::string ResultLines(const ReadResult& result) {
    const std::string chip = result.chipSerial.value_or("");
    if (result.serialNumber) {
        return "\nSerial Number: " + *result.serialNumber +
               "\nNUVAR: " + Shown(result.text.value_or("")) + "." + chip + "\n";
    }
    switch (result.outcome) {
        case ReadOutcome::kNoSerialNumber:
            return "Warning! No Serial Number info!\nMCU SN:" + chip + "\n";
        case ReadOutcome::kWrongCard:
            return "Error! Wrong card inserted!\n";
        case ReadOutcome::kCannotOpenReader:
            return "Error! Can not open reader!\n";
        case ReadOutcome::kRead:
        case ReadOutcome::kFailed:
        case ReadOutcome::kCardRemoved:
        case ReadOutcome::kCardBusy:
        case ReadOutcome::kServiceLost:
        case ReadOutcome::kInterrupted:
        case ReadOutcome::kNotStarted:
            break;
    }
    return "";
}

const char* OutcomeName(ReadOutcome outcome) {
    switch (outcome) {
        case ReadOutcome::kRead:
            return "read";
        case ReadOutcome::kNoSerialNumber:
            return "no_serial_number";
        case ReadOutcome::kWrongCard:
            return "wrong_card";
        case ReadOutcome::kCannotOpenReader:
            return "cannot_open_reader";
        case ReadOutcome::kCardRemoved:
            return "card_removed";
        case ReadOutcome::kCardBusy:
            return "card_busy";
        case ReadOutcome::kServiceLost:
            return "service_lost";
        case ReadOutcome::kInterrupted:
            return "interrupted";
        case ReadOutcome::kNotStarted:
            return "not_started";
        case ReadOutcome::kFailed:
            break;
    }
    return "failed";
}

ReadOutcome RecordOutcome(const ReadResult& result) {
    if (result.abnormalEnd != AbnormalEnd::kNone) {
        return AbnormalOutcome(result.abnormalEnd);
    }
    if (result.outcome == ReadOutcome::kRead) {
        return result.outcome;
    }
    if (result.pcscError) {
        if (const std::optional<ReadOutcome> passing =
                OutcomeOfCause(cardio::FailureCauseOf(*result.pcscError))) {
            return *passing;
        }
    }
    return result.cardLeft ? ReadOutcome::kCardRemoved : result.outcome;
}

bool Retryable(ReadOutcome outcome) {
    switch (outcome) {
        case ReadOutcome::kCardRemoved:
        case ReadOutcome::kCardBusy:
        case ReadOutcome::kServiceLost:
        case ReadOutcome::kInterrupted:
        case ReadOutcome::kNotStarted:
            return true;
        case ReadOutcome::kRead:
        case ReadOutcome::kNoSerialNumber:
        case ReadOutcome::kWrongCard:
        case ReadOutcome::kCannotOpenReader:
        case ReadOutcome::kFailed:
            break;
    }
    return false;
}

nlohmann::ordered_json ReadResultObject(const ReadResult& result, const RecordPlace& place) {
    Json json;
    json["schema_version"] = place.sequence ? kWatchSchemaVersion : kSchemaVersion;
    if (place.sequence) {
        json["sequence"] = *place.sequence;
        json["time"] = UtcTimeText(result.began);
    }
    json["station"] = StringOrNull(place.station);
    json["id"] = StringOrNull(place.id);
    json["reader"] = StringOrNull(result.reader);
    json["atr"] = OrNull(result.atr, Hex);
    json["protocol"] = ProtocolName(result.protocol);
    json["serial_number"] = StringOrNull(result.serialNumber);
    json["text"] = OrNull(result.text, Windows1251ToUtf8);
    json["chip_serial"] = StringOrNull(result.chipSerial);
    const ReadOutcome outcome = RecordOutcome(result);
    json["outcome"] = OutcomeName(outcome);
    json["message"] = StringOrNull(result.message);
    json["pcsc_error"] = PcscError(result.pcscError);
    json["exit_code"] = result.exitCode;
    json["retryable"] = Retryable(outcome);
    json["retries"] = result.retries;
    if (place.sequence) {
        json["duplicate"] = place.firstSequence.has_value();
        json["first_sequence"] = OrNull(place.firstSequence, [](uint32_t first) { return first; });
    }
    return json;
}

std::string ReadResultJson(const ReadResult& result, const RecordPlace& place) {
    return RecordLine(ReadResultObject(result, place));
}

std::string RecordLine(const nlohmann::ordered_json& record) {
    // A reader name that is not UTF-8 gets U+FFFD for its stray bytes, not an exception.
    return record.dump(kCompact, ' ', false, Json::error_handler_t::replace) + "\n";
}

nlohmann::ordered_json PcscErrorObject(const std::optional<uint32_t>& code) {
    return PcscError(code);
}

std::string FailureText(const ReadResult& result) {
    std::string text = result.failure.empty() ? "the run failed" : result.failure;
    if (result.pcscError) {
        text += ": " + cardio::PcscReason(*result.pcscError);
    }
    return text;
}

std::string ResultFrameText(const ReadResult& result) {
    const std::vector<uint8_t> bytes = Frame::to_cbor(Frame(result));
    return std::string(bytes.begin(), bytes.end());
}

std::optional<ReadResult> ReadResultOfFrame(std::string_view text) {
    const Frame frame = Frame::from_cbor(text, true, false);
    if (!frame.is_object()) {
        return std::nullopt;
    }
    try {
        return frame.get<ReadResult>();
    } catch (const Frame::exception&) {
        return std::nullopt;
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

std::string UtcTimeText(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const sys_time<milliseconds> exact = floor<milliseconds>(time);
    const sys_days day = floor<days>(exact);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> clock{exact - day};
    char text[kUtcTimeSize];
    std::snprintf(
        text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
        static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    return text;
}
