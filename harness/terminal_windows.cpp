// Whether standard error is a console, on Windows.
#include <io.h>

#include <cstdio>

#include "harness/platform.hpp"

bool StandardErrorIsTerminal() {
    return _isatty(_fileno(stderr)) != 0;
}
