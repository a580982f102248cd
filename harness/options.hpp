// The "--" options with a job of their own: --help, --version and --list-readers instead of a
// reading (--wait and --watch: watch.hpp). command_line.hpp says how they are matched.
#pragma once

#include <optional>

// An unknown "--" option anywhere on the command line (after the program's name): says so on
// standard error, for the first of them, and returns the exit code; nothing else of the
// command line is done, --help neither, and no reader is touched. None: nothing.
std::optional<int> RefuseUnknownOption(int count, const char* const* vector);

// Names each argument that has no effect on standard error, once, before the card is read.
void NameArgumentsWithoutEffect(int count, const char* const* vector);

// --help, -h, /?, --version, --list-readers: does what the first of them on the command line asks
// and returns the exit code; the run then ends before any reader is touched. None given: nothing.
std::optional<int> RunToolOption();
