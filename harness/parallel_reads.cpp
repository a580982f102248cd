#include "harness/parallel_reads.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "harness/platform.hpp"

namespace {

constexpr size_t kPipeBuffer = 4096;
constexpr char kFirstReaderKey[] = "-a";

// Everything that comes on the pipe until its end.
std::string ReadToEnd(int pipe) {
    std::string text;
    char buffer[kPipeBuffer];
    while (const std::optional<size_t> count = ReadPipe(pipe, buffer, sizeof buffer)) {
        if (*count == 0) {
            break;
        }
        text.append(buffer, *count);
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

// What a read's channel brought, its output apart from its result, and how the read ended: an
// exit code and a result only for a read that ended as a one-shot run ends.
void TakeWhatCame(EndedRead& ended, ChannelDecoder& decoder, bool intact,
                  std::optional<int> exitCode) {
    bool resultRead = true;
    for (ChannelFrame& frame : decoder.TakeFrames()) {
        if (frame.stream == ChannelStream::kResult) {
            ended.result = ReadResultOfFrame(frame.text);
            resultRead = ended.result.has_value();
        } else {
            ended.output.push_back(std::move(frame));
        }
    }
    if (!intact || decoder.Incomplete()) {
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
    std::chrono::system_clock::time_point began;
    ReadProcess process;
    std::thread collector;
    bool ended = false;  // and handed on
};

ParallelReads::ParallelReads(std::shared_ptr<const ProgramFile> program,
                             std::vector<std::string> arguments, size_t bound, EndHandler onEnd)
    : program_(std::move(program)),
      arguments_(std::move(arguments)),
      bound_(std::max<size_t>(bound, 1)),
      onEnd_(std::move(onEnd)) {}

ParallelReads::~ParallelReads() {
    WaitForAll();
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

void ParallelReads::Start(const std::string& reader) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this, &reader] {
        ForgetEnded();
        return reads_.size() < bound_ && !Reading(reader);
    });
    const std::chrono::system_clock::time_point began = std::chrono::system_clock::now();
    std::vector<std::string> arguments = {kFirstReaderKey + reader};
    arguments.insert(arguments.end(), arguments_.begin(), arguments_.end());
    std::string failure;
    const std::optional<ReadProcess> process = StartReadProcess(*program_, arguments, &failure);
    if (!process) {
        lock.unlock();
        EndedRead ended;
        ended.reader = reader;
        ended.began = began;
        ended.failure = "cannot be started: " + failure;
        ended.abnormalEnd = AbnormalEnd::kNotStarted;
        HandOn(std::move(ended));
        return;
    }
    auto read = std::make_unique<Read>();
    read->reader = reader;
    read->began = began;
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
    std::thread errorReader;
    try {
        errorReader =
            std::thread([&errors, pipe = read.process.errors] { errors = ReadToEnd(pipe); });
    } catch (const std::system_error&) {
        // Then after the channel; a read does not write enough there to fill the pipe.
    }
    ChannelDecoder decoder;
    const bool intact = ReadChannel(read.process.channel, decoder);
    // A process whose channel cannot be read or brings what no read writes is not one to
    // wait for.
    if (!intact) {
        EndReadProcess(read.process);
    }
    ClosePipe(read.process.channel);
    if (errorReader.joinable()) {
        errorReader.join();
    } else {
        errors = ReadToEnd(read.process.errors);
    }
    ClosePipe(read.process.errors);
    const std::optional<int> exitCode = WaitForReadProcess(read.process);

    EndedRead ended;
    ended.reader = read.reader;
    ended.began = read.began;
    ended.errors = std::move(errors);
    TakeWhatCame(ended, decoder, intact, exitCode);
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
