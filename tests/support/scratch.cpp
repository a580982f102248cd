/*
 * Makes uniquely named directories that their destructors remove, and reads and writes whole files
 * in binary mode. ScratchWorkingDirectory enters the directory its base class has just made; its
 * own destructor runs first, so the process steps out before the base removes it.
 */
#include "tests/support/scratch.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace support {

#if defined(_WIN32)
// No mkdtemp there: names are tried until one is new.
ScratchDirectory::ScratchDirectory() {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (unsigned attempt = 0;; ++attempt) {
        const std::filesystem::path candidate =
            base / ("nuvar-test." + std::to_string(std::rand()) + "." + std::to_string(attempt));
        // False means the name already exists, so the loop ends only with a directory made here.
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate.string();
            return;
        }
    }
}
#else
ScratchDirectory::ScratchDirectory() {
    const char* base = std::getenv("TMPDIR");
    // mkdtemp overwrites the six X's in place, so this string must be writable and afterwards
    // holds the real path. An empty TMPDIR counts as unset.
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/nuvar-test.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}
#endif

ScratchDirectory::~ScratchDirectory() {
    if (keep_) {
        return;
    }
    // The error_code overload reports failure without throwing, which in a destructor would end
    // the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void ScratchDirectory::Write(const std::string& name, const std::string& content) const {
    WriteFile(File(name), content);
}

ScratchWorkingDirectory::ScratchWorkingDirectory()
    : previous_(std::filesystem::current_path().string()) {
    std::filesystem::current_path(path());
}

ScratchWorkingDirectory::~ScratchWorkingDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
}

std::optional<std::string> ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

void WriteFile(const std::string& path, const std::string& content) {
    // The temporary stream is closed at the end of this statement, so the content can be read back
    // at once.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace support
