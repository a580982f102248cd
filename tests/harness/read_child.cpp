// harness_read_child: stands for the program in a read's process, for the tests of the reads in
// processes of their own. It is started as "harness_read_child -aREADER WHAT [VALUE]" and does
// WHAT on the read channel that NUVAR_READ_CHANNEL names:
//   pieces CODE    three frames, a byte per write, then exit CODE
//   silent CODE    nothing, exit CODE
//   reader         one frame of standard output: its first argument, "-aREADER"
//   complains      "complaint" on standard error, then a frame, then its last words there
//   floods N       N bytes "e" on standard error, then a frame
//   cut            one frame and half of the next, then dies by SIGKILL
//   killed         one frame, then dies by SIGKILL
//   garbage        bytes that are no frame, then waits to be ended
//   after DIR      waits until DIR/READER exists, removes it, then one frame "READER done",
//                  exit 0
//   result CODE    a line of its own on standard error, then the result of a read of READER
//                  that ended with CODE, then exit CODE
//   bad-result     a result frame that holds no result, exit 0
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "output/channel.hpp"
#include "output/read_result.hpp"

namespace {

constexpr int kUsage = 64;
constexpr auto kLookAgainAfter = std::chrono::milliseconds(5);

int channel = -1;

void Send(const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = write(channel, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            std::_Exit(kUsage);
        }
        done += static_cast<size_t>(n);
    }
}

std::string Frame(const std::string& text) {
    return ChannelFrameBytes(ChannelStream::kStandardOutput, text);
}

}  // namespace

int main(int argc, char* argv[]) {
    const char* variable = std::getenv(kReadChannelVariable);
    if (argc < 3 || variable == nullptr) {
        return kUsage;
    }
    channel = std::atoi(variable);
    // The token the watch sent first, taken as the program takes it.
    char token[kChannelTokenLength];
    if (recv(channel, token, sizeof token, MSG_DONTWAIT) != static_cast<ssize_t>(sizeof token)) {
        return kUsage;
    }
    const std::string what = argv[2];
    const std::string value = argc > 3 ? argv[3] : "";
    if (what == "pieces") {
        const std::string bytes = Frame("one\n") + Frame("") + Frame("three\n");
        for (char byte : bytes) {
            Send(std::string(1, byte));
        }
        return std::atoi(value.c_str());
    }
    if (what == "silent") {
        return std::atoi(value.c_str());
    }
    if (what == "reader") {
        Send(Frame(argv[1]));
        return 0;
    }
    if (what == "complains") {
        std::fputs("complaint\n", stderr);
        std::fflush(stderr);
        Send(Frame("result\n"));
        std::fputs("last words\n", stderr);
        return 0;
    }
    if (what == "floods") {
        const std::string flood(std::strtoul(value.c_str(), nullptr, 10), 'e');
        std::fwrite(flood.data(), 1, flood.size(), stderr);
        std::fflush(stderr);
        Send(Frame("result\n"));
        return 0;
    }
    if (what == "cut" || what == "killed") {
        Send(Frame("whole\n"));
        if (what == "cut") {
            Send(Frame("half of it\n").substr(0, 8));
        }
        raise(SIGKILL);
    }
    if (what == "garbage") {
        Send("this is no frame");
        pause();
    }
    if (what == "result") {
        ReadResult result;
        result.reader = argv[1] + std::strlen("-a");
        result.outcome = ReadOutcome::kWrongCard;
        result.failure = "the card said no";
        result.exitCode = std::atoi(value.c_str());
        Send(ChannelFrameBytes(ChannelStream::kStandardError, "nuvar-read-num: my line\n") +
             ChannelFrameBytes(ChannelStream::kResult, ResultFrameText(result)));
        return result.exitCode;
    }
    if (what == "bad-result") {
        Send(ChannelFrameBytes(ChannelStream::kResult, "no result"));
        return 0;
    }
    if (what == "after") {
        const std::string reader = argv[1] + std::strlen("-a");
        const std::filesystem::path go = std::filesystem::path(value) / reader;
        while (!std::filesystem::remove(go)) {
            std::this_thread::sleep_for(kLookAgainAfter);
        }
        Send(Frame(reader + " done\n"));
        return 0;
    }
    return kUsage;
}
