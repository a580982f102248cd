// What follows a read that has ended: the one place that takes every read's result, however the
// read was made (a one-shot run, --wait, a read of a watch in this process or in a process of
// its own), and hands it on in its steps: the record appended to the spool (--append) before
// anything else tells of it, its lines or its JSON line or CSV row on standard output, why it
// failed, the program of --exec, the typing of --type (a read that succeeded), the bell; then it
// is counted for the run's exit code. A card that a watch read before is marked so in its record
// (with --unique it is only said on standard error). A step that is to follow every read goes into
// HandOn, one small function of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/command_line.hpp"
#include "harness/events.hpp"
#include "harness/hook.hpp"
#include "harness/parallel_reads.hpp"
#include "harness/read_before.hpp"
#include "harness/typing.hpp"
#include "output/read_result.hpp"
#include "output/spool.hpp"

// Whether a read's lines go to standard output: not when another form takes their place there
// (--json, --csv).
bool ResultLinesOnStandardOutput(const RunSettings& settings);
// Whether the script writes them as it goes: not when the record must be in the spool first
// (--append), nor when the read may be made again or given up (linesAfterRead), in which case
// they are written once the read has ended.
bool ScriptWritesResultLines(const RunSettings& settings);

// Where each read's id comes from: a fresh UUID, unless a test gives ids of its own.
using ReadIdSource = std::function<std::optional<std::string>()>;

// After Ctrl-C, the hooks still queued or running get this long to end.
inline constexpr std::chrono::seconds kHooksAfterInterrupt{5};
// A hook at its time limit is ended with a grace (SIGTERM, then SIGKILL): the end of the run
// leaves it that time too.
inline constexpr std::chrono::seconds kHookEndAllowance{2};

class AfterReads {
  public:
    // `typing`: with --type, the run's typing (typing.hpp), made at its start. `newId`: where
    // the reads' ids come from, a fresh UUID each when none is given.
    AfterReads(const RunSettings& settings, std::optional<ReadTyping> typing,
               ReadIdSource newId = nullptr);
    explicit AfterReads(const RunSettings& settings, ReadIdSource newId = nullptr);
    ~AfterReads();
    AfterReads(const AfterReads&) = delete;
    AfterReads& operator=(const AfterReads&) = delete;

    // Before any card is touched: opens --append's spool (a CSV one new begins with its header)
    // and the queue of --exec, and a watch with --csv writes its header row. False, and why in
    // `refusal`, when the run cannot go on.
    bool Open(std::string* refusal);

    // Takes a read that has ended, one at a time, in the order they end, and hands it on (see
    // above). A read of a watch is numbered in the order taken. A typing that fails is said on
    // standard error and changes nothing of the read. Returns the read's exit code as counted.
    int Take(const ReadResult& result);
    // A read in a process of its own: its result handed on as above, where its lines are
    // written at their place among its output (made from its result) and what it wrote to
    // standard error itself. Lines that do not reach standard output in full fail the read, as
    // they fail a one-shot run. One that did not end as a one-shot run ends (it could not start,
    // was ended, broke off, gave no result) is handed on as a failed result of its own, with the
    // reason it ended so; one whose process ended with a
    // higher code than its result's (a sanitizer's report, for one) counts that code too.
    int Take(const EndedRead& read);

    // The end of the run: the programs of --exec still queued or running get their time limit;
    // after a stop (stop.hpp) only what is left of the stop's bound for the reads, at most
    // kHooksAfterInterrupt. A stop meanwhile ends them at once. Those that do not end so are
    // ended, and each is said.
    void Finish(bool interrupted);

    // The highest exit code of the reads taken; 0 when none was; 1 once standard output was
    // lost in a watch or a wait.
    int HighestExitCode() const { return outputLost_ ? kExitFailureCode : highest_; }
    // Standard output did not take a read's lines or record in a watch or a wait: said once, and
    // the watch starts no more reads.
    bool OutputLost() const { return outputLost_; }

    // The events of --events, which number their lines in one sequence with the records.
    RunEvents& Events() { return events_; }

  private:
    struct Record {
        nlohmann::ordered_json object;
        std::string line;  // the object's JSON line
    };
    // Writes the read's output, with its lines or (a duplicate that --unique keeps back)
    // without them; false when standard output did not take them in full.
    using WriteOutput = std::function<bool(bool lines)>;

    Record MakeRecord(const ReadResult& result, std::optional<uint32_t> sequence,
                      std::optional<uint32_t> firstSequence);
    // Whether the records carry a sequence: a watch's, and a wait's among its events.
    bool Numbered() const;
    void TellHookFailed(const std::string& record, const HookOutcome& outcome);
    int HandOn(ReadResult result, const WriteOutput& writeOutput);
    // A card of a watch read before in it: the sequence of its first read; said on standard
    // error where the record does not say it, or where --unique hands it on no further.
    bool KeepsCard(const ReadResult& result) const;
    std::optional<uint32_t> ReadBefore(const ReadResult& result);
    // A card not read before: kept with the sequence of its record.
    void KeepFirstRead(const ReadResult& result, uint32_t sequence);
    void SayReadBefore(const ReadResult& result, uint32_t firstSequence) const;
    void TellKeptBack(const ReadResult& result, uint32_t firstSequence);
    // The steps after a read, in their order; a step that fails the read changes its result.
    void AppendToSpool(ReadResult& result, const Record& record);
    void WriteJsonLine(ReadResult& result, const Record& record) const;
    void WriteCsvRow(ReadResult& result, const Record& record) const;
    // True when the read failed for its output lost for good, said once for all reads.
    bool SayWhyItFailed(const ReadResult& result);
    void HandToHook(const ReadResult& result, const Record& record);
    void TypeTheRead(const ReadResult& result, const Record& record) const;
    void RingTheBell(const ReadResult& result) const;
    int Count(int exitCode);

    std::chrono::milliseconds HookLimit() const;

    const RunSettings& settings_;
    const std::optional<ReadTyping> typing_;
    const ReadIdSource newId_;
    const std::optional<std::string> station_;
    const std::vector<std::string> columns_;  // of the CSV rows
    RunEvents events_;                        // before the hooks, whose ends it tells
    std::unique_ptr<Spool> spool_;
    std::unique_ptr<HookQueue> hooks_;
    std::mutex readBeforeMutex_;  // a card's look-up and its record's number, together
    SerialsRead serialsRead_;
    static constexpr int kExitFailureCode = 1;
    int highest_ = 0;
    std::atomic<bool> outputLost_{false};
};
