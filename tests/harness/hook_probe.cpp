// A hook for the tests of --exec, on Linux and under Wine alike. Its mode and folder come from
// its arguments, or else (a hook of the queue gets none) from HOOK_PROBE_MODE and
// HOOK_PROBE_DIR in its environment.
//   record DIR         its input to DIR/stdin, its NUVAR_ variables to DIR/env (NAME=value,
//                      each ended by a zero byte), a line to standard output and one to error
//   exit N             reads its input, exits with N
//   ignore-input       exits 0 without reading its input
//   hang               never reads, never ends
//   hang-with-child DIR  starts a copy of itself that hangs, its process id in DIR/child, hangs
//   signal             ended by SIGKILL (on Windows, ended with an exception's code)
//   descriptors DIR [HANDLE]  the descriptors it holds beyond 0, 1 and 2 to DIR/descriptors
//                      (on Windows: "open" or "absent" for the handle's number)
//   log DIR            "READER SEQUENCE start" and "... end" appended to DIR/log; the read of
//                      reader "A" with sequence 1 first waits for DIR/gate
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

constexpr const char* kVariables[] = {
    "NUVAR_SERIAL_NUMBER", "NUVAR_TEXT",    "NUVAR_CHIP_SERIAL", "NUVAR_READER", "NUVAR_OUTCOME",
    "NUVAR_EXIT_CODE",     "NUVAR_STATION", "NUVAR_SEQUENCE",    "NUVAR_ID",     "NUVAR_DUPLICATE",
    "NUVAR_FIRST_SEQUENCE"};
constexpr auto kGateWait = std::chrono::seconds(30);
constexpr auto kStep = std::chrono::milliseconds(10);

std::string Input() {
    std::string input;
    char buffer[65536];
    for (size_t count; (count = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) {
        input.append(buffer, count);
    }
    return input;
}

void WriteFile(const std::string& path, const std::string& bytes, const char* mode = "wb") {
    if (std::FILE* file = std::fopen(path.c_str(), mode)) {
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }
}

// A variable's value as UTF-8; absent is not empty.
bool Variable(const char* name, std::string* value) {
#if defined(_WIN32)
    wchar_t wideName[64];
    MultiByteToWideChar(CP_UTF8, 0, name, -1, wideName, 64);
    SetLastError(0);
    const DWORD length = GetEnvironmentVariableW(wideName, nullptr, 0);
    if (length == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
            return false;
        }
        value->clear();
        return true;
    }
    std::wstring wide(length, L'\0');
    const DWORD got = GetEnvironmentVariableW(wideName, wide.data(), length);
    wide.resize(got);
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
    value->assign(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), value->data(), size,
                        nullptr, nullptr);
    return true;
#else
    const char* text = std::getenv(name);
    if (text == nullptr) {
        return false;
    }
    *value = text;
    return true;
#endif
}

std::string Argument(int argc, char** argv, int index, const char* variable) {
    if (index < argc) {
        return argv[index];
    }
    std::string value;
    Variable(variable, &value);
    return value;
}

[[noreturn]] void Hang() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

void StartHangingCopy(const char* self, const std::string& directory) {
#if defined(_WIN32)
    std::string commandLine = std::string("\"") + self + "\" hang";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &startup, &started) != 0) {
        WriteFile(directory + "/child", std::to_string(started.dwProcessId));
        CloseHandle(started.hThread);
        CloseHandle(started.hProcess);
    }
#else
    char mode[] = "hang";
    char* argv[] = {const_cast<char*>(self), mode, nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self, nullptr, nullptr, argv, environ) == 0) {
        WriteFile(directory + "/child", std::to_string(pid));
    }
#endif
}

std::string Descriptors(int argc, char** argv) {
#if defined(_WIN32)
    const auto handle =
        reinterpret_cast<HANDLE>(std::strtoull(argc > 3 ? argv[3] : "0", nullptr, 10));
    DWORD flags = 0;
    return GetHandleInformation(handle, &flags) != 0 ? "open" : "absent";
#else
    (void)argc;
    (void)argv;
    std::string held;
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) {
        return "unknown";
    }
    const int own = dirfd(folder);
    while (const dirent* entry = readdir(folder)) {
        const int descriptor = std::atoi(entry->d_name);
        if (entry->d_name[0] != '.' && descriptor > 2 && descriptor != own) {
            held += std::string(held.empty() ? "" : " ") + entry->d_name;
        }
    }
    closedir(folder);
    return held;
#endif
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    const std::string mode = Argument(argc, argv, 1, "HOOK_PROBE_MODE");
    const std::string directory = Argument(argc, argv, 2, "HOOK_PROBE_DIR");
    if (mode == "record") {
        WriteFile(directory + "/stdin", Input());
        std::string variables;
        for (const char* name : kVariables) {
            std::string value;
            if (Variable(name, &value)) {
                variables += std::string(name) + "=" + value + '\0';
            }
        }
        WriteFile(directory + "/env", variables);
        std::printf("probe out\n");
        std::fflush(stdout);
        std::fprintf(stderr, "probe err\n");
        return 0;
    }
    if (mode == "exit") {
        Input();
        return std::atoi(directory.c_str());
    }
    if (mode == "ignore-input") {
        return 0;
    }
    if (mode == "hang") {
        Hang();
    }
    if (mode == "hang-with-child") {
        StartHangingCopy(argv[0], directory);
        Hang();
    }
    if (mode == "signal") {
#if defined(_WIN32)
        TerminateProcess(GetCurrentProcess(), 0xC0000409);
#else
        kill(getpid(), SIGKILL);
#endif
        Hang();
    }
    if (mode == "descriptors") {
        WriteFile(directory + "/descriptors", Descriptors(argc, argv));
        return 0;
    }
    if (mode == "log") {
        Input();
        std::string reader;
        std::string sequence;
        Variable("NUVAR_READER", &reader);
        Variable("NUVAR_SEQUENCE", &sequence);
        WriteFile(directory + "/log", reader + " " + sequence + " start\n", "ab");
        if (reader == "A" && sequence == "1") {
            const auto until = std::chrono::steady_clock::now() + kGateWait;
            while (!std::filesystem::exists(directory + "/gate") &&
                   std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(kStep);
            }
        }
        WriteFile(directory + "/log", reader + " " + sequence + " end\n", "ab");
        return 0;
    }
    std::fprintf(stderr, "hook_probe: unknown mode '%s'\n", mode.c_str());
    return 2;
}
