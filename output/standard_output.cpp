// The standard descriptors of the run and the result lines written to standard output.
#include <fcntl.h>
#include <unistd.h>
#if defined(_WIN32)
#include <io.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "output/output.hpp"

namespace {

constexpr int kStandardDescriptors = 3;
#if defined(_WIN32)
constexpr const char* kNullDevice = "NUL";
#else
constexpr const char* kNullDevice = "/dev/null";
#endif
// The exit code of a run that fails outside its card script.
constexpr int kExitFailure = 1;

bool closedAtStart[kStandardDescriptors] = {};

bool IsOpen(int descriptor) {
#if defined(_WIN32)
    return _get_osfhandle(descriptor) != -1;
#else
    return fcntl(descriptor, F_GETFD) >= 0 || errno != EBADF;
#endif
}

}  // namespace

void SettleStandardDescriptors() {
    for (int descriptor = 0; descriptor < kStandardDescriptors; ++descriptor) {
        if (IsOpen(descriptor)) {
            continue;
        }
        closedAtStart[descriptor] = true;
        const int placeholder = open(kNullDevice, descriptor == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (placeholder != descriptor) {
            // A file or socket opened later would take the free number and receive what is
            // meant for the standard descriptor: the run cannot go on safely.
            if (placeholder < 0 || dup2(placeholder, descriptor) != descriptor) {
                _exit(kExitFailure);
            }
            close(placeholder);
        }
    }
}

bool WasClosedAtStart(int descriptor) {
    return descriptor >= 0 && descriptor < kStandardDescriptors && closedAtStart[descriptor];
}

bool WriteStandardOutput(std::string_view text) {
    if (WasClosedAtStart(STDOUT_FILENO)) {
        return false;
    }
    const size_t written = std::fwrite(text.data(), 1, text.size(), stdout);
    const bool flushed = std::fflush(stdout) == 0;
    return written == text.size() && flushed && std::ferror(stdout) == 0;
}
