// What follows a read that has ended: the one place that takes every read's result, however the
// read was made (a one-shot run, --wait, a read of a watch in this process or in a process of
// its own), writes it and counts it for the run's exit code. A step that is to follow every read
// (a program to start with the result, a file to add it to, ...) goes into Take.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "harness/command_line.hpp"
#include "harness/parallel_reads.hpp"
#include "harness/typing.hpp"
#include "output/read_result.hpp"

class AfterReads {
  public:
    // With --type, the run's typing (typing.hpp), made at its start.
    explicit AfterReads(const RunSettings& settings,
                        std::optional<ReadTyping> typing = std::nullopt)
        : settings_(settings), typing_(std::move(typing)) {}

    // Takes a read that has ended, one at a time, in the order they end (its result lines are
    // written already: by its script, or at their place among its output): with --json its JSON
    // line, numbered in a watch in the order taken; then why it failed, on standard error; with
    // --type a read that succeeded is typed (a typing that fails is said on standard error and
    // changes nothing of the read); then it is counted. Returns the read's exit code as counted.
    int Take(const ReadResult& result);
    // A read in a process of its own: its output with its lines at their place, made from its
    // result, and what it wrote to standard error itself; then its result is taken. Lines that do
    // not reach standard output in full fail the read, as they fail a one-shot run. One that gave
    // no result is counted by its exit code, or as a failure, said, when it did not end by
    // itself; one whose process ended with a higher code than its result's (a sanitizer's
    // report, for one) counts that code too.
    int Take(const EndedRead& read);

    // The highest exit code of the reads taken; 0 when none was.
    int HighestExitCode() const { return highest_; }

  private:
    // The steps after a read, in their order; a step that fails the read changes its result.
    void WriteJsonLine(ReadResult& result) const;
    void TypeTheRead(const ReadResult& result) const;
    int Count(int exitCode);

    // The read's place in a watch: its sequence in its record.
    std::optional<uint32_t> Sequence() const;

    const RunSettings& settings_;
    std::optional<ReadTyping> typing_;
    uint32_t results_ = 0;  // results taken: the last one's sequence in a watch
    int highest_ = 0;
};
