// The standard descriptors at start-up and the result written to standard output, each run in a
// child process of its own so that the test's descriptors stay as they are.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "output/channel.hpp"
#include "output/output.hpp"
#include "output/read_result.hpp"
#include "tests/support/cases.hpp"
#include "tests/support/child.hpp"
#include "tests/support/scratch.hpp"

namespace {

// Puts the standard descriptors into a chosen state inside a child process, calls the output
// library there, and hands any failure back to the parent as text. One suite closes some of
// descriptors 0 to 2 before SettleStandardDescriptors and then checks where they lead, what
// WasClosedAtStart remembers and what WriteStandardOutput reports. The other points standard
// output at a file or a device and compares the reported outcome with what the case expects. In
// both, the settling has to come before the write, and an empty string means that the child found
// nothing wrong.
bool IsNullDevice(int descriptor) {
    struct stat null {};
    struct stat info {};
    // Device numbers are compared rather than paths, since a descriptor carries no name; st_rdev
    // has a meaning for device files, hence the S_ISCHR test before it.
    return stat("/dev/null", &null) == 0 && fstat(descriptor, &info) == 0 &&
           S_ISCHR(info.st_mode) && info.st_rdev == null.st_rdev;
}

struct ClosedCase {
    const char* name;
    std::vector<int> closed;
};

// GoogleTest finds this overload by argument type and shows the case name in failures instead of
// the raw bytes of the struct.
void PrintTo(const ClosedCase& closedCase, std::ostream* out) {
    *out << closedCase.name;
}

class ClosedDescriptorTest : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(ClosedDescriptorTest, IsSettledOnNullDeviceAndRemembered) {
    const std::vector<int>& closed = GetParam().closed;
    // The child returns its complaint as text because an EXPECT failing in another process would
    // not count in this one.
    const std::string failure = support::RunInChild("", [&]() -> std::string {
        const int out = open("/dev/null", O_WRONLY);  // stands for a standard output that works
        dup2(out, STDOUT_FILENO);
        close(out);
        // Closing comes last, after standard output has been set up, so that the library meets
        // these gaps just as a program started without them would.
        for (int descriptor : closed) {
            close(descriptor);
        }
        if (!SettleStandardDescriptors()) {
            return "not settled";
        }
        for (int descriptor = 0; descriptor < 3; ++descriptor) {
            const bool wasClosed =
                std::find(closed.begin(), closed.end(), descriptor) != closed.end();
            const std::string number = std::to_string(descriptor);
            // A descriptor that was open is not held to this, as the child may have inherited it
            // from anywhere.
            if (wasClosed && !IsNullDevice(descriptor)) {
                return "descriptor " + number + " is not on /dev/null";
            }
            if (WasClosedAtStart(descriptor) != wasClosed) {
                return "descriptor " + number + " remembered wrong";
            }
        }
        // open takes the lowest free number, so a result below 3 shows a gap left behind. With {0,
        // 2} closed and 2 not refilled, this file would become standard error.
        const int later = open("/dev/null", O_RDONLY);
        if (later < 3) {
            return "a new file took descriptor " + std::to_string(later);
        }
        const bool outputClosed =
            std::find(closed.begin(), closed.end(), STDOUT_FILENO) != closed.end();
        // Equality is the failure here: the write must succeed exactly when descriptor 1 was open.
        // In OutputClosed, descriptor 1 now leads to /dev/null, which would swallow the bytes
        // without complaint, yet the write still has to return false.
        if (WriteStandardOutput("result\n") == outputClosed) {
            return outputClosed ? "result written to a closed output" : "result not written";
        }
        return "";
    });
    EXPECT_EQ(failure, "");
}

INSTANTIATE_TEST_SUITE_P(StartUp, ClosedDescriptorTest,
                         ::testing::Values(ClosedCase{"NoneClosed", {}},
                                           ClosedCase{"InputClosed", {0}},
                                           ClosedCase{"OutputClosed", {1}},
                                           ClosedCase{"ErrorClosed", {2}},
                                           ClosedCase{"InputAndErrorClosed", {0, 2}},
                                           ClosedCase{"AllClosed", {0, 1, 2}}),
                         support::CaseName{});

// Where standard output leads: the result arrives whole, or the write says it did not.
struct TargetCase {
    const char* name;
    const char* device;  // null: a file in a scratch directory
    // The value WriteStandardOutput must return for this target.
    bool written;
};

void PrintTo(const TargetCase& targetCase, std::ostream* out) {
    *out << targetCase.name;
}

class OutputTargetTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(OutputTargetTest, WriteTellsWhetherTheResultArrivedInFull) {
    support::ScratchDirectory dir;
    const std::string path = GetParam().device != nullptr ? GetParam().device : dir.File("out");
    const std::string result = "\nSerial Number: 123456789A\nNUVAR: ABC.11223344556677\n";
    const std::string failure = support::RunInChild("", [&]() -> std::string {
        const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0) {
            return "cannot open " + path;
        }
        close(out);
        if (!SettleStandardDescriptors()) {
            return "not settled";
        }
        // /dev/full opens normally and refuses the bytes with ENOSPC, so the failure shows at the
        // write and not at the open above.
        return WriteStandardOutput(result) == GetParam().written ? "" : "write told it wrong";
    });
    EXPECT_EQ(failure, "");
    // A true return is not enough for a file: its bytes are read back by the parent and must
    // match. A device has no content to compare.
    if (GetParam().device == nullptr) {
        EXPECT_EQ(support::ReadFile(path), result);
    }
}

INSTANTIATE_TEST_SUITE_P(StandardOutput, OutputTargetTest,
                         ::testing::Values(TargetCase{"File", nullptr, true},
                                           TargetCase{"FullDevice", "/dev/full", false}),
                         support::CaseName{});

// The program's own lines on standard error: one line each, with the program's name before it.
// In a read's process the line goes whole on the channel instead, and the watching process
// writes it where it came among the read's output.
TEST(ProgramLine, GoesToStandardErrorOrWholeOnTheChannel) {
    support::ScratchDirectory dir;
    const std::string errors = dir.File("stderr");
    const std::string result = support::RunInChild("", [&]() -> std::string {
        if (std::freopen(errors.c_str(), "w", stderr) == nullptr) {
            return "no standard error";
        }
        SayOnStandardError("no card in R within 5 s");
        int ends[2];
        if (!support::OfferReadChannel(ends)) {
            return "no channel";
        }
        if (!ConnectReadChannel()) {
            return "no channel";
        }
        SayOnStandardError("the PC/SC service is back");
        close(ends[1]);
        char bytes[256];
        const ssize_t n = read(ends[0], bytes, sizeof bytes);
        ChannelDecoder decoder;
        if (n <= 0 || !decoder.Feed(std::string(bytes, static_cast<size_t>(n)))) {
            return "nothing on the channel";
        }
        return decoder.Frames() == std::vector<ChannelFrame>{{ChannelStream::kStandardError,
                                                              "nuvar-read-num: the PC/SC service "
                                                              "is back\n"}}
                   ? ""
                   : "another frame";
    });
    EXPECT_EQ(result, "");
    EXPECT_EQ(support::ReadFile(errors), "nuvar-read-num: no card in R within 5 s\n");
}

// A read's output relayed by the watching process: its own lines, and its result lines made from
// its result, each where it came.
TEST(ProgramLine, ARelayedOneIsWrittenInItsPlace) {
    support::ScratchDirectory dir;
    const std::string both = dir.File("both");
    const std::string result = support::RunInChild("", [&]() -> std::string {
        if (std::freopen(both.c_str(), "w", stdout) == nullptr || dup2(1, 2) != 2) {
            return "no redirection";
        }
        const bool written = WriteReadOutput({{ChannelStream::kStandardOutput, "first\n"},
                                              {ChannelStream::kStandardError, "a line\n"},
                                              {ChannelStream::kResultLines, ""},
                                              {ChannelStream::kStandardError, "last\n"}},
                                             "the lines\n");
        return written ? "" : "not written";
    });
    EXPECT_EQ(result, "");
    EXPECT_EQ(support::ReadFile(both), "first\na line\nthe lines\nlast\n");
}

// The script's lines of the read so far: on standard output in a process of its own, and in a
// read's process only their place on the channel, for the watching process to fill.
TEST(ResultLines, AreWrittenOrTheirPlaceMarked) {
    support::ScratchDirectory dir;
    const std::string out = dir.File("stdout");
    ReadResult wrongCard;
    wrongCard.outcome = ReadOutcome::kWrongCard;
    const std::string result = support::RunInChild("", [&]() -> std::string {
        if (std::freopen(out.c_str(), "w", stdout) == nullptr || !WriteResultLines(wrongCard)) {
            return "not written";
        }
        int ends[2];
        if (!support::OfferReadChannel(ends)) {
            return "no channel";
        }
        if (!ConnectReadChannel() || !WriteResultLines(wrongCard)) {
            return "no place marked";
        }
        close(ends[1]);
        char bytes[64];
        const ssize_t n = read(ends[0], bytes, sizeof bytes);
        ChannelDecoder decoder;
        if (n <= 0 || !decoder.Feed(std::string(bytes, static_cast<size_t>(n)))) {
            return "nothing on the channel";
        }
        return decoder.Frames() == std::vector<ChannelFrame>{{ChannelStream::kResultLines, ""}}
                   ? ""
                   : "another frame";
    });
    EXPECT_EQ(result, "");
    EXPECT_EQ(support::ReadFile(out), "Error! Wrong card inserted!\n");
}

}  // namespace
