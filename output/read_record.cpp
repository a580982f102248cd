#include "output/read_record.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "cardio/cardio.h"
#include "cardio/hex_digits.hpp"
#include "cardio/pcsc_codes.hpp"
#include "output/windows1251.hpp"

ReadRecord CurrentRead;

namespace {

using Json = nlohmann::ordered_json;

// The minor number grows when a field is added, the major one when a field goes or changes.
// A one-shot read's record stays as it was; a watch's adds its place.
constexpr char kSchemaVersion[] = "1.0";
constexpr char kWatchSchemaVersion[] = "1.1";
// "2027-01-03T10:20:30.123Z" and its end; room for a year of more digits too.
constexpr size_t kUtcTimeSize = 40;
// No indentation: the whole object on one line.
constexpr int kCompact = -1;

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
        case ReadOutcome::kFailed:
            break;
    }
    return "failed";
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

void NoteFailure(const std::string& what, std::optional<uint32_t> pcscError) {
    if (!CurrentRead.failure.empty()) {
        return;
    }
    if (pcscError) {
        NotePcscError(*pcscError);
    }
    CurrentRead.failure = what;
}

void NotePcscError(uint32_t code) {
    if (CurrentRead.failure.empty() && !CurrentRead.pcscError) {
        CurrentRead.pcscError = code;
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

std::string ReadRecordJson(const ReadRecord& record) {
    Json json;
    json["schema_version"] = record.watch ? kWatchSchemaVersion : kSchemaVersion;
    if (record.watch) {
        json["sequence"] = record.watch->sequence;
        json["time"] = UtcTimeText(record.watch->time);
    }
    json["reader"] = StringOrNull(record.reader);
    json["atr"] = OrNull(record.atr, Hex);
    json["protocol"] = ProtocolName(record.protocol);
    json["serial_number"] = StringOrNull(record.serialNumber);
    json["text"] = OrNull(record.text, Windows1251ToUtf8);
    json["chip_serial"] = StringOrNull(record.chipSerial);
    json["outcome"] = OutcomeName(record.outcome);
    json["message"] = StringOrNull(record.message);
    json["pcsc_error"] = PcscError(record.pcscError);
    json["exit_code"] = record.exitCode;
    // A reader name that is not UTF-8 gets U+FFFD for its stray bytes, not an exception.
    return json.dump(kCompact, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string WithWatchPlace(std::string_view record, const WatchPlace& place) {
    const Json oneShot = Json::parse(record, nullptr, false);
    if (!oneShot.is_object()) {
        return std::string(record);
    }
    Json json;
    json["schema_version"] = kWatchSchemaVersion;
    json["sequence"] = place.sequence;
    json["time"] = UtcTimeText(place.time);
    for (const auto& [field, value] : oneShot.items()) {
        if (field != "schema_version") {
            json[field] = value;
        }
    }
    return json.dump(kCompact, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string FailureText(const ReadRecord& record) {
    std::string text = record.failure.empty() ? "the run failed" : record.failure;
    if (record.pcscError) {
        text += ": " + cardio::PcscReason(*record.pcscError);
    }
    return text;
}
