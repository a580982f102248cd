// The read channel's frames: their bytes, and the decoder against whatever a read's process may
// leave on its pipe (frames split anywhere, a process that stopped in the middle of one, bytes
// that are no channel's).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "output/channel.hpp"
#include "tests/support/cases.hpp"
#include "tests/support/child.hpp"
#include "tests/support/scratch.hpp"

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
    // null: the variable is not set. "CHANNEL" stands for the read's end of a channel as the
    // watch offers it, "TOKEN" for its token, "PIPE" and "FILE" for such a descriptor.
    const char* value;
    bool connected;
};

void PrintTo(const ConnectCase& c, std::ostream* out) {
    *out << c.name;
}

class ChannelConnect : public ::testing::TestWithParam<ConnectCase> {};

std::string Replaced(std::string text, const std::string& mark, const std::string& by) {
    for (size_t at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at + by.size())) {
        text.replace(at, mark.size(), by);
    }
    return text;
}

// Only the channel with its token waiting on it is one: a variable inherited from elsewhere,
// stale or made up never sends frames into a pipe, a file or a terminal, and says so once.
TEST_P(ChannelConnect, TakesOnlyTheChannelWithItsToken) {
    const ConnectCase& c = GetParam();
    support::ScratchDirectory dir;
    const std::string errors = dir.File("stderr");
    const std::string result = support::RunInChild("", [&]() -> std::string {
        if (std::freopen(errors.c_str(), "w", stderr) == nullptr) {
            return "no standard error";
        }
        int ends[2];
        int pipeEnds[2];
        if (!support::OfferReadChannel(ends) || pipe(pipeEnds) != 0) {
            return "no channel";
        }
        const std::string offered = std::getenv(kReadChannelVariable);
        const std::string token = offered.substr(offered.find(':') + 1);
        std::string value = c.value != nullptr ? c.value : "";
        value = Replaced(value, "CHANNEL", std::to_string(ends[1]));
        value = Replaced(value, "TOKEN", token);
        value = Replaced(value, "PIPE", std::to_string(pipeEnds[1]));
        value = Replaced(value, "FILE", std::to_string(open("/dev/null", O_WRONLY)));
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
        // A channel that was not taken keeps its token for whoever it is meant for.
        char waiting[64];
        const ssize_t left = recv(ends[1], waiting, sizeof waiting, MSG_DONTWAIT);
        if (!connected && left != static_cast<ssize_t>(token.size())) {
            return "the token was taken";
        }
        return connected ? "connected" : "not connected";
    });
    EXPECT_EQ(result, c.connected ? "connected" : "not connected");
    EXPECT_EQ(support::ReadFile(errors).value_or(""),
              c.connected || c.value == nullptr
                  ? ""
                  : "nuvar-read-num: NUVAR_READ_CHANNEL names no read channel of this "
                    "program's: ignored\n");
}

const ConnectCase kConnectCases[] = {
    {"Channel", "CHANNEL:TOKEN", true},
    {"NotSet", nullptr, false},
    {"Empty", "", false},
    // What an older program set, and what a user may have exported.
    {"NumberAlone", "CHANNEL", false},
    {"StandardOutput", "1", false},
    {"OtherToken", "CHANNEL:3f9c2a6e-0d14-4b7a-9e55-2c1d8b7f6a02", false},
    {"TokenCut", "CHANNEL:3f9c2a6e", false},
    {"EmptyToken", "CHANNEL:", false},
    {"TokenOnAPipe", "PIPE:TOKEN", false},
    {"NotANumber", "three:TOKEN", false},
    {"NumberAndMore", "3x:TOKEN", false},
    {"Negative", "-1:TOKEN", false},
    {"ClosedDescriptor", "999:TOKEN", false},
    {"AFile", "FILE:TOKEN", false},
    {"TooLarge", "99999999999999999999:TOKEN", false},
};

INSTANTIATE_TEST_SUITE_P(Channel, ChannelConnect, ::testing::ValuesIn(kConnectCases),
                         support::CaseName{});

}  // namespace
