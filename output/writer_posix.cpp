// The message output on Linux: the controlling terminal (/dev/tty) with ANSI colours, the text
// converted by iconv to the terminal's character set; files through plain descriptors.
#include <fcntl.h>
#include <langinfo.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "output/output.hpp"
#include "output/writer.hpp"

namespace {

const iconv_t kNoDescriptor = reinterpret_cast<iconv_t>(-1);

// The plain C/POSIX locale names this set.
constexpr char kPlainLocaleCodeset[] = "ANSI_X3.4-1968";

constexpr int kDecimal = 10;

}  // namespace

CharsetConverter::CharsetConverter(const std::string& targetCodeset)
    : target_(iconv_open(targetCodeset.c_str(), "CP1251")) {}

CharsetConverter::~CharsetConverter() {
    if (target_ != kNoDescriptor) {
        iconv_close(target_);
    }
}

std::string CharsetConverter::Convert(std::string_view text) {
    if (target_ == kNoDescriptor) {
        return AsciiOnly(text);
    }

    // Windows-1251 characters take at most three bytes in UTF-8; other sets grow on demand.
    std::string converted;
    converted.resize(text.size() * 3 + 16);
    size_t used = 0;
    auto room = [&](size_t needed) {
        if (converted.size() - used < needed) {
            converted.resize(converted.size() * 2 + needed);
        }
    };

    iconv(target_, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    while (inLeft > 0) {
        char* out = converted.data() + used;
        size_t outLeft = converted.size() - used;
        size_t result = iconv(target_, &in, &inLeft, &out, &outLeft);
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
        size_t result = iconv(target_, nullptr, nullptr, &out, &outLeft);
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
    if (codeset.empty() || codeset == kPlainLocaleCodeset) {
        codeset = "UTF-8";
    }
    return codeset;
}

namespace {

// Opens a file of the run that is only ever a regular file of this one name. No link is
// followed and nothing blocks in the opening. A second name is a hard link that someone may
// have planted to another file: refused like a symbolic link.
int OpenOwnRegularFile(const std::string& name, int access, mode_t mode, std::string* reason) {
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
        open(name.c_str(), access | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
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
    return handle;
}

}  // namespace

int OpenRegularFileForWriting(const std::string& name, std::string* reason) {
    // Emptied only once the opened object is known to be a regular file of this one name.
    const int handle = OpenOwnRegularFile(name, O_RDWR, 0666, reason);
    if (handle >= 0 && ftruncate(handle, 0) != 0) {
        if (reason != nullptr) {
            *reason = std::strerror(errno);
        }
        close(handle);
        return -1;
    }
    return handle;
}

int OpenFileForAppending(const std::string& name, std::string* reason) {
    // Read too, for the last byte (FileEndingOf); every write goes to the end.
    return OpenOwnRegularFile(name, O_RDWR | O_APPEND, kAppendedFileMode, reason);
}

std::optional<size_t> AppendBytes(int descriptor, std::string_view bytes, std::string* failure) {
    // O_APPEND: the kernel puts each write at the end as one.
    return WriteSome(descriptor, bytes, failure);
}

std::optional<FileEnding> FileEndingOf(int descriptor, std::string* failure) {
    struct stat info {};
    if (fstat(descriptor, &info) != 0) {
        *failure = std::strerror(errno);
        return std::nullopt;
    }
    if (info.st_size == 0) {
        return FileEnding::kEmpty;
    }
    char last = 0;
    if (pread(descriptor, &last, 1, info.st_size - 1) != 1) {
        *failure = std::strerror(errno);
        return std::nullopt;
    }
    return last == '\n' ? FileEnding::kLineEnd : FileEnding::kCut;
}

bool SyncToDisk(int descriptor, std::string* failure) {
    while (fsync(descriptor) != 0) {
        if (errno != EINTR) {
            *failure = std::strerror(errno);
            return false;
        }
    }
    return true;
}

void SyncDirectoryOf(const std::string& name) {
    const size_t slash = name.rfind('/');
    const std::string directory = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : name.substr(0, slash);
    const int handle = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (handle >= 0) {
        fsync(handle);
        close(handle);
    }
}

std::string SystemProgramFilePath() {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    if (length < 0 || static_cast<size_t>(length) >= sizeof path) {
        length = 0;
    }
    return std::string(path, static_cast<size_t>(length));
}

namespace {

// A local stream socket: what the watch makes a channel of.
bool IsLocalStream(int descriptor) {
    struct stat info {};
    int domain = 0;
    int type = 0;
    socklen_t length = sizeof domain;
    if (fstat(descriptor, &info) != 0 || !S_ISSOCK(info.st_mode) ||
        getsockopt(descriptor, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) {
        return false;
    }
    length = sizeof type;
    return domain == AF_UNIX && getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &length) == 0 &&
           type == SOCK_STREAM;
}

// Whether the token waits on the socket, looked at without taking anything and without waiting;
// then taken.
bool TakeToken(int descriptor, std::string_view token) {
    char waiting[kChannelTokenLength];
    if (token.size() != sizeof waiting) {
        return false;
    }
    const ssize_t seen = recv(descriptor, waiting, token.size(), MSG_PEEK | MSG_DONTWAIT);
    if (seen != static_cast<ssize_t>(token.size()) ||
        std::memcmp(waiting, token.data(), token.size()) != 0) {
        return false;
    }
    return recv(descriptor, waiting, token.size(), MSG_DONTWAIT) == seen;
}

}  // namespace

int ChannelDescriptor(const char* text, std::string_view token) {
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(text, &end, kDecimal);
    if (errno != 0 || end == text || *end != '\0' || number < 0 || number > INT_MAX) {
        return -1;
    }
    const int descriptor = static_cast<int>(number);
    if (!IsLocalStream(descriptor) || !TakeToken(descriptor, token)) {
        return -1;
    }
    fcntl(descriptor, F_SETFD, FD_CLOEXEC);
    return descriptor;
}

int OpenConsoleDescriptor() {
    // No O_CREAT: without a /dev/tty node the console is unusable, not a new file.
    return open("/dev/tty", O_RDWR | O_CLOEXEC);
}

std::optional<size_t> WriteSome(int descriptor, std::string_view bytes, std::string* failure) {
    for (;;) {
        const ssize_t written = write(descriptor, bytes.data(), bytes.size());
        if (written >= 0) {
            return static_cast<size_t>(written);
        }
        if (errno != EINTR) {
            *failure = std::strerror(errno);
            return std::nullopt;
        }
    }
}

std::optional<std::string> CloseDescriptor(int descriptor) {
    // EINTR leaves the descriptor closed on Linux, and nothing lost.
    if (close(descriptor) != 0 && errno != EINTR) {
        return std::strerror(errno);
    }
    return std::nullopt;
}

void OutputWriter::WriteConsoleText(std::string_view text) {
    if (IsAscii(text)) {
        WriteBytes(text);
    } else {
        WriteBytes(TerminalConverter().Convert(text));
    }
}

void OutputWriter::ShowAttribute(uint16_t attribute) {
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

void StandardOutputAsBytes() {}

bool IsOpenDescriptor(int descriptor) {
    return fcntl(descriptor, F_GETFD) >= 0 || errno != EBADF;
}

int OpenNullDevice(bool forReading) {
    return open("/dev/null", forReading ? O_RDONLY : O_WRONLY);
}

bool MoveDescriptor(int from, int to) {
    if (dup2(from, to) != to) {
        return false;
    }
    close(from);
    return true;
}

void MakeStandardErrorNonBlocking() {
    const int flags = fcntl(STDERR_FILENO, F_GETFL);
    if (flags >= 0) {
        fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
    }
}
