// Reads in processes of their own, several at once: each one the program started again as a
// one-shot run on one reader, whose output and result come back whole on its read channel and
// are handed on when the read has ended, one read at a time, in the order the reads end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness/platform.hpp"
#include "output/channel.hpp"
#include "output/read_result.hpp"

struct EndedRead {
    std::string reader;
    std::chrono::system_clock::time_point began;  // when it was started
    std::vector<ChannelFrame> output;             // every whole frame that came but its result's
    std::string errors;        // what it wrote to standard error itself, up to kLongestReadErrors
    size_t errorsLeftOut = 0;  // the bytes after those, counted
    // The one-shot run's exit code and its result (none when it gave none); no exit code when it
    // could not be started, did not exit by itself, its output broke off or its result cannot be
    // read, and `failure` says which.
    std::optional<int> exitCode;
    std::optional<ReadResult> result;
    std::string failure;
    AbnormalEnd abnormalEnd = AbnormalEnd::kNone;
    // Tries of the same card before this one (the watch's count).
    uint32_t retries = 0;
};

// The longest a read in a process of its own may take, unless the run says otherwise.
inline constexpr std::chrono::seconds kDefaultReadTimeLimit{60};
// What is kept of a read's own standard error; the rest is counted.
inline constexpr size_t kLongestReadErrors = 64U << 10;

class ParallelReads {
  public:
    // Takes each read that has ended, one at a time and in the order they end, on a thread of
    // the reads (or on the caller's, for a read that could not start).
    using EndHandler = std::function<void(EndedRead read)>;

    // Each read runs `program` with "-a" and its reader, then `arguments`; at most `bound` at
    // once, each for at most `timeLimit`: past it, its process is ended and the read has
    // failed. A path is opened at once: what is there then is what the reads run.
    ParallelReads(std::shared_ptr<const ProgramFile> program, std::vector<std::string> arguments,
                  size_t bound, EndHandler onEnd,
                  std::chrono::milliseconds timeLimit = kDefaultReadTimeLimit);
    ParallelReads(const std::string& program, std::vector<std::string> arguments, size_t bound,
                  EndHandler onEnd, std::chrono::milliseconds timeLimit = kDefaultReadTimeLimit)
        : ParallelReads(OpenProgramFile(program), std::move(arguments), bound, std::move(onEnd),
                        timeLimit) {}
    // Lets the reads in progress finish; after a stop (stop.hpp) they have its bound, then their
    // processes are ended and the reads count as interrupted.
    ~ParallelReads();
    ParallelReads(const ParallelReads&) = delete;
    ParallelReads& operator=(const ParallelReads&) = delete;

    // Starts a read of the reader; first waits, when the bound is reached or the reader is being
    // read, until a read has ended and been handed on. False, and no read, when the run was asked
    // to stop first. `retries`: the tries of the same card before, for its result.
    bool Start(const std::string& reader, uint32_t retries = 0);
    // Waits until every read started has ended and been handed on.
    void WaitForAll();
    // Reads in progress now: never more than the bound.
    size_t Running() const;

  private:
    struct Read;

    void Collect(Read& read);
    void HandOn(EndedRead read);
    // Ends the reads past their time limit, and all of them once a stop's bound has passed.
    void EndOverdue();
    // Under the lock: joins the threads of the reads that have ended.
    void ForgetEnded();
    bool Reading(const std::string& reader) const;

    const std::shared_ptr<const ProgramFile> program_;
    const std::vector<std::string> arguments_;
    const size_t bound_;
    const EndHandler onEnd_;
    const std::chrono::milliseconds timeLimit_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::list<std::unique_ptr<Read>> reads_;
    std::mutex endMutex_;  // one end handed on at a time
    bool closing_ = false;
    std::thread overseer_;  // EndOverdue, a few times a second
};
