// Reads in processes of their own on Windows: CreateProcessW of the program's own file, its path
// taken once with the wide-character API, the command line quoted for the C runtime's rules; the
// read's process gets its standard handles and its channel only (a handle list), and belongs to
// a job that ends it when the watching process ends, however it ends.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <memory>
#include <mutex>

#include "cardio/platform.hpp"
#include "harness/platform.hpp"
#include "harness/process_start_windows.hpp"
#include "output/channel.hpp"
#include "output/identity.hpp"

namespace {

// Above the exit codes of the program: an exception or a termination from outside.
constexpr DWORD kLargestOwnExitCode = 255;
constexpr DWORD kPipeBuffer = 65536;
constexpr DWORD kLongestPath = 32768;
constexpr wchar_t kChannelPrefix[] = L"\\\\.\\pipe\\nuvar-read-";

// The system's text for the last error, without the line end it comes with.
std::string LastErrorText() {
    std::string text = cardio::platform::ErrorText(static_cast<int32_t>(GetLastError()));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

void CloseIfOpen(HANDLE handle) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
    }
}

std::wstring Wide(const std::string& text, UINT codePage) {
    if (text.empty()) {
        return std::wstring();
    }
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(codePage, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<size_t>(std::max(length, 0)), L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), size, wide.data(), length);
    return wide;
}

std::string Utf8(const std::wstring& text) {
    if (text.empty()) {
        return std::string();
    }
    const int size = static_cast<int>(text.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<size_t>(std::max(length, 0)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), length, nullptr, nullptr);
    return narrow;
}

// One argument as the Microsoft C runtime of the started program splits its command line again
// (the rules of QuotedArgument, on the wide text).
std::wstring QuotedWide(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    quoted += L'"';
    return quoted;
}

// A pipe's reading end as a descriptor; -1 (and the handle closed) when it cannot be one.
int ReadingDescriptor(HANDLE readEnd) {
    const int descriptor =
        _open_osfhandle(reinterpret_cast<intptr_t>(readEnd), _O_RDONLY | _O_BINARY);
    if (descriptor < 0) {
        CloseHandle(readEnd);
    }
    return descriptor;
}

// The job of every read's process: closed with this process, it ends them all.
HANDLE ReadsJob() {
    static const HANDLE job = KillOnCloseJob();
    return job;
}

// The channel: a pipe of both directions, so that the token the watch writes first waits on
// the read's end for the read to check. The watch's end, and the read's, inheritable.
bool MakeChannel(const std::string& token, HANDLE& own, HANDLE& reads, std::string* failure) {
    const std::wstring name = kChannelPrefix + Wide(token, CP_UTF8);
    own = CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        kPipeBuffer, kPipeBuffer, 0, nullptr);
    if (own == INVALID_HANDLE_VALUE) {
        own = nullptr;
        *failure = LastErrorText();
        return false;
    }
    reads = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                        nullptr);
    DWORD written = 0;
    if (reads == INVALID_HANDLE_VALUE ||
        (ConnectNamedPipe(own, nullptr) == 0 && GetLastError() != ERROR_PIPE_CONNECTED) ||
        WriteFile(own, token.data(), static_cast<DWORD>(token.size()), &written, nullptr) == 0 ||
        written != token.size()) {
        *failure = LastErrorText();
        CloseIfOpen(reads);
        reads = nullptr;
        CloseHandle(own);
        own = nullptr;
        return false;
    }
    return true;
}

}  // namespace

std::mutex& ProcessStartLock() {
    static std::mutex lock;
    return lock;
}

InheritedHandles::InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    ready_ = InitializeProcThreadAttributeList(list_, 1, 0, &size) != 0;
    ready_ = ready_ &&
             UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size() * sizeof(HANDLE), nullptr, nullptr) != 0;
}

InheritedHandles::~InheritedHandles() {
    if (list_ != nullptr) {
        DeleteProcThreadAttributeList(list_);
    }
}

HANDLE KillOnCloseJob() {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job != nullptr) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    return job;
}

ProgramFile::~ProgramFile() = default;

std::shared_ptr<const ProgramFile> OpenProgramFile(const std::string& path) {
    auto file = std::make_shared<ProgramFile>();
    const std::wstring wide = Wide(path, CP_ACP);
    file->path = Utf8(wide);
    if (GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES) {
        file->failure = LastErrorText();
    }
    return file;
}

std::shared_ptr<const ProgramFile> OwnProgramFile() {
    static const std::shared_ptr<const ProgramFile> own = [] {
        auto file = std::make_shared<ProgramFile>();
        std::wstring path(MAX_PATH, L'\0');
        DWORD length = 0;
        for (;;) {
            length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
            if (length == 0 || length < path.size() || path.size() >= kLongestPath) {
                break;
            }
            path.resize(path.size() * 2);
        }
        if (length == 0 || length >= path.size()) {
            file->failure = LastErrorText();
        }
        path.resize(std::min<size_t>(length, path.size()));
        file->path = Utf8(path);
        return std::shared_ptr<const ProgramFile>(std::move(file));
    }();
    return own;
}

std::optional<ReadProcess> StartReadProcess(const ProgramFile& program,
                                            const std::vector<std::string>& arguments,
                                            std::string* failure) {
    if (!program.failure.empty()) {
        *failure = program.failure;
        return std::nullopt;
    }
    const std::optional<std::string> token = NewUuid();
    if (!token) {
        *failure = "no token for its channel: the system's random source cannot be read";
        return std::nullopt;
    }
    HANDLE channelOwn = nullptr;
    HANDLE channelReads = nullptr;
    if (!MakeChannel(*token, channelOwn, channelReads, failure)) {
        return std::nullopt;
    }
    HANDLE errorsRead = nullptr;
    HANDLE errorsWrite = nullptr;
    if (CreatePipe(&errorsRead, &errorsWrite, nullptr, 0) == 0) {
        *failure = LastErrorText();
        CloseHandle(channelOwn);
        CloseHandle(channelReads);
        return std::nullopt;
    }
    const std::wstring path = Wide(program.path, CP_UTF8);
    std::wstring commandLine = QuotedWide(path);
    for (const std::string& argument : arguments) {
        commandLine += L' ' + QuotedWide(Wide(argument, CP_ACP));
    }

    PROCESS_INFORMATION started{};
    BOOL created = FALSE;
    {
        // While it lasts, this start's handles are the only inheritable ones, and the channel's
        // variable names its handle with its token.
        const std::lock_guard<std::mutex> lock(ProcessStartLock());
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        SetHandleInformation(channelReads, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        SetHandleInformation(errorsWrite, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        HANDLE nul =
            CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        &inheritable, OPEN_EXISTING, 0, nullptr);
        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = nul;
        startup.StartupInfo.hStdOutput = nul;
        startup.StartupInfo.hStdError = errorsWrite;
        const InheritedHandles handles({nul, errorsWrite, channelReads});
        startup.lpAttributeList = handles.List();
        const std::string channel =
            ReadChannelValue(reinterpret_cast<uintptr_t>(channelReads), *token);
        SetEnvironmentVariableA(kReadChannelVariable, channel.c_str());
        // A process group of its own: Ctrl-C in the console reaches the watching process only.
        // Suspended until it is in the job, so that nothing it starts escapes the job.
        const DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED |
                            CREATE_UNICODE_ENVIRONMENT |
                            (startup.lpAttributeList != nullptr ? EXTENDED_STARTUPINFO_PRESENT : 0);
        created = CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags,
                                 nullptr, nullptr, &startup.StartupInfo, &started);
        if (created == 0) {
            *failure = LastErrorText();
        }
        SetEnvironmentVariableA(kReadChannelVariable, nullptr);
        CloseIfOpen(nul);
        CloseHandle(channelReads);
        CloseHandle(errorsWrite);
    }
    if (created == 0) {
        CloseHandle(channelOwn);
        CloseHandle(errorsRead);
        return std::nullopt;
    }
    if (ReadsJob() != nullptr) {
        AssignProcessToJobObject(ReadsJob(), started.hProcess);
    }
    ResumeThread(started.hThread);
    CloseHandle(started.hThread);
    const int channel = ReadingDescriptor(channelOwn);
    const int errors = ReadingDescriptor(errorsRead);
    if (channel < 0 || errors < 0) {
        for (int descriptor : {channel, errors}) {
            if (descriptor >= 0) {
                _close(descriptor);
            }
        }
        TerminateProcess(started.hProcess, kLargestOwnExitCode + 1);
        CloseHandle(started.hProcess);
        *failure = "its pipes cannot be read";
        return std::nullopt;
    }
    return ReadProcess{reinterpret_cast<intptr_t>(started.hProcess), channel, errors};
}

std::optional<size_t> ReadPipe(int pipe, char* buffer, size_t size) {
    DWORD count = 0;
    if (ReadFile(reinterpret_cast<HANDLE>(_get_osfhandle(pipe)), buffer, static_cast<DWORD>(size),
                 &count, nullptr) != 0) {
        return count;
    }
    // Every writing end closed: the end of the pipe.
    const DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) {
        return 0;
    }
    return std::nullopt;
}

void ClosePipe(int pipe) {
    _close(pipe);
}

void WaitForReadProcessEnd(const ReadProcess& process) {
    WaitForSingleObject(reinterpret_cast<HANDLE>(process.id), INFINITE);
}

std::optional<int> ReleaseReadProcess(const ReadProcess& process) {
    return WaitForReadProcess(process);
}

std::optional<int> WaitForReadProcess(const ReadProcess& process) {
    const auto handle = reinterpret_cast<HANDLE>(process.id);
    DWORD code = 0;
    const bool ended = WaitForSingleObject(handle, INFINITE) == WAIT_OBJECT_0 &&
                       GetExitCodeProcess(handle, &code) != 0;
    CloseHandle(handle);
    if (!ended || code > kLargestOwnExitCode) {
        return std::nullopt;
    }
    return static_cast<int>(code);
}

void EndReadProcess(const ReadProcess& process) {
    TerminateProcess(reinterpret_cast<HANDLE>(process.id), kLargestOwnExitCode + 1);
}
