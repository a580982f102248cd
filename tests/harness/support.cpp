/*
 * Gives the harness tests a recording message sink, a forked child with its own standard input,
 * and a temporary working directory. SetUp empties the recorded list and installs CaptureSink, so
 * HarnessLines shows what came since the test began. A child from RunInChild works on a copy of
 * that list, so its body has to return as text whatever the parent should see. TearDown closes
 * leftover sessions while the fake PC/SC is still up, and only then lets the base class finish.
 */
#include "tests/harness/support.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "harness/harness.hpp"
#include "harness/testing.hpp"
#include "output/output.hpp"

std::vector<Message>& Messages() {
    static std::vector<Message> messages;
    return messages;
}

// Only the low byte of messageType is kept as the type, so 0x0102 is recorded as 2.
int32_t CaptureSink(uint32_t, const char* text, uint32_t messageType, uint32_t flags) {
    Messages().push_back({messageType & 0xff, flags, text});
    return 0;
}

std::string HarnessLines() {
    std::string lines;
    for (const Message& message : Messages()) {
        if (message.type == 2) {
            // The flags are compared as a whole: an error flag combined with another bit shows as
            // "?:".
            lines += (message.flags == kError ? "E:" : message.flags == kInfo ? "I:" : "?:");
            lines += message.text;
        }
    }
    return lines;
}

// Reading through stdio also returns characters already buffered from the file but not yet
// consumed.
std::string RestOfInput() {
    std::string rest;
    for (int c = std::getchar(); c != EOF; c = std::getchar()) {
        rest.push_back(static_cast<char>(c));
    }
    return rest;
}

size_t CountOf(const std::string& function) {
    return fake::CallsOf(function).size();
}

std::string RunInChild(const std::string& input, const std::function<std::string()>& body) {
    char inputPath[] = "/tmp/harness-stdin-XXXXXX";
    const int inputFd = mkstemp(inputPath);
    if (inputFd < 0 ||
        write(inputFd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
        return "cannot write the input file";
    }
    close(inputFd);
    int channel[2];
    if (pipe(channel) != 0) {
        return "cannot make a pipe";
    }
    // Output still buffered at the fork would exist in both processes and could appear twice.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        close(channel[0]);
        close(channel[1]);
        unlink(inputPath);
        return "cannot fork";
    }
    if (child == 0) {
        close(channel[0]);
        std::string result;
        if (std::freopen(inputPath, "r", stdin) == nullptr) {
            result = "cannot open the input file";
        } else {
            try {
                result = body();
            } catch (...) {
                result = "the body threw";
            }
        }
        size_t done = 0;
        while (done < result.size()) {
            const ssize_t n = write(channel[1], result.data() + done, result.size() - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<size_t>(n);
        }
        // No exit handlers: the parent's test state belongs to the parent.
        _exit(0);
    }
    // The read loop ends only when every write end is closed, including the parent's own copy.
    close(channel[1]);
    std::string result;
    char chunk[4096];
    ssize_t n = 0;
    // Read to the end before waiting: a child whose result overfills the pipe blocks until someone
    // reads.
    while ((n = read(channel[0], chunk, sizeof chunk)) > 0) {
        result.append(chunk, static_cast<size_t>(n));
    }
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    unlink(inputPath);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "child ended abnormally, status " + std::to_string(status) + ": " + result;
    }
    return result;
}

ScratchDirectory::ScratchDirectory() : previous_(std::filesystem::current_path()) {
    char pattern[] = "/tmp/harness-cwd-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) {
        std::abort();
    }
    path_ = made;
    std::filesystem::current_path(path_);
}

ScratchDirectory::~ScratchDirectory() {
    // Leave the directory before removing it, so the process does not stand in a deleted one.
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void ScratchDirectory::Write(const std::string& name, const std::string& content) const {
    std::ofstream(path_ + "/" + name, std::ios::binary) << content;
}

void HarnessTest::SetUp() {
    FakePcscTest::SetUp();
    ResetHarnessForTests();
    Messages().clear();
    SetMessageSink(CaptureSink, 1);
}

void HarnessTest::TearDown() {
    // Sessions that a run leaves behind by design (the listing session) or after a failure.
    for (ReaderSlot& slot : ReaderContext.slots) {
        if (slot.session != nullptr) {
            try {
                CIOClose(slot.session);
            } catch (...) {
                ADD_FAILURE() << "a session of the test could not be closed";
            }
            // Cleared even when closing failed, so the slot holds no stale pointer afterwards.
            slot.session = nullptr;
        }
    }
    FakePcscTest::TearDown();
}
