// The station's name and the random source on Linux.
#include <limits.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "output/identity.hpp"

std::optional<std::string> HostName() {
    char name[HOST_NAME_MAX + 1] = {};
    // A name cut at the buffer's end may lack its terminator.
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return std::nullopt;
    }
    return std::string(name, strnlen(name, sizeof name - 1));
}

bool SystemRandomBytes(uint8_t* bytes, size_t count) {
    // getrandom waits only until the kernel's source is first ready, early at boot.
    while (count > 0) {
        const ssize_t got = getrandom(bytes, count, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += got;
        count -= static_cast<size_t>(got);
    }
    return true;
}
