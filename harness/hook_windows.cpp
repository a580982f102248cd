// Hooks on Windows: CreateProcessW with the command line quoted for the C runtime's rules, the
// environment as a block of its own, only the three standard handles inherited (a handle list),
// in a job of its own that is ended at the time limit. The record is written to its standard
// input by a thread of its own, which a hook that never reads cannot hold up.
#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "cardio/platform.hpp"
#include "harness/hook.hpp"
#include "harness/process_start_windows.hpp"
#include "output/channel.hpp"

namespace {

// The exit code of a hook ended from here, as a time limit ends it.
constexpr UINT kEndedExitCode = 1;
// Exit codes from this one up are exceptions (NTSTATUS errors), such as 0xC0000005.
constexpr DWORD kFirstExceptionCode = 0xC0000000;
// After the hook has ended, the time that its input's writer has to finish before its write
// is cancelled.
constexpr DWORD kWriterGraceMs = 1000;
constexpr DWORD kTwoHandles = 2;

std::wstring Wide(const std::string& text) {
    if (text.empty()) {
        return std::wstring();
    }
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
    }
    return wide;
}

std::string LastErrorText() {
    std::string text = cardio::platform::ErrorText(static_cast<int32_t>(GetLastError()));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

std::wstring NameOf(const std::wstring& entry) {
    // "=C:=C:\\tools": a name that begins with "=" is the drive's current folder.
    const size_t equals = entry.find(L'=', 1);
    return entry.substr(0, equals);
}

bool SameName(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The tool's environment with the hook's variables set over it and the read channel's
// variable left out, sorted by name without regard to case, as a block of entries each ended
// by a zero, and a zero after the last.
std::wstring EnvironmentBlock(const Environment& variables) {
    std::vector<std::wstring> set = {Wide(kReadChannelVariable)};
    for (const auto& variable : variables) {
        set.push_back(Wide(variable.first));
    }
    std::vector<std::wstring> entries;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
            const std::wstring text = entry;
            const std::wstring name = NameOf(text);
            if (std::none_of(set.begin(), set.end(),
                             [&name](const std::wstring& own) { return SameName(name, own); })) {
                entries.push_back(text);
            }
        }
        FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : variables) {
        entries.push_back(Wide(name) + L"=" + Wide(value));
    }
    std::stable_sort(
        entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
            const std::wstring left = NameOf(a);
            const std::wstring right = NameOf(b);
            return CompareStringOrdinal(left.data(), static_cast<int>(left.size()), right.data(),
                                        static_cast<int>(right.size()), TRUE) == CSTR_LESS_THAN;
        });
    std::wstring block;
    for (const std::wstring& entry : entries) {
        block += entry;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

void CloseIfOpen(HANDLE& handle) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
    }
    handle = nullptr;
}

// The record written to the hook's input on a thread of its own, which closes the pipe when
// it is done or the hook has gone.
struct InputWriter {
    HANDLE pipe = nullptr;
    std::string bytes;

    static DWORD WINAPI Write(void* self) {
        InputWriter& writer = *static_cast<InputWriter*>(self);
        const char* next = writer.bytes.data();
        size_t left = writer.bytes.size();
        while (left > 0) {
            DWORD written = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(left, MAXDWORD));
            if (WriteFile(writer.pipe, next, chunk, &written, nullptr) == 0) {
                break;  // the hook closed its input or ended: what it did not read is its own
            }
            next += written;
            left -= written;
        }
        CloseHandle(writer.pipe);
        return 0;
    }
};

HookOutcome FromExitCode(DWORD code, std::chrono::milliseconds limit) {
    HookOutcome outcome;
    outcome.limit = limit;
    outcome.code = code;
    if (code >= kFirstExceptionCode) {
        char text[32];
        std::snprintf(text, sizeof text, "exception 0x%08lX", static_cast<unsigned long>(code));
        outcome.end = HookEnd::kSignal;
        outcome.reason = text;
    } else {
        outcome.end = HookEnd::kExited;
    }
    return outcome;
}

}  // namespace

HookStop::HookStop() : handles_{0, 0} {
    handles_[0] = reinterpret_cast<intptr_t>(CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

HookStop::~HookStop() {
    if (handles_[0] != 0) {
        CloseHandle(reinterpret_cast<HANDLE>(handles_[0]));
    }
}

void HookStop::Stop() {
    stopped_ = true;
    if (handles_[0] != 0) {
        SetEvent(reinterpret_cast<HANDLE>(handles_[0]));
    }
}

void LeaveRunSignalsToOthers() {
    // The console's control events come on a thread of their own.
}

HookOutcome RunHook(const HookRun& run, const HookStop* stop) {
    HookOutcome notStarted{HookEnd::kNotStarted, 0, "", run.limit};
    if (run.command.empty()) {
        notStarted.reason = "no program";
        return notStarted;
    }
    if (stop != nullptr && stop->Stopped()) {
        notStarted.reason = kHookStoppedFirst;
        return notStarted;
    }
    std::string commandLine;
    for (const std::string& argument : run.command) {
        if (!commandLine.empty()) {
            commandLine += ' ';
        }
        commandLine += QuotedArgument(argument);
    }
    std::wstring wideCommandLine = Wide(commandLine);
    std::wstring environment = EnvironmentBlock(run.variables);

    HANDLE inputRead = nullptr;
    HANDLE inputWrite = nullptr;
    if (CreatePipe(&inputRead, &inputWrite, nullptr, 0) == 0) {
        notStarted.reason = LastErrorText();
        return notStarted;
    }
    PROCESS_INFORMATION started{};
    BOOL created = FALSE;
    {
        const std::lock_guard<std::mutex> lock(ProcessStartLock());
        HANDLE output = nullptr;
        HANDLE errors = GetStdHandle(STD_ERROR_HANDLE);
        if (errors == nullptr || errors == INVALID_HANDLE_VALUE ||
            DuplicateHandle(GetCurrentProcess(), errors, GetCurrentProcess(), &output, 0, TRUE,
                            DUPLICATE_SAME_ACCESS) == 0) {
            SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
            output = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inheritable, OPEN_EXISTING, 0, nullptr);
        }
        SetHandleInformation(inputRead, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        // The same handle twice in the list is refused: output and error share one.
        InheritedHandles inherited({inputRead, output});
        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = inputRead;
        startup.StartupInfo.hStdOutput = output;
        startup.StartupInfo.hStdError = output;
        startup.lpAttributeList = inherited.List();
        // Suspended until it is in its job, so that nothing it starts escapes the job.
        const DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                            CREATE_NEW_PROCESS_GROUP |
                            (inherited.List() != nullptr ? EXTENDED_STARTUPINFO_PRESENT : 0);
        created = inherited.List() != nullptr &&
                  CreateProcessW(nullptr, wideCommandLine.data(), nullptr, nullptr, TRUE, flags,
                                 environment.data(), nullptr, &startup.StartupInfo, &started);
        if (created == 0) {
            notStarted.reason =
                inherited.List() == nullptr ? "its handles cannot be limited" : LastErrorText();
        }
        CloseIfOpen(output);
        CloseIfOpen(inputRead);
    }
    if (created == 0) {
        CloseIfOpen(inputWrite);
        return notStarted;
    }
    // Closed with this process however it ends, the job ends the hook and what it started.
    HANDLE job = KillOnCloseJob();
    if (job != nullptr && AssignProcessToJobObject(job, started.hProcess) == 0) {
        CloseIfOpen(job);
    }
    ResumeThread(started.hThread);
    CloseIfOpen(started.hThread);

    InputWriter writer{inputWrite, run.input};
    HANDLE writerThread = CreateThread(nullptr, 0, &InputWriter::Write, &writer, 0, nullptr);
    if (writerThread == nullptr) {
        // No thread to write it: the hook gets an empty input rather than a wait.
        CloseIfOpen(inputWrite);
    }

    HANDLE waited[kTwoHandles] = {
        started.hProcess, stop != nullptr ? reinterpret_cast<HANDLE>(stop->Handle()) : nullptr};
    const DWORD count = waited[1] != nullptr ? kTwoHandles : 1;
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(run.limit).count();
    const DWORD result = WaitForMultipleObjects(
        count, waited, FALSE,
        static_cast<DWORD>(std::max<long long>(0, std::min<long long>(limit, INFINITE - 1))));
    const bool endedByItself = result == WAIT_OBJECT_0;
    if (!endedByItself) {
        if (job != nullptr) {
            TerminateJobObject(job, kEndedExitCode);
        } else {
            TerminateProcess(started.hProcess, kEndedExitCode);
        }
        WaitForSingleObject(started.hProcess, INFINITE);
    }
    DWORD code = 0;
    GetExitCodeProcess(started.hProcess, &code);
    CloseIfOpen(started.hProcess);

    if (writerThread != nullptr) {
        if (WaitForSingleObject(writerThread, kWriterGraceMs) != WAIT_OBJECT_0) {
            // Something outside the job still holds the hook's input open.
            CancelSynchronousIo(writerThread);
            WaitForSingleObject(writerThread, INFINITE);
        }
        CloseIfOpen(writerThread);
    }
    CloseIfOpen(job);

    HookOutcome outcome = FromExitCode(code, run.limit);
    if (!endedByItself) {
        outcome.end = result == WAIT_OBJECT_0 + 1 ? HookEnd::kStopped : HookEnd::kTimeLimit;
    }
    return outcome;
}
