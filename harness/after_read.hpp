// What follows a read that has ended: the one place that takes every read's result, however the
// read was made (a one-shot run, --wait, a read of a watch in this process or in a process of
// its own), writes it and counts it for the run's exit code. A step that is to follow every read
// (a program to start with the result, a file to add it to, ...) goes into Take.
#pragma once

#include <cstdint>

#include "harness/command_line.hpp"
#include "harness/parallel_reads.hpp"
#include "output/read_result.hpp"

class AfterReads {
  public:
    // Where the reads were made, which says whether their result lines are still to be written:
    // a read in this process writes them as its script goes (before the pause after a failure);
    // one in a process of its own leaves them to this process.
    enum class ReadsIn {
        kThisProcess,
        kProcessesOfTheirOwn,
    };

    AfterReads(const RunSettings& settings, ReadsIn reads) : settings_(settings), reads_(reads) {}

    // Takes a read that has ended, one at a time, in the order they end: its result lines when
    // they are still to be written, or with --json its JSON line (numbered in a watch, in the
    // order taken); then why it failed, on standard error; then it is counted. A result that does
    // not reach standard output in full fails the read, as it fails a one-shot run. Returns the
    // read's exit code as counted.
    int Take(const ReadResult& result);
    // A read in a process of its own: its output and what it wrote to standard error, then its
    // result. One that gave none is counted by its exit code, or as a failure, said, when it did
    // not end by itself; one whose process ended with a higher code than its result's (a
    // sanitizer's report, for one) counts that code too.
    int Take(const EndedRead& read);

    // The highest exit code of the reads taken; 0 when none was.
    int HighestExitCode() const { return highest_; }

  private:
    // The steps after a read, in their order; a step that fails the read changes its result.
    void WriteLines(ReadResult& result) const;
    void WriteJsonLine(ReadResult& result) const;
    int Count(int exitCode);

    const RunSettings& settings_;
    const ReadsIn reads_;
    uint32_t results_ = 0;  // results taken: the last one's sequence in a watch
    int highest_ = 0;
};
