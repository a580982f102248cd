#include "harness/after_read.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "harness/harness.hpp"
#include "harness/platform.hpp"
#include "harness/stop.hpp"
#include "output/channel.hpp"
#include "output/csv.hpp"
#include "output/identity.hpp"
#include "output/output.hpp"

namespace {

// Standard output did not take the read in full: it failed with this code after all, and its
// reason stays the first failure's.
void MarkOutputLost(ReadResult& result, int exitCode) {
    result.outputLost = true;
    result.exitCode = exitCode;
    if (result.failure.empty()) {
        result.failure = kOutputLost;
    }
}

// Why the spool cannot take what it was given: "cannot append to FILE: reason", "cannot append
// the read to FILE: reason".
std::string CannotAppend(const char* what, const std::string& file, const std::string& reason) {
    std::string text = "cannot append ";
    text += what;
    text += "to ";
    text += file;
    text += ": ";
    text += reason;
    return text;
}

// --station, else the host's name.
std::optional<std::string> StationOf(const RunSettings& settings) {
    return settings.station ? settings.station : HostName();
}

// The CSV columns are the record's fields, whatever its values: a record of the run's kind
// (with a sequence in a watch) names them.
std::vector<std::string> ColumnsOf(const RunSettings& settings) {
    RecordPlace place;
    if (settings.watch) {
        place.sequence = 1;
    }
    return CsvColumns(ReadResultObject(ReadResult{}, place));
}

// A read that the watch ended, or could not follow to its end, or whose process ended without
// its result: one result all the same, failed for the reason it ended so (its message, since no
// diagnosis line came), with the higher of its process's code and a failure outside the script.
ReadResult AbnormalResult(const EndedRead& read) {
    ReadResult result;
    result.reader = read.reader;
    result.outcome = ReadOutcome::kFailed;
    result.failure = "the read of ";
    result.failure += read.reader;
    result.failure += " ";
    result.exitCode = kExitFailure;
    result.abnormalEnd = read.abnormalEnd;
    if (read.exitCode) {
        result.abnormalEnd = AbnormalEnd::kNoResult;
        result.failure += "ended without its result (exit code ";
        result.failure += std::to_string(read.exitCode.value_or(kExitFailure));
        result.failure += ")";
        result.exitCode = std::max(kExitFailure, read.exitCode.value_or(kExitFailure));
    } else {
        result.failure += read.failure;
    }
    result.message = result.failure;
    result.retries = read.retries;
    result.began = read.began;
    result.ended = std::chrono::system_clock::now();
    return result;
}

}  // namespace

bool ResultLinesOnStandardOutput(const RunSettings& settings) {
    return !settings.json && !settings.csv;
}

bool ScriptWritesResultLines(const RunSettings& settings) {
    return ResultLinesOnStandardOutput(settings) && !settings.append && !settings.linesAfterRead;
}

AfterReads::AfterReads(const RunSettings& settings, std::optional<ReadTyping> typing,
                       ReadIdSource newId)
    : settings_(settings),
      typing_(std::move(typing)),
      newId_(newId ? std::move(newId) : ReadIdSource(NewUuid)),
      station_(StationOf(settings)),
      columns_(ColumnsOf(settings)),
      events_(settings.events) {}

AfterReads::AfterReads(const RunSettings& settings, ReadIdSource newId)
    : AfterReads(settings, std::nullopt, std::move(newId)) {}

AfterReads::~AfterReads() = default;

bool AfterReads::Open(std::string* refusal) {
    if (settings_.append) {
        std::string reason;
        spool_ = Spool::Open(*settings_.append, &reason);
        if (!spool_) {
            *refusal = CannotAppend("", *settings_.append, reason);
            return false;
        }
        if (settings_.csv && spool_->WasEmpty() && !spool_->Append(CsvHeader(columns_), &reason)) {
            *refusal = CannotAppend("", *settings_.append, reason);
            return false;
        }
    }
    if (settings_.exec) {
        hooks_ = std::make_unique<HookQueue>(
            *settings_.exec, HookLimit(),
            [this](const std::string& record, const HookOutcome& outcome) {
                if (!outcome.Succeeded()) {
                    SayOnStandardError(HookFailureLine(*settings_.exec, record, outcome));
                    TellHookFailed(record, outcome);
                }
            });
    }
    if (settings_.csv) {
        KeepStandardOutputLineEnds();
    }
    // A watch's rows follow one header, written before its first card.
    if (settings_.csv && settings_.watch && !WriteStandardOutput(CsvHeader(columns_))) {
        *refusal = kOutputLost;
        return false;
    }
    return true;
}

int AfterReads::Take(const ReadResult& result) {
    // Lines that the script did not write as it went wait for the spool.
    const bool linesHere =
        ResultLinesOnStandardOutput(settings_) && !ScriptWritesResultLines(settings_);
    return HandOn(result, [&result, linesHere](bool lines) {
        return !lines || !linesHere || WriteStandardOutput(ResultLines(result));
    });
}

int AfterReads::Take(const EndedRead& read) {
    const auto writeOutput = [this, &read](bool withLines) {
        const std::string lines = withLines && ResultLinesOnStandardOutput(settings_) && read.result
                                      ? ResultLines(*read.result)
                                      : "";
        const bool written = WriteReadOutput(read.output, lines);
        std::fwrite(read.errors.data(), 1, read.errors.size(), stderr);
        std::fflush(stderr);
        if (read.errorsLeftOut > 0) {
            SayOnStandardError("the read of " + read.reader + " wrote " +
                               std::to_string(read.errorsLeftOut) +
                               " bytes more on standard error, left out");
        }
        return written;
    };
    if (!read.exitCode || !read.result) {
        return HandOn(AbnormalResult(read), writeOutput);
    }
    ReadResult result = *read.result;
    // The read began when the watch started it, which counts its tries too.
    result.began = read.began;
    result.retries = read.retries;
    return std::max(HandOn(result, writeOutput), Count(*read.exitCode));
}

void AfterReads::Finish(bool interrupted) {
    if (!hooks_) {
        return;
    }
    HookQueue& hooks = *hooks_;
    std::chrono::milliseconds bound = HookLimit() + kHookEndAllowance;
    if (interrupted) {
        bound = std::min<std::chrono::milliseconds>(bound, kHooksAfterInterrupt);
    }
    // After a stop the hooks have what is left of its bound for the reads, as the reads had.
    if (const std::optional<StopClock::time_point> deadline = ReadsDeadline()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*deadline - StopClock::now());
        hooks.Drain(std::clamp(left, std::chrono::milliseconds(0), bound));
        return;
    }
    const StopCancel stopping([&hooks] { hooks.Stop(); });
    hooks.Drain(bound);
}

bool AfterReads::Numbered() const {
    return settings_.watch || (settings_.wait && settings_.events);
}

// exec_failed: the hook's reader and its record's sequence, from the record it was given.
void AfterReads::TellHookFailed(const std::string& record, const HookOutcome& outcome) {
    const nlohmann::json object = nlohmann::json::parse(record, nullptr, false);
    const auto field = [&object](const char* name) {
        return object.is_object() && object.contains(name) ? object[name] : nlohmann::json();
    };
    nlohmann::ordered_json fields;
    fields["reader"] = field("reader");
    fields["record_sequence"] = field("sequence");
    fields["reason"] = HookEndName(outcome.end);
    fields["exit_code"] = outcome.end == HookEnd::kExited ? nlohmann::ordered_json(outcome.code)
                                                          : nlohmann::ordered_json();
    fields["message"] = HookFailureLine(*settings_.exec, record, outcome);
    events_.Tell(EventKind::kExecFailed, fields);
}

AfterReads::Record AfterReads::MakeRecord(const ReadResult& result,
                                          std::optional<uint32_t> sequence,
                                          std::optional<uint32_t> firstSequence) {
    RecordPlace place;
    place.sequence = sequence;
    place.firstSequence = firstSequence;
    place.station = station_;
    place.id = newId_();
    Record record;
    record.object = ReadResultObject(result, place);
    record.line = RecordLine(record.object);
    return record;
}

int AfterReads::HandOn(ReadResult result, const WriteOutput& writeOutput) {
    Record record;
    std::optional<uint32_t> firstSequence;
    // The record is numbered and written out under the lock of the numbered lines: no event
    // comes between its number and its line.
    const auto handOut = [&](std::optional<uint32_t> sequence) {
        if (sequence) {
            KeepFirstRead(result, *sequence);
        }
        record = MakeRecord(result, sequence, firstSequence);
        AppendToSpool(result, record);
        // As the script of a one-shot run fails when its lines do not get out in full.
        if (!writeOutput(true)) {
            if (result.exitCode == kExitSuccess) {
                MarkOutputLost(result, kExitScriptFailed);
            } else {
                result.outputLost = true;
            }
        }
        WriteJsonLine(result, record);
        WriteCsvRow(result, record);
    };
    {
        // Two readers with one card's numbers: the one numbered first is the first read.
        const std::lock_guard<std::mutex> lock(readBeforeMutex_);
        firstSequence = ReadBefore(result);
        if (firstSequence) {
            SayReadBefore(result, *firstSequence);
            if (settings_.unique) {
                // Said, and nothing more: no record, so no number but the event's; what the
                // read wrote on standard error still comes.
                TellKeptBack(result, *firstSequence);
                writeOutput(false);
                return Count(result.exitCode);
            }
        }
        if (Numbered()) {
            events_.Sequence().Next(handOut);
        } else {
            handOut(std::nullopt);
        }
    }
    const bool lostForGood = SayWhyItFailed(result);
    HandToHook(result, record);
    TypeTheRead(result, record);
    RingTheBell(result);
    return Count(lostForGood ? kExitFailure : result.exitCode);
}

bool AfterReads::KeepsCard(const ReadResult& result) const {
    // Only a watch keeps its cards, and only a card read in full counts as read.
    return settings_.watch && result.serialNumber && RecordOutcome(result) == ReadOutcome::kRead;
}

std::optional<uint32_t> AfterReads::ReadBefore(const ReadResult& result) {
    return KeepsCard(result) ? serialsRead_.ReadBefore(*result.serialNumber) : std::nullopt;
}

void AfterReads::KeepFirstRead(const ReadResult& result, uint32_t sequence) {
    if (KeepsCard(result)) {
        serialsRead_.Read(*result.serialNumber, sequence);
    }
}

// duplicate: the card that --unique hands on no further, and the read that it repeats.
void AfterReads::TellKeptBack(const ReadResult& result, uint32_t firstSequence) {
    nlohmann::ordered_json fields = ReaderField(result.reader.value_or(""));
    fields["serial_number"] = result.serialNumber.value_or("");
    fields["first_sequence"] = firstSequence;
    events_.Tell(EventKind::kDuplicate, fields);
}

void AfterReads::SayReadBefore(const ReadResult& result, uint32_t firstSequence) const {
    // The record says so itself; the result lines do not. With --unique this line (and the
    // event of --events) is all there is of the read. Once standard output is lost, nothing
    // more is said of the reads.
    if ((settings_.unique || ResultLinesOnStandardOutput(settings_)) && !outputLost_) {
        std::string line = "card ";
        line += result.serialNumber.value_or("");
        line += " was read before (read ";
        line += std::to_string(firstSequence);
        line += ")";
        SayOnStandardError(line);
    }
}

void AfterReads::AppendToSpool(ReadResult& result, const Record& record) {
    if (!spool_) {
        return;
    }
    std::string failure;
    if (!spool_->Append(settings_.csv ? CsvRow(record.object, columns_) : record.line, &failure)) {
        // The read is not where the station keeps every read: a failure outside the script,
        // said as its reason, or beside the reason it has.
        const std::string reason = CannotAppend("the read ", *settings_.append, failure);
        if (result.failure.empty()) {
            result.failure = reason;
        } else {
            SayOnStandardError(reason);
        }
        result.exitCode = std::max(result.exitCode, kExitFailure);
    }
}

void AfterReads::WriteJsonLine(ReadResult& result, const Record& record) const {
    // As a one-shot run whose record cannot be written: a failure outside the script.
    if (settings_.json && !WriteStandardOutput(record.line)) {
        MarkOutputLost(result, kExitFailure);
    }
}

void AfterReads::WriteCsvRow(ReadResult& result, const Record& record) const {
    if (!settings_.csv) {
        return;
    }
    // A one-shot run's row comes with its header; a watch wrote its header at its start.
    std::string rows = settings_.watch ? "" : CsvHeader(columns_);
    rows += CsvRow(record.object, columns_);
    if (!WriteStandardOutput(rows)) {
        MarkOutputLost(result, kExitFailure);
    }
}

bool AfterReads::SayWhyItFailed(const ReadResult& result) {
    // A watch or a wait whose output is lost says so once, for all its reads, and fails.
    if (result.outputLost && (settings_.watch || settings_.wait)) {
        if (!outputLost_.exchange(true)) {
            SayOnStandardError(kOutputLostForGood);
            // Seen only where standard output takes lines again (a full disk freed, a pipe
            // drained); its sequence says what was lost before it.
            nlohmann::ordered_json fields = ReaderField(result.reader.value_or(""));
            fields["message"] = kOutputLostForGood;
            events_.Tell(EventKind::kLostOutput, fields);
        }
        return true;
    }
    if (result.exitCode != kExitSuccess) {
        SayOnStandardError(FailureText(result));
    }
    return false;
}

void AfterReads::HandToHook(const ReadResult& result, const Record& record) {
    // One reader's hooks run one after another; a read before any reader was settled has the
    // reader "" of its own.
    if (hooks_) {
        hooks_->Add(result.reader.value_or(""), record.line);
    }
}

// The same record as the JSON line's: its sequence, station and id too.
void AfterReads::TypeTheRead(const ReadResult& result, const Record& record) const {
    if (!typing_ || result.exitCode != kExitSuccess) {
        return;
    }
    const std::string failure = typing_->Type(record.object);
    if (!failure.empty()) {
        SayOnStandardError("--type did not type the read of " + result.reader.value_or("") + ": " +
                           failure);
    }
}

void AfterReads::RingTheBell(const ReadResult& result) const {
    if (settings_.bell) {
        RingBell(result.exitCode == kExitSuccess);
    }
}

int AfterReads::Count(int exitCode) {
    highest_ = std::max(highest_, exitCode);
    return exitCode;
}

std::chrono::milliseconds AfterReads::HookLimit() const {
    return settings_.execTimeout.value_or(kDefaultHookLimit);
}
