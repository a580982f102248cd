// ReadProfileString on arbitrary file content, names and buffer sizes from 1 to 300 bytes: it
// must give exactly what a plain model of the readers file's rules gives, and never write past
// the buffer. Lines longer than the part of a line that counts are made from short inputs. A
// file with UTF-16's byte-order mark is, for the model, its text converted to Windows-1251 by
// iconv, one character at a time.
#include <fcntl.h>
#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/profile.hpp"

namespace {

constexpr size_t kLargestBuffer = 300;
// Of each line, the buffer's size and this many bytes more count; the rest is dropped.
constexpr size_t kLineRoom = 4096;
// In the input, this byte and the next stand for that next byte repeated kStretch times.
constexpr char kStretchMark = '\x01';
constexpr size_t kStretch = 1024;

// Names asked for: the program's own, other cases and blanks around them, and names that only
// a careless comparison would match.
const char* const kSections[] = {"Readers", "readers", "READERS", "Reader", "Readers ", "", "[x]"};
const char* const kKeys[] = {"#First", "#first", "#Second", "#SECOND", "#", "", "a=b", "#Firs"};
const char* const kDefaults[] = {"", "fallback", nullptr};

// The rules, read line by line as someone editing the file by hand would read them.
bool Blank(char c) {
    return std::strchr(" \t\r\v\f", c) != nullptr && c != '\0';
}

std::string Stripped(const std::string& text) {
    size_t first = 0;
    size_t last = text.size();
    while (first < last && Blank(text[first])) {
        ++first;
    }
    while (last > first && Blank(text[last - 1])) {
        --last;
    }
    return text.substr(first, last - first);
}

bool SameIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c;
        };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// The lines without their line feeds, each cut to the part that counts.
std::vector<std::string> Lines(const std::string& content, size_t counted) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) {
            end = content.size();
        }
        lines.push_back(content.substr(start, std::min(end - start, counted)));
        start = end + 1;
    }
    return lines;
}

std::string Stretched(std::string_view input) {
    std::string content;
    for (size_t i = 0; i < input.size(); ++i) {
        if (input[i] == kStretchMark && i + 1 < input.size()) {
            content.append(kStretch, input[++i]);
        } else {
            content.push_back(input[i]);
        }
    }
    return content;
}

// A file saved by a Windows editor in UTF-8 begins with this mark, which belongs to no line.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Windows-1251's byte for each UTF-16 code unit that is a character, "?" where iconv has none.
const std::vector<char>& Windows1251Bytes() {
    static const std::vector<char> bytes = [] {
        std::vector<char> table(0x10000, '?');
        iconv_t converter = iconv_open("CP1251", "UTF-16LE");
        if (converter == reinterpret_cast<iconv_t>(-1)) {
            std::perror("fuzz_profile: iconv_open");
            std::abort();
        }
        for (uint32_t unit = 0; unit < 0x10000; ++unit) {
            if (unit >= 0xD800 && unit <= 0xDFFF) {
                continue;  // half a character
            }
            char in[2] = {static_cast<char>(unit & 0xff), static_cast<char>(unit >> 8)};
            char out[4];
            char* from = in;
            char* to = out;
            size_t inLeft = sizeof in;
            size_t outLeft = sizeof out;
            iconv(converter, nullptr, nullptr, nullptr, nullptr);
            if (iconv(converter, &from, &inLeft, &to, &outLeft) != static_cast<size_t>(-1) &&
                outLeft == sizeof out - 1) {
                table[unit] = out[0];
            }
        }
        iconv_close(converter);
        return table;
    }();
    return bytes;
}

// UTF-16 (after its mark) as the program's text: each character its Windows-1251 byte or "?",
// a surrogate pair one "?", an odd last byte dropped.
std::string FromUtf16(std::string_view bytes, bool bigEndian) {
    std::vector<uint16_t> units;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto a = static_cast<uint8_t>(bytes[i]);
        const auto b = static_cast<uint8_t>(bytes[i + 1]);
        units.push_back(static_cast<uint16_t>(bigEndian ? (a << 8 | b) : (b << 8 | a)));
    }
    std::string text;
    for (size_t i = 0; i < units.size(); ++i) {
        const bool high = units[i] >= 0xD800 && units[i] < 0xDC00;
        if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            ++i;
        }
        text += Windows1251Bytes()[units[i]];
    }
    return text;
}

// The value of the key in the first section of the name, or none.
std::optional<std::string> ModelValue(std::string content, const std::string& section,
                                      const std::string& key, size_t bufferSize) {
    if (content.rfind(kByteOrderMark, 0) == 0) {
        content.erase(0, kByteOrderMark.size());
    } else if (content.rfind("\xFF\xFE", 0) == 0 || content.rfind("\xFE\xFF", 0) == 0) {
        content = FromUtf16(std::string_view(content).substr(2), content[0] == '\xFE');
    }
    enum { Before, Inside } where = Before;
    for (const std::string& raw : Lines(content, bufferSize + kLineRoom)) {
        const std::string line = Stripped(raw);
        if (line.empty() || line[0] == ';') {
            continue;  // blank line or comment
        }
        if (line[0] == '[') {
            const size_t close = line.find_last_of(']');
            if (close == std::string::npos) {
                continue;  // not a section header, and no key line either
            }
            if (where == Inside) {
                return std::nullopt;  // the section ended without the key
            }
            where =
                SameIgnoringCase(Stripped(line.substr(1, close - 1)), section) ? Inside : Before;
            continue;
        }
        if (where != Inside) {
            continue;
        }
        const size_t equals = line.find('=');
        if (!SameIgnoringCase(Stripped(line.substr(0, equals)), key)) {
            continue;
        }
        if (equals == std::string::npos) {
            return std::string();  // a key without "=" has the empty value
        }
        std::string value = Stripped(line.substr(equals + 1));
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') &&
            value.back() == value[0]) {
            value = value.substr(1, value.size() - 2);
        }
        return value;
    }
    return std::nullopt;
}

// What the caller's buffer holds afterwards: the value (or the default) up to its first zero
// byte, cut to size - 1 bytes.
std::string ModelResult(const std::optional<std::string>& value, const char* defaultValue,
                        size_t size) {
    std::string result = value ? *value : (defaultValue != nullptr ? defaultValue : "");
    result = result.substr(0, result.find('\0'));
    return result.substr(0, size - 1);
}

std::string& FilePath() {
    static std::string path;
    return path;
}

void WriteFile(const std::string& content) {
    const int file = open(FilePath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0 ||
        write(file, content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
        close(file) != 0) {
        std::perror("fuzz_profile: writing the file");
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/fuzz-profile-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    FilePath() = std::string(pattern) + "/readers.ini";
    static const std::string directory = pattern;
    std::atexit([] {
        unlink(FilePath().c_str());
        rmdir(directory.c_str());
    });
    return 0;
}

// Input: two bytes of buffer size, one each choosing the section, the key and the default
// (bit 7 of the last: no file at all), then the file's content, in which the byte 01 and the
// byte after it stand for 1024 of that byte.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kHeader = 5;
    if (size < kHeader) {
        return 0;
    }
    const size_t bufferSize = 1 + (static_cast<size_t>(data[0] << 8 | data[1]) % kLargestBuffer);
    const std::string section = kSections[data[2] % std::size(kSections)];
    const std::string key = kKeys[data[3] % std::size(kKeys)];
    const char* defaultValue = kDefaults[(data[4] & 0x7F) % std::size(kDefaults)];
    const bool noFile = (data[4] & 0x80) != 0;
    const std::string content =
        Stretched(std::string_view(reinterpret_cast<const char*>(data + kHeader), size - kHeader));

    if (noFile) {
        unlink(FilePath().c_str());
    } else {
        WriteFile(content);
    }
    // Exactly the size asked for, so that a byte written past it is a sanitizer report.
    std::unique_ptr<char[]> buffer(new char[bufferSize]);
    std::memset(buffer.get(), 0x5A, bufferSize);
    const size_t length = ReadProfileString(FilePath().c_str(), section.c_str(), key.c_str(),
                                            defaultValue, buffer.get(), bufferSize);

    const std::string expected =
        ModelResult(noFile ? std::nullopt : ModelValue(content, section, key, bufferSize),
                    defaultValue, bufferSize);
    if (length != expected.size() || std::memcmp(buffer.get(), expected.data(), length) != 0 ||
        buffer[length] != '\0') {
        std::fprintf(stderr, "fuzz_profile: got %zu bytes \"%.*s\", expected \"%s\"\n", length,
                     static_cast<int>(length), buffer.get(), expected.c_str());
        std::abort();
    }
    return 0;
}
