// Scratch directories and whole files, for tests that write files or run in a directory of
// their own.
#pragma once

#include <optional>
#include <string>

namespace support {

// A fresh empty directory under $TMPDIR (or /tmp), removed with everything in it at the end.
class ScratchDirectory {
  public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    void Write(const std::string& name, const std::string& content) const;
    // Leaves the directory in place at the end, for a look at what a failed test left.
    void Keep() { keep_ = true; }

  private:
    std::string path_;
    bool keep_ = false;
};

// A scratch directory that is the working directory until the end of the scope.
class ScratchWorkingDirectory : public ScratchDirectory {
  public:
    ScratchWorkingDirectory();
    ~ScratchWorkingDirectory();

  private:
    std::string previous_;
};

// The content of a file, or none when it cannot be read.
std::optional<std::string> ReadFile(const std::string& path);
// Writes the file anew with exactly these bytes.
void WriteFile(const std::string& path, const std::string& content);

}  // namespace support
