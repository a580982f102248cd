#include "harness/parallel_reads.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "harness/platform.hpp"
#include "harness/stop.hpp"

namespace {

constexpr size_t kPipeBuffer = 4096;
constexpr char kFirstReaderKey[] = "-a";
// How often the reads' time limits and a stop's bound are looked at.
constexpr std::chrono::milliseconds kOverseerTick{50};
constexpr long long kMillisecondsPerSecond = 1000;

// Everything that comes on the pipe until its end: the first `limit` bytes kept, the rest
// counted in `leftOut`.
std::string ReadToEnd(int pipe, size_t limit, size_t& leftOut) {
    std::string text;
    char buffer[kPipeBuffer];
    while (const std::optional<size_t> count = ReadPipe(pipe, buffer, sizeof buffer)) {
        if (*count == 0) {
            break;
        }
        const size_t kept = std::min(*count, limit - std::min(limit, text.size()));
        text.append(buffer, kept);
        leftOut += *count - kept;
    }
    return text;
}

// Feeds the decoder with everything that comes on the channel until its end; false when it could
// not be read or brought what no read writes.
bool ReadChannel(int pipe, ChannelDecoder& decoder) {
    char buffer[kPipeBuffer];
    for (;;) {
        const std::optional<size_t> count = ReadPipe(pipe, buffer, sizeof buffer);
        if (!count || (*count > 0 && !decoder.Feed(std::string_view(buffer, *count)))) {
            return false;
        }
        if (*count == 0) {
            return true;
        }
    }
}

// Why the watch ended a read, in the words of its line.
std::string EndedText(AbnormalEnd endedBy, std::chrono::milliseconds timeLimit) {
    if (endedBy == AbnormalEnd::kTimeLimit) {
        const long long seconds = timeLimit.count() / kMillisecondsPerSecond;
        return "took longer than " + std::to_string(seconds) + " s: ended";
    }
    const std::optional<StopSignal> signal = StopAsked();
    std::string text = "did not end within ";
    text += std::to_string(signal ? signal->readsBound.count() : 0);
    text += " ms of ";
    text += signal ? signal->name : std::string("the stop");
    return text + ": interrupted";
}

// What a read's channel brought, its output apart from its result, and how the read ended: an
// exit code and a result only for a read that ended as a one-shot run ends, or whose result came
// whole before the watch ended it (`endedBy`).
void TakeWhatCame(EndedRead& ended, ChannelDecoder& decoder, bool intact,
                  std::optional<int> exitCode, AbnormalEnd endedBy, const std::string& endedText) {
    bool resultRead = true;
    for (ChannelFrame& frame : decoder.TakeFrames()) {
        if (frame.stream == ChannelStream::kResult) {
            ended.result = ReadResultOfFrame(frame.text);
            resultRead = ended.result.has_value();
        } else {
            ended.output.push_back(std::move(frame));
        }
    }
    if (endedBy != AbnormalEnd::kNone && ended.result && intact && !decoder.Incomplete()) {
        // It had read the card: its record is written like any other.
        ended.exitCode = ended.result->exitCode;
        return;
    }
    if (endedBy != AbnormalEnd::kNone) {
        ended.failure = endedText;
        ended.abnormalEnd = endedBy;
    } else if (!intact || decoder.Incomplete()) {
        ended.failure = "broke off its output";
        ended.abnormalEnd = AbnormalEnd::kBrokeOff;
    } else if (!exitCode) {
        ended.failure = "did not end by itself";
        ended.abnormalEnd = AbnormalEnd::kNotEndedByItself;
    } else if (!resultRead) {
        ended.failure = "gave a result that cannot be read";
        ended.abnormalEnd = AbnormalEnd::kUnreadableResult;
    } else {
        ended.exitCode = exitCode;
    }
    if (!ended.exitCode) {
        ended.result.reset();
    }
}

}  // namespace

struct ParallelReads::Read {
    std::string reader;
    uint32_t retries = 0;
    std::chrono::system_clock::time_point began;
    StopClock::time_point deadline;  // its time limit
    ReadProcess process;
    std::thread collector;
    // Set by the watch, under its lock: why it ended the read's process; and that the process
    // has ended and is no longer to be ended (its id may be another's once it is released).
    AbnormalEnd endedBy = AbnormalEnd::kNone;
    bool over = false;
    bool ended = false;  // and handed on
};

ParallelReads::ParallelReads(std::shared_ptr<const ProgramFile> program,
                             std::vector<std::string> arguments, size_t bound, EndHandler onEnd,
                             std::chrono::milliseconds timeLimit)
    : program_(std::move(program)),
      arguments_(std::move(arguments)),
      bound_(std::max<size_t>(bound, 1)),
      onEnd_(std::move(onEnd)),
      timeLimit_(timeLimit) {
    overseer_ = std::thread([this] {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!closing_) {
            changed_.wait_for(lock, kOverseerTick);
            EndOverdue();
        }
    });
}

ParallelReads::~ParallelReads() {
    WaitForAll();
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    overseer_.join();
}

void ParallelReads::EndOverdue() {
    const StopClock::time_point now = StopClock::now();
    const std::optional<StopClock::time_point> stopDeadline = ReadsDeadline();
    for (const std::unique_ptr<Read>& read : reads_) {
        if (read->over || read->endedBy != AbnormalEnd::kNone) {
            continue;
        }
        if (stopDeadline && now >= *stopDeadline) {
            read->endedBy = AbnormalEnd::kInterrupted;
        } else if (now >= read->deadline) {
            read->endedBy = AbnormalEnd::kTimeLimit;
        } else {
            continue;
        }
        EndReadProcess(read->process);
    }
}

bool ParallelReads::Reading(const std::string& reader) const {
    return std::any_of(reads_.begin(), reads_.end(), [&reader](const std::unique_ptr<Read>& read) {
        return read->reader == reader;
    });
}

void ParallelReads::ForgetEnded() {
    for (auto it = reads_.begin(); it != reads_.end();) {
        if ((*it)->ended) {
            // Its thread has nothing left to do but return.
            if ((*it)->collector.joinable()) {
                (*it)->collector.join();
            }
            it = reads_.erase(it);
        } else {
            ++it;
        }
    }
}

size_t ParallelReads::Running() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(
        std::count_if(reads_.begin(), reads_.end(),
                      [](const std::unique_ptr<Read>& read) { return !read->ended; }));
}

bool ParallelReads::Start(const std::string& reader, uint32_t retries) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ForgetEnded();
        if (Interrupted()) {
            return false;
        }
        if (reads_.size() < bound_ && !Reading(reader)) {
            break;
        }
        // A stop comes without a word to this lock: looked at again now and then.
        changed_.wait_for(lock, kOverseerTick);
    }
    const std::chrono::system_clock::time_point began = std::chrono::system_clock::now();
    std::vector<std::string> arguments = {kFirstReaderKey + reader};
    arguments.insert(arguments.end(), arguments_.begin(), arguments_.end());
    std::string failure;
    const std::optional<ReadProcess> process = StartReadProcess(*program_, arguments, &failure);
    if (!process) {
        lock.unlock();
        EndedRead ended;
        ended.reader = reader;
        ended.retries = retries;
        ended.began = began;
        ended.failure = "cannot be started: " + failure;
        ended.abnormalEnd = AbnormalEnd::kNotStarted;
        HandOn(std::move(ended));
        return true;
    }
    auto read = std::make_unique<Read>();
    read->reader = reader;
    read->retries = retries;
    read->began = began;
    read->deadline = StopClock::now() + timeLimit_;
    read->process = *process;
    Read& started = *read;
    reads_.push_back(std::move(read));
    try {
        started.collector = std::thread([this, &started] { Collect(started); });
    } catch (const std::system_error&) {
        // No thread for it: collected here, while the caller waits.
        lock.unlock();
        Collect(started);
    }
    return true;
}

void ParallelReads::HandOn(EndedRead read) {
    const std::lock_guard<std::mutex> end(endMutex_);
    try {
        onEnd_(std::move(read));
    } catch (...) {
        // One read's output that cannot be written ends neither the other reads nor the watch.
    }
}

void ParallelReads::Collect(Read& read) {
    // Standard error beside the channel, so that neither pipe fills while the other is read.
    std::string errors;
    size_t errorsLeftOut = 0;
    std::thread errorReader;
    try {
        errorReader = std::thread([&errors, &errorsLeftOut, pipe = read.process.errors] {
            errors = ReadToEnd(pipe, kLongestReadErrors, errorsLeftOut);
        });
    } catch (const std::system_error&) {
        // Then after the channel; a read does not write enough there to fill the pipe.
    }
    ChannelDecoder decoder;
    const bool intact = ReadChannel(read.process.channel, decoder);
    // A process whose channel cannot be read or brings what no read writes is not one to
    // wait for.
    if (!intact) {
        const std::lock_guard<std::mutex> lock(mutex_);
        EndReadProcess(read.process);
    }
    ClosePipe(read.process.channel);
    if (errorReader.joinable()) {
        errorReader.join();
    } else {
        errors = ReadToEnd(read.process.errors, kLongestReadErrors, errorsLeftOut);
    }
    ClosePipe(read.process.errors);
    // Ended from here on, and released only then: until it is, the watch may still end it.
    WaitForReadProcessEnd(read.process);
    AbnormalEnd endedBy = AbnormalEnd::kNone;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        read.over = true;
        endedBy = read.endedBy;
    }
    const std::optional<int> exitCode = ReleaseReadProcess(read.process);

    EndedRead ended;
    ended.reader = read.reader;
    ended.retries = read.retries;
    ended.began = read.began;
    ended.errors = std::move(errors);
    ended.errorsLeftOut = errorsLeftOut;
    TakeWhatCame(ended, decoder, intact, exitCode, endedBy, EndedText(endedBy, timeLimit_));
    HandOn(std::move(ended));
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        read.ended = true;
    }
    changed_.notify_all();
}

void ParallelReads::WaitForAll() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] {
        ForgetEnded();
        return reads_.empty();
    });
}
