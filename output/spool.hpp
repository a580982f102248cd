// The spool of --append: a local file that every read's record is appended to, one line each,
// on the disk before the read is told anywhere else, so that a shipper (tail -F, Fluent Bit,
// Vector) can take the reads on while the network or the register is away.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

class Spool {
  public:
    // Opens the file for appending only, created with mode 0640 when new. A symbolic link, a
    // file with a second name, a directory or a device in its place is refused, as for the
    // report files: none, and why in `reason`.
    static std::unique_ptr<Spool> Open(const std::string& name, std::string* reason);
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    // The file was empty when it was opened: a CSV spool begins with its header row.
    bool WasEmpty() const { return wasEmpty_; }

    // Appends one record's line (with its line end) in one write and flushes it to the disk;
    // true once it is there whole. A line that another process appends at the same time stays
    // apart from it. After a line that was cut (a full disk, a writer killed in the middle of
    // one, also before this spool was opened), the next line starts on a line of its own. Safe
    // to call from several threads.
    bool Append(std::string_view line, std::string* failure);

  private:
    Spool(int descriptor, bool wasEmpty, bool cut)
        : descriptor_(descriptor), wasEmpty_(wasEmpty), cut_(cut) {}

    std::mutex mutex_;
    const int descriptor_;
    const bool wasEmpty_;
    bool cut_;  // the file may end inside a line
};
