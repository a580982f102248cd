// Starting processes on Windows, for the reads in processes of their own and the hooks alike.
#pragma once

#include <windows.h>
#include <mutex>
#include <string>
#include <vector>

// One start at a time: a handle is inherited by whatever process starts while it is
// inheritable, so each start makes its handles inheritable only while it holds this lock.
std::mutex& ProcessStartLock();

// The attribute list of a start that gives the new process exactly these handles, whatever
// else is inheritable at that moment.
class InheritedHandles {
  public:
    explicit InheritedHandles(std::vector<HANDLE> handles);
    ~InheritedHandles();
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;

    // Null when the list could not be made.
    LPPROC_THREAD_ATTRIBUTE_LIST List() const { return ready_ ? list_ : nullptr; }

  private:
    std::vector<HANDLE> handles_;
    std::vector<char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
    bool ready_ = false;
};

// A job that ends every process in it when its last handle closes, as it does when this
// process ends however it ends. Null when the system refused one.
HANDLE KillOnCloseJob();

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
