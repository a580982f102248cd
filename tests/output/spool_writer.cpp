// A writer of the spool for the tests: appends COUNT lines of LENGTH bytes to FILE, each
// "ID NUMBER " and then the letter ID up to the line's end, and says each one that Append
// reported written on standard output ("ID NUMBER"), as the watch reports a read only after
// its line is in the spool.
// usage: spool_writer FILE ID COUNT LENGTH
#include <cstdio>
#include <cstdlib>
#include <string>

#include "output/spool.hpp"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: spool_writer FILE ID COUNT LENGTH\n");
        return 2;
    }
    const std::string id = argv[2];
    const long count = std::strtol(argv[3], nullptr, 10);
    const size_t length = std::strtoul(argv[4], nullptr, 10);
    std::string reason;
    std::unique_ptr<Spool> spool = Spool::Open(argv[1], &reason);
    if (spool == nullptr) {
        std::fprintf(stderr, "spool_writer: %s\n", reason.c_str());
        return 1;
    }
    for (long number = 1; number <= count; ++number) {
        std::string line = id + " " + std::to_string(number) + " ";
        line.resize(length - 1, id[0]);
        line += '\n';
        std::string failure;
        if (!spool->Append(line, &failure)) {
            std::fprintf(stderr, "spool_writer: %s\n", failure.c_str());
            return 1;
        }
        std::printf("%s %ld\n", id.c_str(), number);
        std::fflush(stdout);
    }
    return 0;
}
