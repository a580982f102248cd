#include "harness/profile.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Reads one line of any length without its line feed; false at the end of the file.
bool ReadLine(std::FILE* file, std::string& line) {
    line.clear();
    int c = 0;
    bool any = false;
    while ((c = std::fgetc(file)) != EOF) {
        any = true;
        if (c == '\n') {
            return true;
        }
        line.push_back(static_cast<char>(c));
    }
    return any;
}

std::optional<std::string> FindValue(const char* path, std::string_view section,
                                     std::string_view key) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "rb"));
    if (!file) {
        return std::nullopt;
    }
    bool inSection = false;
    std::string line;
    while (ReadLine(file.get(), line)) {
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
    const std::optional<std::string> found = FindValue(path, section, key);
    const char* value = found ? found->c_str() : (defaultValue ? defaultValue : "");
    // A value holding a zero byte ends there, as the caller sees it as a terminated string.
    const size_t length = strnlen(value, size - 1);
    std::memcpy(buffer, value, length);
    buffer[length] = '\0';
    return length;
}
