#include "harness/options.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "cardio/pcsc_codes.hpp"
#include "cardio/readers.hpp"
#include "harness/command_line.hpp"
#include "harness/harness.hpp"
#include "output/output.hpp"

namespace {

// The answer on standard output, in full, or a failure.
int Answer(const std::string& text) {
    if (!WriteStandardOutput(text)) {
        SayOnStandardError(kOutputLost);
        return kExitFailure;
    }
    return kExitSuccess;
}

int CannotList(uint32_t code) {
    SayOnStandardError("cannot list the readers: " + cardio::PcscReason(code));
    return kExitFailure;
}

// On a context of its own rather than through a library session, whose failures would go to the
// console and the report file: here the names belong on standard output and the reason on
// standard error.
int ListReaders() {
    std::vector<std::string> names;
    const cardio::PcscAnswer answer = cardio::ListReaders(names);
    if (!answer.Done()) {
        return CannotList(answer.code);
    }
    std::string list;
    for (const std::string& name : names) {
        list.append(name).push_back('\n');
    }
    return Answer(list);
}

}  // namespace

int RunToolOption(const OptionRow& option) {
    if (&option == &option::kVersion) {
        return Answer(std::string(kProgramName) + " " + NUVAR_VERSION + "\n");
    }
    if (&option == &option::kListReaders) {
        return ListReaders();
    }
    return Answer(UsageText());
}
