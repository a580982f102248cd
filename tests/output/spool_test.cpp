// The spool of --append: appended to only, one whole line per record on the disk before the
// read is told anywhere else, two writers never mixing a line, a writer killed in the middle
// of one leaving the lines it reported whole and the next line on a line of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "output/spool.hpp"
#include "tests/support/child.hpp"
#include "tests/support/scratch.hpp"

namespace {

using support::ReadFile;

constexpr int kWriterMs = 60000;
constexpr int kPumpMs = 20;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A line as spool_writer writes it: "ID NUMBER " and the letter ID to LENGTH - 1 bytes.
bool WholeLine(const std::string& line, size_t length) {
    std::istringstream words(line);
    std::string id;
    long number = 0;
    if (!(words >> id >> number) || id.size() != 1 || line.size() != length - 1) {
        return false;
    }
    const size_t fill = line.find(' ', line.find(' ') + 1) + 1;
    return line.find_first_not_of(id[0], fill) == std::string::npos;
}

support::TerminalProcess::Launch Writer(const support::ScratchDirectory& directory,
                                        const std::string& id, long count, size_t length) {
    return {{SPOOL_WRITER, directory.File("reads.jsonl"), id, std::to_string(count),
             std::to_string(length)},
            directory.path(),
            directory.File("writer-" + id + ".err"),
            {}};
}

// A new file is made with mode 0640; an old one keeps what it holds, and the lines go after
// it.
TEST(Spool, CreatesWithMode0640AndAppendsAfterWhatIsThere) {
    support::ScratchDirectory directory;
    const mode_t previous = umask(0);
    std::string reason;
    std::unique_ptr<Spool> spool = Spool::Open(directory.File("new.jsonl"), &reason);
    umask(previous);
    ASSERT_NE(spool, nullptr) << reason;
    EXPECT_TRUE(spool->WasEmpty());
    struct stat info {};
    ASSERT_EQ(stat(directory.File("new.jsonl").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640U);

    directory.Write("old.jsonl", "{\"a\":1}\n");
    spool = Spool::Open(directory.File("old.jsonl"), &reason);
    ASSERT_NE(spool, nullptr) << reason;
    EXPECT_FALSE(spool->WasEmpty());
    std::string failure;
    EXPECT_TRUE(spool->Append("{\"b\":2}\n", &failure)) << failure;
    // Another writer's line in between: the next line goes after it, not over it.
    {
        std::unique_ptr<Spool> other = Spool::Open(directory.File("old.jsonl"), &reason);
        ASSERT_NE(other, nullptr);
        EXPECT_TRUE(other->Append("{\"c\":3}\n", &failure));
    }
    EXPECT_TRUE(spool->Append("{\"d\":4}\n", &failure));
    EXPECT_EQ(ReadFile(directory.File("old.jsonl")),
              "{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n{\"d\":4}\n");
}

// A file that ends inside a line (a writer killed in the middle of one, before this spool
// opened) gets the next record on a line of its own, not glued to the broken one.
TEST(Spool, LineAfterACutLineStandsOnItsOwn) {
    support::ScratchDirectory directory;
    directory.Write("reads.jsonl", "{\"whole\":1}\n{\"cut");
    std::string reason;
    std::unique_ptr<Spool> spool = Spool::Open(directory.File("reads.jsonl"), &reason);
    ASSERT_NE(spool, nullptr) << reason;
    std::string failure;
    EXPECT_TRUE(spool->Append("{\"next\":2}\n", &failure));
    EXPECT_TRUE(spool->Append("{\"then\":3}\n", &failure));
    EXPECT_EQ(ReadFile(directory.File("reads.jsonl")),
              "{\"whole\":1}\n{\"cut\n{\"next\":2}\n{\"then\":3}\n");
}

// A full disk in the middle of a line (a file size limit stands for it): the line is reported
// lost, and once there is room again the next one does not continue the part that fitted.
TEST(Spool, ShortWriteIsALossAndTheNextLineStartsAnew) {
    support::ScratchDirectory directory;
    const std::string result = support::RunInChild("", [&]() -> std::string {
        std::string reason;
        std::unique_ptr<Spool> spool = Spool::Open(directory.File("reads.jsonl"), &reason);
        if (spool == nullptr) {
            return "not opened: " + reason;
        }
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        const rlimit room = {10, limit.rlim_max};
        if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &room) != 0) {
            return "no limit";
        }
        std::string failure;
        const bool first = spool->Append("0123456789ABC\n", &failure);
        setrlimit(RLIMIT_FSIZE, &limit);
        std::string second;
        const bool next = spool->Append("next\n", &second);
        return (first ? "written" : failure) + "; " + (next ? "written" : second);
    });
    EXPECT_EQ(result, "only 10 of 14 bytes written; written");
    EXPECT_EQ(ReadFile(directory.File("reads.jsonl")), "0123456789\nnext\n");
}

// Two processes appending long lines (several pages each, far beyond what a pipe writes at
// once) to one file at the same time: every line whole, none lost.
TEST(Spool, TwoWritersNeverMixALine) {
    support::ScratchDirectory directory;
    constexpr long kLines = 300;
    constexpr size_t kLength = 3 * 65536 + 17;
    support::TerminalProcess a(Writer(directory, "a", kLines, kLength));
    support::TerminalProcess b(Writer(directory, "b", kLines, kLength));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriterMs);
    while (!(a.Exited() && b.Exited()) && std::chrono::steady_clock::now() < deadline) {
        a.Pump(kPumpMs);
        b.Pump(kPumpMs);
    }
    ASSERT_EQ(a.ExitCode(), 0) << ReadFile(directory.File("writer-a.err")).value_or("");
    ASSERT_EQ(b.ExitCode(), 0) << ReadFile(directory.File("writer-b.err")).value_or("");
    const std::vector<std::string> lines = Lines(ReadFile(directory.File("reads.jsonl")).value());
    ASSERT_EQ(lines.size(), static_cast<size_t>(2 * kLines));
    std::map<char, long> next = {{'a', 1}, {'b', 1}};
    for (const std::string& line : lines) {
        ASSERT_TRUE(WholeLine(line, kLength)) << line.substr(0, 40);
        // Each writer's lines in its own order.
        EXPECT_EQ(std::stol(line.substr(2)), next[line[0]]++);
    }
}

// kill -9 of a writer in the middle of its appends: every line that it reported written is
// in the file whole; whatever it was writing then is at most one cut line at the end, and a
// writer after it starts on a line of its own.
TEST(Spool, KilledWriterLeavesEveryReportedLineWhole) {
    support::ScratchDirectory directory;
    constexpr size_t kLength = 4 * 65536 + 3;
    support::TerminalProcess writer(Writer(directory, "k", 1000000, kLength));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriterMs);
    while (Lines(writer.Output()).size() < 50 && !writer.Exited() &&
           std::chrono::steady_clock::now() < deadline) {
        writer.Pump(kPumpMs);
    }
    ASSERT_FALSE(writer.Exited()) << ReadFile(directory.File("writer-k.err")).value_or("");
    kill(writer.Pid(), SIGKILL);
    while (!writer.Exited() || !writer.OutputEnded()) {
        writer.Pump(kPumpMs);
    }
    const std::vector<std::string> reported = Lines(writer.Output());
    std::string content = ReadFile(directory.File("reads.jsonl")).value();
    std::vector<std::string> lines = Lines(content);
    const bool endsCut = !content.empty() && content.back() != '\n';
    if (endsCut) {
        lines.pop_back();
    }
    ASSERT_GE(lines.size(), reported.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        ASSERT_TRUE(WholeLine(lines[i], kLength)) << "line " << i + 1;
        if (i < reported.size()) {
            EXPECT_EQ("k " + std::to_string(i + 1), reported[i]);
        }
    }

    const support::ProgramRun next = support::RunToEnd(Writer(directory, "n", 1, 64), kWriterMs);
    ASSERT_EQ(next.exitCode, 0);
    content = ReadFile(directory.File("reads.jsonl")).value();
    const std::vector<std::string> after = Lines(content);
    EXPECT_TRUE(WholeLine(after.back(), 64)) << after.back();
    EXPECT_EQ(after.size(), lines.size() + (endsCut ? 2 : 1));
}

}  // namespace
