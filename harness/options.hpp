// The "--" options with a job of their own: --help, --version and --list-readers instead of a
// reading (--wait and --watch: watch.hpp). command_line.hpp says how they are matched.
#pragma once

struct OptionRow;

// --help, -h, /?, --version, --list-readers: does what the option asks and returns the exit code;
// the run then ends before any reader is touched.
int RunToolOption(const OptionRow& option);
