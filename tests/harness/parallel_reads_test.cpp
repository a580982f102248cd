// The reads in processes of their own, with a stand-in for the program (harness_read_child)
// that writes whole frames, pieces of frames, nothing or no frames at all, and ends well or
// badly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.hpp"
#include "harness/parallel_reads.hpp"
#include "tests/support/cases.hpp"
#include "tests/support/child.hpp"
#include "tests/support/scratch.hpp"

namespace {

constexpr char kReader[] = "Virtual PCD 00 00";

ChannelFrame Out(const std::string& text) {
    return {ChannelStream::kStandardOutput, text};
}

// What the reads hand on, in the order they do, and what happened meanwhile.
class Ends {
  public:
    ParallelReads::EndHandler Handler() {
        return [this](EndedRead read) {
            const std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back("end " + read.reader);
            reads_.push_back(std::move(read));
        };
    }
    void Note(const std::string& event) {
        const std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
    }
    std::vector<EndedRead> Reads() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return reads_;
    }
    std::vector<std::string> Events() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<EndedRead> reads_;
    std::vector<std::string> events_;
};

struct ChildCase {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<ChannelFrame> output;
    std::optional<int> exitCode;
    std::string failure;
    std::string errors = "";
    std::optional<std::string> resultFailure = std::nullopt;  // what its result says failed
    size_t errorsLeftOut = 0;
};

void PrintTo(const ChildCase& c, std::ostream* out) {
    *out << c.name;
}

class ReadProcessEnd : public ::testing::TestWithParam<ChildCase> {};

TEST_P(ReadProcessEnd, KeepsTheWholeFramesAndSaysHowItEnded) {
    const ChildCase& c = GetParam();
    Ends ends;
    ParallelReads reads(HARNESS_READ_CHILD, c.arguments, 1, ends.Handler());
    reads.Start(kReader);
    reads.WaitForAll();
    const std::vector<EndedRead> ended = ends.Reads();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].reader, kReader);
    EXPECT_EQ(ended[0].output, c.output);
    EXPECT_EQ(ended[0].exitCode, c.exitCode);
    EXPECT_EQ(ended[0].failure, c.failure);
    EXPECT_EQ(ended[0].errors, c.errors);
    EXPECT_EQ(ended[0].errorsLeftOut, c.errorsLeftOut);
    ASSERT_EQ(ended[0].result.has_value(), c.resultFailure.has_value());
    if (ended[0].result) {
        EXPECT_EQ(ended[0].result->failure, *c.resultFailure);
        EXPECT_EQ(ended[0].result->reader, kReader);
        EXPECT_EQ(ended[0].result->exitCode, c.exitCode);
    }
    EXPECT_EQ(reads.Running(), 0u);
}

const ChildCase kChildCases[] = {
    {"FramesAByteAtATime", {"pieces", "0"}, {Out("one\n"), Out(""), Out("three\n")}, 0, ""},
    {"ExitCodeCarried", {"pieces", "2"}, {Out("one\n"), Out(""), Out("three\n")}, 2, ""},
    {"NothingWritten", {"silent", "0"}, {}, 0, ""},
    {"NothingWrittenAndFailed", {"silent", "1"}, {}, 1, ""},
    {"ReaderAsOneArgument", {"reader"}, {Out(std::string("-a") + kReader)}, 0, ""},
    {"StandardErrorKept", {"complains"}, {Out("result\n")}, 0, "", "complaint\nlast words\n"},
    {"DiesInAFrame", {"cut"}, {Out("whole\n")}, std::nullopt, "broke off its output"},
    {"KilledAfterAWholeFrame", {"killed"}, {Out("whole\n")}, std::nullopt, "did not end by itself"},
    {"NoFrames", {"garbage"}, {}, std::nullopt, "broke off its output"},
    // Its result comes apart from its output, which keeps its own lines.
    {"ResultAfterItsLine",
     {"result", "2"},
     {{ChannelStream::kStandardError, "nuvar-read-num: my line\n"}},
     2,
     "",
     "",
     "the card said no"},
    {"ResultThatIsNone", {"bad-result"}, {}, std::nullopt, "gave a result that cannot be read"},
    // Its standard error is kept up to its bound, the rest only counted.
    {"StandardErrorBeyondItsBound",
     {"floods", std::to_string(kLongestReadErrors + 1000)},
     {Out("result\n")},
     0,
     "",
     std::string(kLongestReadErrors, 'e'),
     std::nullopt,
     1000},
};

INSTANTIATE_TEST_SUITE_P(Reads, ReadProcessEnd, ::testing::ValuesIn(kChildCases),
                         support::CaseName{});

TEST(ParallelReads, AProgramThatCannotStartIsAnEndedRead) {
    Ends ends;
    ParallelReads reads("/nonexistent/nuvar-read-num", {}, 1, ends.Handler());
    reads.Start(kReader);
    EXPECT_EQ(reads.Running(), 0u);
    const std::vector<EndedRead> ended = ends.Reads();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].exitCode, std::nullopt);
    EXPECT_EQ(ended[0].failure, "cannot be started: No such file or directory");
}

// A start that has to wait, on a thread of its own, noted when it has started.
std::thread StartLater(ParallelReads& reads, Ends& ends, const std::string& reader) {
    return std::thread([&reads, &ends, reader] {
        reads.Start(reader);
        ends.Note("started " + reader);
    });
}

// The stand-ins end when the test says so: a read that would pass the bound starts only once
// another has ended and been handed on, and the ends are handed on in the order they came, not
// in that of the starts.
TEST(ParallelReads, StartWaitsForAPlaceWithinTheBound) {
    support::ScratchDirectory dir;
    Ends ends;
    ParallelReads reads(HARNESS_READ_CHILD, {"after", dir.path()}, 2, ends.Handler());
    reads.Start("A");
    reads.Start("B");
    EXPECT_EQ(reads.Running(), 2u);
    std::thread third = StartLater(reads, ends, "C");
    dir.Write("B", "");
    third.join();
    EXPECT_EQ(reads.Running(), 2u);
    dir.Write("C", "");
    dir.Write("A", "");
    reads.WaitForAll();
    const std::vector<std::string> events = ends.Events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], "end B");
    EXPECT_EQ(events[1], "started C");
    EXPECT_EQ(events.size(), 4u);
    const std::vector<EndedRead> ended = ends.Reads();
    for (const EndedRead& read : ended) {
        ASSERT_EQ(read.output.size(), 1u);
        EXPECT_EQ(read.output[0], Out(read.reader + " done\n"));
        EXPECT_EQ(read.exitCode, 0);
        EXPECT_NE(read.began, std::chrono::system_clock::time_point{});
    }
}

// Below the bound, a reader's second read waits for its first to end.
TEST(ParallelReads, OneReadPerReaderAtATime) {
    support::ScratchDirectory dir;
    Ends ends;
    ParallelReads reads(HARNESS_READ_CHILD, {"after", dir.path()}, 3, ends.Handler());
    reads.Start("A");
    reads.Start("B");
    std::thread again = StartLater(reads, ends, "A");
    dir.Write("A", "");
    again.join();
    dir.Write("A", "");
    dir.Write("B", "");
    reads.WaitForAll();
    const std::vector<std::string> events = ends.Events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], "end A");
    EXPECT_EQ(events[1], "started A");
    EXPECT_EQ(std::count(events.begin(), events.end(), "end A"), 2);
    EXPECT_EQ(std::count(events.begin(), events.end(), "end B"), 1);
}

// The watch that ends lets its reads finish: none is cut off, none is left unreaped.
TEST(ParallelReads, EndingLetsTheReadsInProgressFinish) {
    support::ScratchDirectory dir;
    Ends ends;
    std::thread later;
    {
        ParallelReads reads(HARNESS_READ_CHILD, {"after", dir.path()}, 2, ends.Handler());
        reads.Start("A");
        later = std::thread([&dir] { dir.Write("A", ""); });
    }
    later.join();
    ASSERT_EQ(ends.Reads().size(), 1u);
    EXPECT_EQ(ends.Reads()[0].exitCode, 0);
    // The read removed its file before it ended.
    EXPECT_FALSE(std::filesystem::exists(dir.File("A")));
}

}  // namespace
