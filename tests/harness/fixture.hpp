// The fixture of the harness tests: the fake PC/SC, a clean harness, and the recording sink
// registered as start-up registers the output sink.
#pragma once

#include <cstddef>
#include <string>

#include "output/output.hpp"
#include "tests/fakepcsc/fake_pcsc.hpp"
#include "tests/support/child.hpp"
#include "tests/support/recording_sink.hpp"
#include "tests/support/scratch.hpp"

using support::RestOfInput;
using support::RunInChild;
// The harness reads readers.ini in the working directory.
using ScratchDirectory = support::ScratchWorkingDirectory;

// The harness's messages, "I:" for information and "E:" for errors.
inline std::string HarnessLines() {
    return support::FlaggedLines(kHarnessMessage);
}

// Calls of one fake PC/SC function.
inline size_t CountOf(const std::string& function) {
    return fake::CallsOf(function).size();
}

class HarnessTest : public FakePcscTest {
  protected:
    void SetUp() override;
    void TearDown() override;
};
