// The read channel's frames: their bytes, and the decoder against whatever a read's process may
// leave on its pipe (frames split anywhere, a process that stopped in the middle of one, bytes
// that are no channel's).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "output/channel.hpp"
#include "tests/support/cases.hpp"
#include "tests/support/child.hpp"

namespace {

using Stream = ChannelStream;

std::string Bytes(const std::vector<ChannelFrame>& frames) {
    std::string bytes;
    for (const ChannelFrame& frame : frames) {
        bytes += ChannelFrameBytes(frame.stream, frame.text);
    }
    return bytes;
}

const std::vector<ChannelFrame> kFrames = {
    {Stream::kFileOpened, std::string(1, static_cast<char>(Stream::kPlan))},
    {Stream::kFileOpened, std::string(1, static_cast<char>(Stream::kReport))},
    {Stream::kConsoleAttribute, AttributeText(12)},
    {Stream::kConsole, "Card connected with T=0\n"},
    {Stream::kReport, std::string("zero \0 inside\n", 14)},
    {Stream::kPlan, ""},
    {Stream::kConsole, std::string(70000, 'x')},
    {Stream::kStandardOutput, "\nSerial Number: 123456789A\n"},
    {Stream::kStandardError, "nuvar-read-num: a line of its own\n"},
    {Stream::kResultLines, ""},
    {Stream::kResult, std::string("\xa1\x00", 2)},
};

TEST(ChannelFrame, IsStreamLengthLeastSignificantFirstAndText) {
    const std::string report = {'\x04', '\x02', '\x00', '\x00', '\x00', 'a', 'b'};
    EXPECT_EQ(ChannelFrameBytes(Stream::kReport, "ab"), report);
    EXPECT_EQ(ChannelFrameBytes(Stream::kConsole, std::string(0x10203, 'y')).substr(0, 5),
              std::string("\x02\x03\x02\x01\x00", 5));
}

TEST(ChannelFrame, AttributeTravelsInTwoBytes) {
    EXPECT_EQ(AttributeOfText(AttributeText(12)), 12);
    EXPECT_EQ(AttributeOfText(AttributeText(0x1234)), 0x1234);
    EXPECT_EQ(AttributeOfText(""), std::nullopt);
    EXPECT_EQ(AttributeOfText("abc"), std::nullopt);
}

class ChannelPieces : public ::testing::TestWithParam<size_t> {};

// However the pipe hands the bytes over, the same frames come out, and nothing is left over.
TEST_P(ChannelPieces, GiveTheSameFrames) {
    const std::string bytes = Bytes(kFrames);
    ChannelDecoder decoder;
    for (size_t at = 0; at < bytes.size(); at += GetParam()) {
        ASSERT_TRUE(decoder.Feed(std::string_view(bytes).substr(at, GetParam())));
    }
    EXPECT_EQ(decoder.Frames(), kFrames);
    EXPECT_FALSE(decoder.Incomplete());
    EXPECT_FALSE(decoder.Refused());
}

INSTANTIATE_TEST_SUITE_P(Channel, ChannelPieces,
                         ::testing::Values(1, 2, 3, kFrameHeaderLength, 7, 4096, 1 << 20));

struct BrokenCase {
    const char* name;
    std::string bytes;
    size_t wholeFrames;  // of kFrames, kept
    bool incomplete;
    bool refused;
};

void PrintTo(const BrokenCase& c, std::ostream* out) {
    *out << c.name;
}

std::string Header(uint8_t stream, uint32_t length) {
    std::string header = ChannelFrameBytes(Stream::kConsole, "").substr(0, kFrameHeaderLength);
    header[0] = static_cast<char>(stream);
    for (size_t i = 1; i < kFrameHeaderLength; ++i) {
        header[i] = static_cast<char>(length & 0xFF);
        length >>= 8;
    }
    return header;
}

const std::string kTwo = Bytes({kFrames[0], kFrames[1]});
const std::string kThird = ChannelFrameBytes(kFrames[2].stream, kFrames[2].text);

const BrokenCase kBrokenCases[] = {
    {"NothingAtAll", "", 0, false, false},
    {"EndsInAHeader", kTwo + kThird.substr(0, 3), 2, true, false},
    {"EndsAfterAHeader", kTwo + kThird.substr(0, kFrameHeaderLength), 2, true, false},
    {"EndsOneByteShort", kTwo + kThird.substr(0, kThird.size() - 1), 2, true, false},
    {"StreamZero", kTwo + Header(0, 1) + "x", 2, false, true},
    {"StreamBeyondTheLast",
     kTwo + Header(static_cast<uint8_t>(static_cast<uint8_t>(kLastChannelStream) + 1), 1) + "x", 2,
     false, true},
    {"FrameTooLong", kTwo + Header(2, kLongestFrameText + 1), 2, false, true},
    {"GarbageFirst", "garbage", 0, false, true},
};

class ChannelBroken : public ::testing::TestWithParam<BrokenCase> {};

// The whole frames before the fault stay; what follows is not taken for output.
TEST_P(ChannelBroken, KeepsTheWholeFramesBefore) {
    const BrokenCase& c = GetParam();
    ChannelDecoder decoder;
    EXPECT_EQ(decoder.Feed(c.bytes), !c.refused);
    EXPECT_EQ(decoder.Frames(),
              std::vector<ChannelFrame>(
                  kFrames.begin(), kFrames.begin() + static_cast<std::ptrdiff_t>(c.wholeFrames)));
    EXPECT_EQ(decoder.Incomplete(), c.incomplete);
    EXPECT_EQ(decoder.Refused(), c.refused);
    if (c.refused) {
        // Nothing after a refusal counts, not even a whole frame.
        EXPECT_FALSE(decoder.Feed(kThird));
        EXPECT_EQ(decoder.Frames().size(), c.wholeFrames);
    }
}

INSTANTIATE_TEST_SUITE_P(Channel, ChannelBroken, ::testing::ValuesIn(kBrokenCases),
                         support::CaseName{});

TEST(ChannelDecoder, TakesTheLongestFrameAndRefusesAnOutputBeyondTheLongest) {
    ChannelDecoder decoder;
    const std::string longest =
        ChannelFrameBytes(Stream::kReport, std::string(kLongestFrameText, 'r'));
    size_t fed = 0;
    while (fed + longest.size() <= kLongestReadOutput) {
        ASSERT_TRUE(decoder.Feed(longest));
        fed += longest.size();
    }
    EXPECT_EQ(decoder.Frames().size(), fed / longest.size());
    EXPECT_FALSE(decoder.Feed(longest));
    EXPECT_TRUE(decoder.Refused());
}

struct ConnectCase {
    const char* name;
    const char* value;  // null: the variable is not set; "PIPE", "FILE": such a descriptor
    bool connected;
};

void PrintTo(const ConnectCase& c, std::ostream* out) {
    *out << c.name;
}

class ChannelConnect : public ::testing::TestWithParam<ConnectCase> {};

// Only a pipe is a channel: a wrong value never sends frames into a file or a terminal.
TEST_P(ChannelConnect, TakesOnlyAPipe) {
    const ConnectCase& c = GetParam();
    const std::string result = support::RunInChild("", [&]() -> std::string {
        int ends[2];
        if (pipe(ends) != 0) {
            return "no pipe";
        }
        std::string value = c.value != nullptr ? c.value : "";
        if (value == "PIPE") {
            value = std::to_string(ends[1]);
        } else if (value == "FILE") {
            value = std::to_string(open("/dev/null", O_WRONLY));
        }
        if (c.value == nullptr) {
            unsetenv(kReadChannelVariable);
        } else {
            setenv(kReadChannelVariable, value.c_str(), 1);
        }
        const bool connected = ConnectReadChannel();
        if (connected != ReadChannelConnected()) {
            return "asked twice, answered twice";
        }
        if (connected && (fcntl(ends[1], F_GETFD) & FD_CLOEXEC) == 0) {
            return "the channel would go to programs started later";
        }
        return connected ? "connected" : "not connected";
    });
    EXPECT_EQ(result, c.connected ? "connected" : "not connected");
}

const ConnectCase kConnectCases[] = {
    {"Pipe", "PIPE", true},
    {"NotSet", nullptr, false},
    {"Empty", "", false},
    {"NotANumber", "three", false},
    {"NumberAndMore", "3x", false},
    {"Negative", "-1", false},
    {"ClosedDescriptor", "999", false},
    {"NotAPipe", "FILE", false},
    {"TooLarge", "99999999999999999999", false},
};

INSTANTIATE_TEST_SUITE_P(Channel, ChannelConnect, ::testing::ValuesIn(kConnectCases),
                         support::CaseName{});

}  // namespace
