// The writers on Windows. The text is Windows-1251 throughout: the console receives it as
// UTF-16 (WriteConsoleW), so the right letters appear whatever the console's code page; files
// receive the bytes unchanged, with single line feeds (binary mode).
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "output/output.hpp"
#include "output/writer.hpp"

namespace {

constexpr unsigned kTextCodePage = 1251;
constexpr char kCodePagePrefix[] = "CP";
constexpr int kDecimal = 10;
// Where the appenders' lock lies (LockForAppending).
constexpr DWORD kAppendLockOffsetLow = 0xFFFFFFFE;
constexpr DWORD kAppendLockOffsetHigh = 0x7FFFFFFF;

std::wstring ToUtf16(std::string_view text) {
    std::wstring wide;
    if (text.empty()) {
        return wide;
    }
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(kTextCodePage, 0, text.data(), size, nullptr, 0);
    if (length <= 0) {
        return wide;
    }
    wide.resize(static_cast<size_t>(length));
    MultiByteToWideChar(kTextCodePage, 0, text.data(), size, wide.data(), length);
    return wide;
}

// The CRT descriptor over a handle that this module opened; -1 when the handle is not usable.
int Descriptor(HANDLE handle, int flags) {
    if (handle == INVALID_HANDLE_VALUE) {
        return -1;
    }
    const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
    if (descriptor < 0) {
        CloseHandle(handle);
    }
    return descriptor;
}

HANDLE HandleOf(int descriptor) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
}

constexpr char kIsDirectory[] = "Is a directory";

// The system's text for an error code, without the line end it comes with.
std::string SystemText(DWORD code) {
    char* message = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&message), 0, nullptr);
    std::string text(message != nullptr ? message : "", message != nullptr ? length : 0);
    LocalFree(message);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text.empty() ? "Error " + std::to_string(code) : text;
}

// A report or plan file is only ever an ordinary file on a disk with this one name: a link
// (reparse point), a file with a second name (a hard link), a directory or a device of that
// name is refused, as on Linux. Null when the file is such a plain file, else why not.
std::optional<std::string> Refusal(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        return kNotRegularFile;
    }
    if (GetFileInformationByHandle(handle, &information) == 0) {
        return SystemText(GetLastError());
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return kIsSymbolicLink;
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return kIsDirectory;
    }
    if (information.nNumberOfLinks > 1) {
        return kHasMoreThanOneLink;
    }
    return std::nullopt;
}

}  // namespace

CharsetConverter::CharsetConverter(const std::string& targetCodeset) : target_(0) {
    if (targetCodeset.rfind(kCodePagePrefix, 0) == 0) {
        target_ = static_cast<unsigned>(
            std::strtoul(targetCodeset.c_str() + sizeof kCodePagePrefix - 1, nullptr, kDecimal));
    }
}

CharsetConverter::~CharsetConverter() = default;

std::string CharsetConverter::Convert(std::string_view text) {
    if (target_ == kTextCodePage) {
        return std::string(text);
    }
    const std::wstring wide = ToUtf16(text);
    // UTF-8 has every character and takes no replacement.
    const char* replacement = target_ == CP_UTF8 ? nullptr : "?";
    const int wideLength = static_cast<int>(wide.size());
    const int length = target_ == 0 ? 0
                                    : WideCharToMultiByte(target_, 0, wide.data(), wideLength,
                                                          nullptr, 0, replacement, nullptr);
    if (length <= 0) {
        return AsciiOnly(text);
    }
    std::string converted(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(target_, 0, wide.data(), wideLength, converted.data(), length, replacement,
                        nullptr);
    return converted;
}

std::string TerminalCodeset() {
    UINT codePage = GetConsoleOutputCP();
    if (codePage == 0) {
        codePage = GetACP();
    }
    return kCodePagePrefix + std::to_string(codePage);
}

std::string SystemProgramFilePath() {
    // The wide path, whatever its length and letters; in the ANSI code page for the files named
    // after it (a letter it lacks becomes a close one or "?").
    constexpr DWORD kLongestPath = 32768;
    std::wstring path(MAX_PATH, L'\0');
    DWORD length = 0;
    for (;;) {
        length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return std::string();
        }
        if (length < path.size() || path.size() >= kLongestPath) {
            break;
        }
        path.resize(path.size() * 2);
    }
    path.resize(length);
    const int size = WideCharToMultiByte(CP_ACP, 0, path.data(), static_cast<int>(length), nullptr,
                                         0, nullptr, nullptr);
    std::string ansi(static_cast<size_t>(std::max(size, 0)), '\0');
    WideCharToMultiByte(CP_ACP, 0, path.data(), static_cast<int>(length), ansi.data(), size,
                        nullptr, nullptr);
    return ansi;
}

namespace {

// The name in UTF-16 from the code page it is written in.
std::wstring NameInUtf16(UINT codePage, const std::string& name) {
    const int size = static_cast<int>(name.size());
    const int length = MultiByteToWideChar(codePage, 0, name.data(), size, nullptr, 0);
    std::wstring wide(static_cast<size_t>(std::max(length, 0)), L'\0');
    if (length > 0) {
        MultiByteToWideChar(codePage, 0, name.data(), size, wide.data(), length);
    }
    return wide;
}

// A file of the run that is only ever a plain file of this one name (Refusal), as a descriptor
// of the C runtime; -1 and why when it is not, or cannot be opened. `empty` empties it.
int OpenOwnPlainFile(const std::wstring& name, DWORD access, DWORD sharing, bool empty,
                     int descriptorFlags, std::string* reason) {
    HANDLE handle = CreateFileW(name.c_str(), access, sharing, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    std::optional<std::string> refusal;
    if (handle == INVALID_HANDLE_VALUE) {
        refusal = SystemText(GetLastError());
    } else {
        // Emptied only once it is known to be a plain file.
        refusal = Refusal(handle);
        if (!refusal && empty && !SetEndOfFile(handle)) {
            refusal = SystemText(GetLastError());
        }
        if (refusal) {
            CloseHandle(handle);
            handle = INVALID_HANDLE_VALUE;
        }
    }
    const int descriptor = Descriptor(handle, descriptorFlags);
    if (descriptor < 0 && !refusal) {
        refusal = std::strerror(errno);
    }
    if (refusal && reason != nullptr) {
        *reason = *refusal;
    }
    return descriptor;
}

}  // namespace

int OpenRegularFileForWriting(const std::string& name, std::string* reason) {
    // The report files are named after the program's ANSI path.
    return OpenOwnPlainFile(NameInUtf16(CP_ACP, name), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ, true, _O_BINARY, reason);
}

int OpenFileForAppending(const std::string& name, std::string* reason) {
    // FILE_APPEND_DATA without FILE_WRITE_DATA: the system puts every write at the end, also
    // beside another process that appends to the same file. Read for the last byte.
    constexpr DWORD kAccess =
        FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    return OpenOwnPlainFile(NameInUtf16(CP_UTF8, name), kAccess, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            false, _O_BINARY | _O_APPEND, reason);
}

namespace {

// One byte far beyond any data, as the lock that every appending process takes: a lock of a
// range shuts out only that range, so readers of the lines are not held up.
bool LockForAppending(HANDLE handle, std::string* failure) {
    OVERLAPPED lock{};
    lock.Offset = kAppendLockOffsetLow;
    lock.OffsetHigh = kAppendLockOffsetHigh;
    if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &lock) == 0) {
        *failure = SystemText(GetLastError());
        return false;
    }
    return true;
}

void UnlockForAppending(HANDLE handle) {
    OVERLAPPED lock{};
    lock.Offset = kAppendLockOffsetLow;
    lock.OffsetHigh = kAppendLockOffsetHigh;
    UnlockFileEx(handle, 0, 1, 0, &lock);
}

// The file's end as no other writer's line in the middle of its write leaves it.
std::optional<FileEnding> EndingUnderLock(HANDLE handle, std::string* failure) {
    LARGE_INTEGER size{};
    if (GetFileSizeEx(handle, &size) == 0) {
        *failure = SystemText(GetLastError());
        return std::nullopt;
    }
    if (size.QuadPart == 0) {
        return FileEnding::kEmpty;
    }
    OVERLAPPED at{};
    const ULONGLONG last = static_cast<ULONGLONG>(size.QuadPart) - 1;
    at.Offset = static_cast<DWORD>(last);
    at.OffsetHigh = static_cast<DWORD>(last >> 32);
    char lastByte = 0;
    DWORD read = 0;
    if (ReadFile(handle, &lastByte, 1, &read, &at) == 0 || read != 1) {
        *failure = SystemText(GetLastError());
        return std::nullopt;
    }
    return lastByte == '\n' ? FileEnding::kLineEnd : FileEnding::kCut;
}

}  // namespace

std::optional<size_t> AppendBytes(int descriptor, std::string_view bytes, std::string* failure) {
    const HANDLE handle = HandleOf(descriptor);
    if (!LockForAppending(handle, failure)) {
        return std::nullopt;
    }
    const std::optional<size_t> written = WriteSome(descriptor, bytes, failure);
    UnlockForAppending(handle);
    return written;
}

std::optional<FileEnding> FileEndingOf(int descriptor, std::string* failure) {
    // Under the appenders' lock: a line that another process is writing would look cut.
    const HANDLE handle = HandleOf(descriptor);
    if (!LockForAppending(handle, failure)) {
        return std::nullopt;
    }
    const std::optional<FileEnding> ending = EndingUnderLock(handle, failure);
    UnlockForAppending(handle);
    return ending;
}

bool SyncToDisk(int descriptor, std::string* failure) {
    if (FlushFileBuffers(HandleOf(descriptor)) == 0) {
        *failure = SystemText(GetLastError());
        return false;
    }
    return true;
}

void SyncDirectoryOf(const std::string&) {}

int ChannelDescriptor(const char* text, std::string_view token) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long number = std::strtoull(text, &end, kDecimal);
    if (errno != 0 || end == text || *end != '\0' || token.size() != kChannelTokenLength) {
        return -1;
    }
    HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(number));
    if (GetFileType(handle) != FILE_TYPE_PIPE) {
        return -1;
    }
    // The token waits on the pipe, looked at without taking it and without waiting; then taken.
    char waiting[kChannelTokenLength];
    DWORD seen = 0;
    DWORD available = 0;
    if (PeekNamedPipe(handle, waiting, sizeof waiting, &seen, &available, nullptr) == 0 ||
        seen != sizeof waiting || std::memcmp(waiting, token.data(), token.size()) != 0 ||
        ReadFile(handle, waiting, sizeof waiting, &seen, nullptr) == 0 || seen != sizeof waiting) {
        return -1;
    }
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
    return _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
}

int OpenConsoleDescriptor() {
    // Without a console (output piped under Wine, a detached process) CONOUT$ does not open,
    // and the console is unusable.
    HANDLE handle =
        CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    return Descriptor(handle, _O_BINARY);
}

std::optional<size_t> WriteSome(int descriptor, std::string_view bytes, std::string* failure) {
    const int written = _write(descriptor, bytes.data(), static_cast<unsigned>(bytes.size()));
    if (written <= 0) {
        *failure = SystemText(GetLastError());
        return std::nullopt;
    }
    return static_cast<size_t>(written);
}

std::optional<std::string> CloseDescriptor(int descriptor) {
    if (_close(descriptor) != 0) {
        return SystemText(GetLastError());
    }
    return std::nullopt;
}

// UTF-16 through WriteConsoleW: the right letters whatever the console's code page.
void OutputWriter::WriteConsoleText(std::string_view text) {
    std::wstring wide = ToUtf16(text);
    const wchar_t* next = wide.data();
    DWORD left = static_cast<DWORD>(wide.size());
    while (left > 0) {
        DWORD written = 0;
        if (WriteConsoleW(HandleOf(handle_), next, left, &written, nullptr) == 0 || written == 0) {
            return;
        }
        next += written;
        left -= written;
    }
}

void OutputWriter::ShowAttribute(uint16_t attribute) {
    SetConsoleTextAttribute(HandleOf(handle_), attribute);
}

void StandardOutputAsBytes() {
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
}

bool IsOpenDescriptor(int descriptor) {
    return _get_osfhandle(descriptor) != -1;
}

int OpenNullDevice(bool forReading) {
    return _open("NUL", forReading ? _O_RDONLY : _O_WRONLY);
}

// The C runtime's _dup2 answers 0 when it worked.
bool MoveDescriptor(int from, int to) {
    if (_dup2(from, to) != 0) {
        return false;
    }
    _close(from);
    return true;
}

void MakeStandardErrorNonBlocking() {}
