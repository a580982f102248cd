// What the harness tests share: a sink that records the messages, a child process with its own
// standard input, and a scratch working directory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/fakepcsc/fake_pcsc.hpp"

struct Message {
    uint32_t type;
    uint32_t flags;
    std::string text;
};

std::vector<Message>& Messages();
int32_t CaptureSink(uint32_t context, const char* text, uint32_t messageType, uint32_t flags);

// The messages of the harness (type 2 after registration at level 1), each prefixed "I:" for
// information or "E:" for an error, so that one string shows texts, order and flags.
std::string HarnessLines();

// Runs `body` in a forked child whose standard input is a file holding `input`, and returns
// what `body` returned, or a text describing how the child failed.
std::string RunInChild(const std::string& input, const std::function<std::string()>& body);

// Everything still unread on standard input.
std::string RestOfInput();

// Calls of one fake PC/SC function.
size_t CountOf(const std::string& function);

// Makes a fresh empty directory the working directory for the test and goes back afterwards.
class ScratchDirectory {
  public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    void Write(const std::string& name, const std::string& content) const;

  private:
    std::string previous_;
    std::string path_;
};

// The fake PC/SC, a clean harness and the recording sink for every test.
class HarnessTest : public FakePcscTest {
  protected:
    void SetUp() override;
    void TearDown() override;
};
