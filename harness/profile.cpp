#include "harness/profile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "harness/platform.hpp"

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Names are ASCII by convention; bytes above 0x7f are compared as they are, since their case
// depends on a code page the file does not declare.
char FoldAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i])) {
            return false;
        }
    }
    return true;
}

std::string_view Unquote(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

// Room held of each line beyond what the caller's buffer takes: enough for any name, the
// equals sign, blanks and quotes of a line written by hand.
constexpr size_t kLineRoom = 4096;
constexpr size_t kReadChunk = 65536;

// Only a regular file is read: a FIFO, a device or a directory in its place (or behind a link)
// counts as no file at all, and nothing waits in the opening.
int OpenRegularFile(const char* path) {
    struct stat info {};
    if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) {
        return -1;
    }
    const int handle = open(path, kProfileReadFlags);
    if (handle < 0) {
        return -1;
    }
    if (fstat(handle, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(handle);
        return -1;
    }
    return handle;
}

// What a Windows editor saving in UTF-8 puts at the start of the file.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// UTF-16's marks, as Notepad's "Unicode" and PowerShell 5's ">" write them.
constexpr std::string_view kUtf16LittleEndianMark = "\xFF\xFE";
constexpr std::string_view kUtf16BigEndianMark = "\xFE\xFF";
constexpr char16_t kFirstHighSurrogate = 0xD800;
constexpr char16_t kFirstLowSurrogate = 0xDC00;
constexpr unsigned kBitsPerByte = 8;

enum class Encoding { kBytes, kUtf16LittleEndian, kUtf16BigEndian };

// Lines of a file, each without its line feed and held up to a limit: the rest of a longer
// line is read through and dropped, so no line costs more memory than the limit. A byte-order
// mark at the start of the file is no part of its first line. A file that begins with UTF-16's
// mark is read as UTF-16 text, in the program's 8-bit code page (AnsiFromUtf16); the limit
// counts the bytes of that text.
class LineReader {
  public:
    LineReader(int handle, size_t limit) : handle_(handle), limit_(limit) {}
    ~LineReader() { close(handle_); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // False at the end of the file (a read error ends it too).
    bool Next(std::string& line) {
        line.clear();
        bool any = false;
        for (;;) {
            if (begin_ == end_ && !Fill()) {
                return any;
            }
            any = true;
            const char* start = data_ + begin_;
            const size_t available = end_ - begin_;
            const auto* feed = static_cast<const char*>(std::memchr(start, '\n', available));
            const size_t length = feed != nullptr ? static_cast<size_t>(feed - start) : available;
            line.append(start, std::min(length, limit_ - std::min(limit_, line.size())));
            if (feed != nullptr) {
                begin_ += length + 1;
                return true;
            }
            begin_ = end_;
        }
    }

  private:
    // The next piece of text; false at the end of the file.
    bool Fill() {
        for (;;) {
            const ssize_t got = read(handle_, buffer_.get(), kReadChunk);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            const size_t size = got > 0 ? static_cast<size_t>(got) : 0;
            size_t skip = 0;
            if (atStart_) {
                atStart_ = false;
                skip = TakeByteOrderMark(std::string_view(buffer_.get(), size));
            }
            if (encoding_ == Encoding::kBytes) {
                data_ = buffer_.get();
                begin_ = skip;
                end_ = size;
                return got > 0;
            }
            Decode(std::string_view(buffer_.get(), size).substr(skip), got <= 0);
            data_ = decoded_.data();
            begin_ = 0;
            end_ = decoded_.size();
            if (got <= 0 || end_ > 0) {
                return end_ > 0;
            }
        }
    }

    // The mark's length, and the encoding it names.
    size_t TakeByteOrderMark(std::string_view start) {
        for (const auto& [mark, encoding] :
             {std::pair{kByteOrderMark, Encoding::kBytes},
              std::pair{kUtf16LittleEndianMark, Encoding::kUtf16LittleEndian},
              std::pair{kUtf16BigEndianMark, Encoding::kUtf16BigEndian}}) {
            if (start.substr(0, mark.size()) == mark) {
                encoding_ = encoding;
                return mark.size();
            }
        }
        return 0;
    }

    // UTF-16 code units from the bytes, with the odd byte and a high surrogate at the end held
    // back for the next piece, which completes them; at the end of the file they are text too.
    void Decode(std::string_view bytes, bool atEnd) {
        pendingBytes_.append(bytes);
        std::u16string units;
        units.swap(pendingUnits_);
        size_t i = 0;
        for (; i + 1 < pendingBytes_.size(); i += 2) {
            const auto first = static_cast<unsigned char>(pendingBytes_[i]);
            const auto second = static_cast<unsigned char>(pendingBytes_[i + 1]);
            units += static_cast<char16_t>(encoding_ == Encoding::kUtf16LittleEndian
                                               ? (second << kBitsPerByte | first)
                                               : (first << kBitsPerByte | second));
        }
        pendingBytes_.erase(0, i);
        if (!atEnd && !units.empty() && units.back() >= kFirstHighSurrogate &&
            units.back() < kFirstLowSurrogate) {
            pendingUnits_ = units.back();
            units.pop_back();
        }
        // An odd byte at the very end is half a character: dropped.
        decoded_ = AnsiFromUtf16(units);
    }

    int handle_;
    size_t limit_;
    bool atStart_ = true;
    Encoding encoding_ = Encoding::kBytes;
    std::unique_ptr<char[]> buffer_{new char[kReadChunk]};
    std::string pendingBytes_;
    std::u16string pendingUnits_;
    std::string decoded_;
    const char* data_ = nullptr;
    size_t begin_ = 0;
    size_t end_ = 0;
};

std::optional<std::string> FindValue(const char* path, std::string_view section,
                                     std::string_view key, size_t valueRoom) {
    const int handle = OpenRegularFile(path);
    if (handle < 0) {
        return std::nullopt;
    }
    LineReader lines(handle, valueRoom + std::min(kLineRoom, SIZE_MAX - valueRoom));
    bool inSection = false;
    std::string line;
    while (lines.Next(line)) {
        const std::string_view text = Trim(line);
        if (text.empty() || text.front() == ';') {
            continue;
        }
        if (text.front() == '[') {
            const size_t close = text.rfind(']');
            if (close == std::string_view::npos) {
                continue;
            }
            if (inSection) {
                // Only the first section of that name is read.
                return std::nullopt;
            }
            inSection = SameName(Trim(text.substr(1, close - 1)), section);
            continue;
        }
        if (!inSection) {
            continue;
        }
        const size_t equals = text.find('=');
        const std::string_view name = Trim(text.substr(0, equals));
        if (!SameName(name, key)) {
            continue;
        }
        if (equals == std::string_view::npos) {
            return std::string();
        }
        return std::string(Unquote(Trim(text.substr(equals + 1))));
    }
    return std::nullopt;
}

}  // namespace

size_t ReadProfileString(const char* path, const char* section, const char* key,
                         const char* defaultValue, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    const std::optional<std::string> found = FindValue(path, section, key, size);
    const char* value = found ? found->c_str() : (defaultValue ? defaultValue : "");
    // A value holding a zero byte ends there, as the caller sees it as a terminated string.
    const size_t length = strnlen(value, size - 1);
    std::memcpy(buffer, value, length);
    buffer[length] = '\0';
    return length;
}
