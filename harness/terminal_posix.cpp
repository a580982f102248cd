// Whether standard error is a terminal, on Linux.
#include <unistd.h>

#include "harness/platform.hpp"

bool StandardErrorIsTerminal() {
    return isatty(STDERR_FILENO) == 1;
}
