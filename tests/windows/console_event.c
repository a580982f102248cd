/* What a service manager or a user does to a Windows program, for the tests under Wine:
 *   nuvar-console-event.exe ACTION GATE PROGRAM.exe [ARGUMENTS...]
 * Starts the program in a process group of its own in this console, waits until the file GATE
 * exists (the test makes it once the program is where it wants it), then does ACTION:
 *   break      GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT) to the program's group
 *   terminate  TerminateProcess on the program
 * and waits for the program, in a console that it makes for both. Standard
 * error gets "ended after N ms" (from the action to the program's end); the exit code is the
 * program's, or 125 for a failure of the helper itself. */
#include <stdio.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

static const int kHelperFailed = 125;
static const DWORD kGatePollMs = 20;

static int Fail(const char* what) {
    fprintf(stderr, "nuvar-console-event: %s (error %lu)\n", what, GetLastError());
    return kHelperFailed;
}

/* The command line after the first three entries, as it was written. */
static wchar_t* ProgramCommandLine(void) {
    wchar_t* line = GetCommandLineW();
    for (int entry = 0; entry < 3; ++entry) {
        int quoted = 0;
        while (*line != L'\0' && (quoted || (*line != L' ' && *line != L'\t'))) {
            if (*line == L'"') {
                quoted = !quoted;
            }
            ++line;
        }
        while (*line == L' ' || *line == L'\t') {
            ++line;
        }
    }
    return line;
}

int wmain(int argc, wchar_t** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: nuvar-console-event.exe break|terminate GATE PROGRAM [ARGS...]\n");
        return kHelperFailed;
    }
    const int terminate = wcscmp(argv[1], L"terminate") == 0;
    if (!terminate && wcscmp(argv[1], L"break") != 0) {
        fprintf(stderr, "nuvar-console-event: unknown action\n");
        return kHelperFailed;
    }
    /* A console of its own, made by AllocConsole, which the program shares: Wine gives a
     * program whose streams are files a console that takes no event (GenerateConsoleCtrlEvent
     * fails with ERROR_INVALID_ACCESS there). The program's streams stay the files they were. */
    HANDLE streams[3] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                         GetStdHandle(STD_ERROR_HANDLE)};
    FreeConsole();
    if (!AllocConsole()) {
        return Fail("no console of its own");
    }
    for (int stream = 0; stream < 3; ++stream) {
        SetHandleInformation(streams[stream], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    SetStdHandle(STD_ERROR_HANDLE, streams[2]);
    STARTUPINFOW startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = streams[0];
    startup.hStdOutput = streams[1];
    startup.hStdError = streams[2];
    PROCESS_INFORMATION started;
    if (!CreateProcessW(NULL, ProgramCommandLine(), NULL, NULL, TRUE, CREATE_NEW_PROCESS_GROUP,
                        NULL, NULL, &startup, &started)) {
        return Fail("cannot start the program");
    }
    CloseHandle(started.hThread);
    while (GetFileAttributesW(argv[2]) == INVALID_FILE_ATTRIBUTES) {
        if (WaitForSingleObject(started.hProcess, kGatePollMs) == WAIT_OBJECT_0) {
            fprintf(stderr, "nuvar-console-event: the program ended before the gate\n");
            return kHelperFailed;
        }
    }
    const ULONGLONG acted = GetTickCount64();
    if (terminate ? !TerminateProcess(started.hProcess, 1)
                  : !GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, started.dwProcessId)) {
        return Fail(terminate ? "TerminateProcess failed" : "GenerateConsoleCtrlEvent failed");
    }
    WaitForSingleObject(started.hProcess, INFINITE);
    fprintf(stderr, "ended after %llu ms\n", (unsigned long long)(GetTickCount64() - acted));
    DWORD code = 0;
    GetExitCodeProcess(started.hProcess, &code);
    return (int)code;
}
