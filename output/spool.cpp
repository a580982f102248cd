#include "output/spool.hpp"

#include <optional>

#include "output/platform.hpp"

std::unique_ptr<Spool> Spool::Open(const std::string& name, std::string* reason) {
    const int descriptor = OpenFileForAppending(name, reason);
    if (descriptor < 0) {
        return nullptr;
    }
    const std::optional<FileEnding> ending = FileEndingOf(descriptor, reason);
    if (!ending) {
        CloseDescriptor(descriptor);
        return nullptr;
    }
    if (*ending == FileEnding::kEmpty) {
        // Perhaps created now: its name too is to survive a crash.
        SyncDirectoryOf(name);
    }
    return std::unique_ptr<Spool>(
        new Spool(descriptor, *ending == FileEnding::kEmpty, *ending == FileEnding::kCut));
}

Spool::~Spool() {
    CloseDescriptor(descriptor_);
}

bool Spool::Append(std::string_view line, std::string* failure) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // One write: two appends of whole lines never mix; a second write for the rest of a short
    // one could meet another process's line in between.
    std::string bytes(cut_ ? "\n" : "");
    bytes += line;
    const std::optional<size_t> written = AppendBytes(descriptor_, bytes, failure);
    if (!written || *written != bytes.size()) {
        if (written) {
            *failure = "only " + std::to_string(*written) + " of " + std::to_string(bytes.size()) +
                       " bytes written";
        }
        // Whatever part of it went, the next line starts on a line of its own.
        cut_ = cut_ || (written && *written > 0);
        return false;
    }
    cut_ = false;
    return SyncToDisk(descriptor_, failure);
}
