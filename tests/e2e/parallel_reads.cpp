// nuvar-parallel-reads: the reads in processes of their own, alone, for the tests on the real
// stack: starts one read per reader given (at most BOUND at once), writes each read's output and
// result when it ends, as the program's one-shot run with those arguments would, and says on
// standard error, per read in the order they ended, "ended READER CODE"; last "most at once N".
// Its exit code is the highest of the reads'.
//
// Usage: nuvar-parallel-reads [--bound N] --reader READER... -- PROGRAM [ARGUMENTS...]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness/after_read.hpp"
#include "harness/command_line.hpp"
#include "harness/harness.hpp"
#include "harness/parallel_reads.hpp"
#include "output/registration.hpp"

namespace {

constexpr int kUsage = 64;

int Usage() {
    std::fputs("usage: nuvar-parallel-reads [--bound N] --reader READER... -- PROGRAM [ARGS...]\n",
               stderr);
    return kUsage;
}

}  // namespace

int main(int argc, char* argv[]) {
    size_t bound = 0;
    std::vector<std::string> readers;
    int i = 1;
    for (; i + 1 < argc && std::strcmp(argv[i], "--") != 0; i += 2) {
        if (std::strcmp(argv[i], "--bound") == 0) {
            bound = std::strtoul(argv[i + 1], nullptr, 0);
        } else if (std::strcmp(argv[i], "--reader") == 0) {
            readers.emplace_back(argv[i + 1]);
        } else {
            return Usage();
        }
    }
    if (i + 1 >= argc || readers.empty()) {
        return Usage();
    }
    const std::string program = argv[i + 1];
    const std::vector<std::string> arguments(argv + i + 2, argv + argc);
    if (bound == 0) {
        bound = readers.size();
    }

    RegisterOutputAtStartUp();
    // The reads' settings, as the program's own run takes them.
    ParseCommandLine(argc - i - 1, argv + i + 1);
    const RunSettings settings = ReadRunSettings(argc - i - 1, argv + i + 1);
    AfterReads after(settings);
    ParallelReads reads(program, arguments, bound, [&after](EndedRead read) {
        const int code = after.Take(read);
        std::fprintf(stderr, "ended %s %d\n", read.reader.c_str(), code);
    });
    size_t mostAtOnce = 0;
    for (const std::string& reader : readers) {
        reads.Start(reader);
        mostAtOnce = std::max(mostAtOnce, reads.Running());
    }
    reads.WaitForAll();
    std::fprintf(stderr, "most at once %zu\n", mostAtOnce);
    return after.HighestExitCode();
}
