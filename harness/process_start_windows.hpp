// Starting processes on Windows, for the reads in processes of their own and the hooks alike.
#pragma once

#include <mutex>
#include <string>

// One start at a time: a handle is inherited by whatever process starts while it is
// inheritable, so each start makes its handles inheritable only while it holds this lock.
std::mutex& ProcessStartLock();

// One argument as the Microsoft C runtime of the started program splits its command line
// again: in quotes when it holds a blank, a tab, a line end or a quote or is empty, a quote and
// the backslashes before one (or before the closing quote) escaped with a backslash each.
inline std::string QuotedArgument(const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
        return argument;
    }
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    quoted += '"';
    return quoted;
}
