// What follows a read that has ended: the one place that takes every read's result, however the
// read was made (a one-shot run, --wait, a read of a watch in this process or in a process of
// its own), writes it and counts it for the run's exit code. A step that is to follow every read
// (a program to start with the result, a file to add it to, ...) goes into Take.
#pragma once

#include <atomic>
#include <cstdint>

#include "harness/command_line.hpp"
#include "harness/parallel_reads.hpp"
#include "output/read_result.hpp"

class AfterReads {
  public:
    explicit AfterReads(const RunSettings& settings) : settings_(settings) {}

    // Takes a read that has ended, one at a time, in the order they end (its result lines are
    // written already: by its script, or at their place among its output): with --json its JSON
    // line, numbered in a watch in the order taken; then why it failed, on standard error; then
    // it is counted. Returns the read's exit code as counted.
    int Take(const ReadResult& result);
    // A read in a process of its own: its output with its lines at their place, made from its
    // result, and what it wrote to standard error itself; then its result is taken. Lines that do
    // not reach standard output in full fail the read, as they fail a one-shot run. One that gave
    // no result is counted by its exit code; one that did not end as a one-shot run ends (it
    // could not start, was ended, broke off) is taken as a failed result of its own, with the
    // reason it ended so; one whose process ended with a higher code than its result's (a
    // sanitizer's report, for one) counts that code too.
    int Take(const EndedRead& read);

    // The highest exit code of the reads taken; 0 when none was; 1 once standard output was
    // lost in a watch or a wait.
    int HighestExitCode() const { return outputLost_ ? kExitFailureCode : highest_; }
    // Standard output did not take a read's lines or record in a watch or a wait: said once, and
    // the watch starts no more reads.
    bool OutputLost() const { return outputLost_; }

  private:
    // The steps after a read, in their order; a step that fails the read changes its result.
    void WriteLines(ReadResult& result) const;
    void WriteJsonLine(ReadResult& result) const;
    int Count(int exitCode);

    const RunSettings& settings_;
    static constexpr int kExitFailureCode = 1;
    uint32_t results_ = 0;  // results taken: the last one's sequence in a watch
    int highest_ = 0;
    std::atomic<bool> outputLost_{false};
};
