// Reads in processes of their own on Windows: CreateProcessA of the program's own file.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <mutex>

#include "cardio/platform.hpp"
#include "harness/platform.hpp"
#include "harness/process_start_windows.hpp"
#include "output/channel.hpp"

namespace {

// Above the exit codes of the program: an exception or a termination from outside.
constexpr DWORD kLargestOwnExitCode = 255;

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

// A pipe's reading end as a descriptor; -1 (and the handle closed) when it cannot be one.
int ReadingDescriptor(HANDLE readEnd) {
    const int descriptor =
        _open_osfhandle(reinterpret_cast<intptr_t>(readEnd), _O_RDONLY | _O_BINARY);
    if (descriptor < 0) {
        CloseHandle(readEnd);
    }
    return descriptor;
}

}  // namespace

std::mutex& ProcessStartLock() {
    static std::mutex lock;
    return lock;
}

std::optional<ReadProcess> StartReadProcess(const std::string& program,
                                            const std::vector<std::string>& arguments,
                                            std::string* failure) {
    HANDLE channelRead = nullptr;
    HANDLE channelWrite = nullptr;
    HANDLE errorsRead = nullptr;
    HANDLE errorsWrite = nullptr;
    if (CreatePipe(&channelRead, &channelWrite, nullptr, 0) == 0) {
        *failure = LastErrorText();
        return std::nullopt;
    }
    if (CreatePipe(&errorsRead, &errorsWrite, nullptr, 0) == 0) {
        *failure = LastErrorText();
        CloseHandle(channelRead);
        CloseHandle(channelWrite);
        return std::nullopt;
    }
    std::string commandLine = QuotedArgument(program);
    for (const std::string& argument : arguments) {
        commandLine += ' ' + QuotedArgument(argument);
    }

    PROCESS_INFORMATION started{};
    BOOL created = FALSE;
    {
        // While it lasts, this start's handles are the only inheritable ones, and the channel's
        // variable names its handle.
        const std::lock_guard<std::mutex> lock(ProcessStartLock());
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        SetHandleInformation(channelWrite, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        SetHandleInformation(errorsWrite, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        HANDLE nul =
            CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        &inheritable, OPEN_EXISTING, 0, nullptr);
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nul;
        startup.hStdOutput = nul;
        startup.hStdError = errorsWrite;
        const std::string channel = std::to_string(reinterpret_cast<uintptr_t>(channelWrite));
        SetEnvironmentVariableA(kReadChannelVariable, channel.c_str());
        // A process group of its own: Ctrl-C in the console reaches the watching process only.
        created = CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                 CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &started);
        if (created == 0) {
            *failure = LastErrorText();
        }
        SetEnvironmentVariableA(kReadChannelVariable, nullptr);
        CloseIfOpen(nul);
        CloseHandle(channelWrite);
        CloseHandle(errorsWrite);
    }
    if (created == 0) {
        CloseHandle(channelRead);
        CloseHandle(errorsRead);
        return std::nullopt;
    }
    CloseHandle(started.hThread);
    const int channel = ReadingDescriptor(channelRead);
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
    if (GetLastError() == ERROR_BROKEN_PIPE) {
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
