#include "output/writer.hpp"

#include <fcntl.h>
#include <langinfo.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>

namespace {

const iconv_t kNoDescriptor = reinterpret_cast<iconv_t>(-1);

}  // namespace

CharsetConverter::CharsetConverter(const std::string& targetCodeset)
    : descriptor_(iconv_open(targetCodeset.c_str(), "CP1251")) {}

CharsetConverter::~CharsetConverter() {
    if (descriptor_ != kNoDescriptor) {
        iconv_close(descriptor_);
    }
}

std::string CharsetConverter::Convert(std::string_view text) {
    std::string converted;
    if (descriptor_ == kNoDescriptor) {
        converted.reserve(text.size());
        for (char byte : text) {
            converted += static_cast<unsigned char>(byte) < 0x80 ? byte : '?';
        }
        return converted;
    }

    // Windows-1251 characters take at most three bytes in UTF-8; other sets grow on demand.
    converted.resize(text.size() * 3 + 16);
    size_t used = 0;
    auto room = [&](size_t needed) {
        if (converted.size() - used < needed) {
            converted.resize(converted.size() * 2 + needed);
        }
    };

    iconv(descriptor_, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    while (inLeft > 0) {
        char* out = converted.data() + used;
        size_t outLeft = converted.size() - used;
        size_t result = iconv(descriptor_, &in, &inLeft, &out, &outLeft);
        used = static_cast<size_t>(out - converted.data());
        if (result != static_cast<size_t>(-1)) {
            continue;
        }
        if (errno == E2BIG) {
            room(converted.size());
            continue;
        }
        // EILSEQ (no equivalent on either side) or EINVAL: one byte, shown as "?".
        room(1);
        converted[used++] = '?';
        ++in;
        --inLeft;
    }
    // Stateful target sets end with the sequence back to their initial state.
    for (;;) {
        char* out = converted.data() + used;
        size_t outLeft = converted.size() - used;
        size_t result = iconv(descriptor_, nullptr, nullptr, &out, &outLeft);
        used = static_cast<size_t>(out - converted.data());
        if (result != static_cast<size_t>(-1) || errno != E2BIG) {
            break;
        }
        room(converted.size());
    }
    converted.resize(used);
    return converted;
}

std::string TerminalCodeset() {
    std::string saved = setlocale(LC_CTYPE, nullptr);
    std::string codeset;
    if (setlocale(LC_CTYPE, "") != nullptr) {
        codeset = nl_langinfo(CODESET);
        setlocale(LC_CTYPE, saved.c_str());
    }
    // The plain C/POSIX locale (or one that is not installed) says nothing about the
    // terminal; terminals of today expect UTF-8.
    if (codeset.empty() || codeset == "ANSI_X3.4-1968") {
        codeset = "UTF-8";
    }
    return codeset;
}

int OpenRegularFileForWriting(const std::string& name, std::string* reason) {
    // No link is followed and nothing blocks in the opening; only once the opened object is
    // known to be a regular file of this one name is it emptied. A second name is a hard link
    // that someone may have planted to another file: refused like a symbolic link.
    auto refuse = [reason](const char* why, int handle) {
        if (reason != nullptr) {
            *reason = why;
        }
        if (handle >= 0) {
            close(handle);
        }
        return -1;
    };
    const int handle =
        open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (handle < 0) {
        // With O_NOFOLLOW, ELOOP says that the name itself is a symbolic link.
        return refuse(errno == ELOOP ? kIsSymbolicLink : std::strerror(errno), handle);
    }
    struct stat info {};
    if (fstat(handle, &info) != 0) {
        return refuse(std::strerror(errno), handle);
    }
    if (!S_ISREG(info.st_mode)) {
        return refuse(kNotRegularFile, handle);
    }
    if (info.st_nlink > 1) {
        return refuse(kHasMoreThanOneLink, handle);
    }
    if (ftruncate(handle, 0) != 0) {
        return refuse(std::strerror(errno), handle);
    }
    return handle;
}

std::string ProgramFilePath() {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    if (length < 0 || static_cast<size_t>(length) >= sizeof path) {
        length = 0;
    }
    return std::string(path, static_cast<size_t>(length));
}

OutputWriter* OutputWriter::OpenFile(const std::string& name) {
    std::string reason;
    const int handle = OpenRegularFileForWriting(name, &reason);
    return new OutputWriter(handle, false, reason);
}

OutputWriter* OutputWriter::OpenConsole() {
    ReloadTerminalCharset();
    // No O_CREAT: without a /dev/tty node the console is unusable, not a new file.
    int handle = open("/dev/tty", O_RDWR | O_CLOEXEC);
    return new OutputWriter(handle, true);
}

OutputWriter::~OutputWriter() {
    if (handle_ >= 0) {
        close(handle_);
    }
}

// A short write (the disk filled up) is followed by one for the rest, which then reports why.
void OutputWriter::WriteBytes(std::string_view bytes) {
    while (handle_ >= 0 && !bytes.empty()) {
        ssize_t written = write(handle_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            Fail(std::strerror(errno));
            return;
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
}

void OutputWriter::Write(std::string_view text) {
    if (handle_ < 0) {
        if (!text.empty()) {
            Fail(openFailure_);
        }
        return;
    }
    if (isConsole_ && !IsAscii(text)) {
        WriteBytes(TerminalConverter().Convert(text));
    } else {
        WriteBytes(text);
    }
}

void OutputWriter::SetAttribute(uint16_t attribute) {
    if (!isConsole_) {
        return;
    }
    switch (attribute) {
        case kAttributeNormal:
            WriteBytes("\x1b[0m");
            break;
        case kAttributeGreen:
            WriteBytes("\x1b[92m");
            break;
        case kAttributeYellow:
            WriteBytes("\x1b[93m");
            break;
        case kAttributeRed:
            WriteBytes("\x1b[91m");
            break;
        default:
            break;
    }
}

void OutputWriter::Close() {
    if (isConsole_) {
        SetAttribute(kAttributeNormal);
        Write(" \n");
    }
    // A file system may report a lost write only here (NFS, for one). EINTR leaves the
    // descriptor closed on Linux, and nothing lost.
    if (handle_ >= 0) {
        if (close(handle_) != 0 && errno != EINTR) {
            Fail(std::strerror(errno));
        }
        handle_ = -1;
    }
}
