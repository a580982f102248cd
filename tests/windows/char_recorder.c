/* A window of the typing tests on Windows: records the characters its window receives.
 *   nuvar-char-recorder.exe OUTPUT DRIVER.exe [ARGUMENTS...]
 * Shows a window, makes it the foreground window, then runs the driver with its arguments,
 * which types into it. Once the driver has ended, the recorder sends one key of its own, a
 * character of the private use area: the system's input is one queue, so that key comes after
 * every key of the driver, and when it arrives everything is there. OUTPUT then gets the
 * characters of WM_CHAR as UTF-8, and the exit code is the driver's (1 for a failure of the
 * recorder itself, said on standard error). */
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>
#include <windows.h>

static const wchar_t kSentinel = 0xE000;
static const UINT_PTR kForegroundTimer = 1;
static const UINT kTimerMs = 50;
static const int kTimerTicksForForeground = 200; /* ten seconds */

static wchar_t* received;
static size_t receivedCount;
static size_t receivedRoom;
static HANDLE driver;
static int ticks;

static void Fail(const char* what) {
    fprintf(stderr, "nuvar-char-recorder: %s (error %lu)\n", what, GetLastError());
    exit(1);
}

static void Keep(wchar_t unit) {
    if (receivedCount == receivedRoom) {
        receivedRoom = receivedRoom * 2 + 64;
        received = realloc(received, receivedRoom * sizeof *received);
        if (received == NULL) {
            Fail("out of memory");
        }
    }
    received[receivedCount++] = unit;
}

/* The rest of this program's command line after the output file: the driver's. */
static wchar_t* DriverCommandLine(void) {
    wchar_t* line = GetCommandLineW();
    for (int skip = 0; skip < 2; ++skip) {
        int quoted = 0;
        while (*line == L' ') {
            ++line;
        }
        while (*line != 0 && (quoted || *line != L' ')) {
            if (*line == L'"') {
                quoted = !quoted;
            }
            ++line;
        }
    }
    while (*line == L' ') {
        ++line;
    }
    return line;
}

static void StartDriver(void) {
    STARTUPINFOW startup;
    PROCESS_INFORMATION process;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    wchar_t* line = _wcsdup(DriverCommandLine());
    if (!CreateProcessW(NULL, line, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process)) {
        Fail("cannot start the driver");
    }
    CloseHandle(process.hThread);
    driver = process.hProcess;
}

static void SendSentinel(void) {
    INPUT inputs[2];
    ZeroMemory(inputs, sizeof inputs);
    for (int i = 0; i < 2; ++i) {
        inputs[i].type = INPUT_KEYBOARD;
        inputs[i].ki.wScan = kSentinel;
        inputs[i].ki.dwFlags = KEYEVENTF_UNICODE | (i == 1 ? KEYEVENTF_KEYUP : 0);
    }
    if (SendInput(2, inputs, sizeof(INPUT)) != 2) {
        Fail("SendInput of the end key failed");
    }
}

static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_TIMER:
            /* The driver starts once the window is in the foreground. */
            if (driver == NULL && GetForegroundWindow() == window) {
                KillTimer(window, kForegroundTimer);
                StartDriver();
            } else if (driver == NULL && ++ticks > kTimerTicksForForeground) {
                Fail("the window did not come to the foreground");
            } else if (driver == NULL) {
                SetForegroundWindow(window);
                SetFocus(window);
            }
            return 0;
        case WM_CHAR:
            if ((wchar_t)wParam == kSentinel) {
                PostQuitMessage(0);
            } else {
                Keep((wchar_t)wParam);
            }
            return 0;
        default:
            return DefWindowProcW(window, message, wParam, lParam);
    }
}

static void WriteUtf8(const char* path) {
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, received, (int)receivedCount, NULL, 0, NULL, NULL);
    char* text = malloc((size_t)size + 1);
    if (text == NULL) {
        Fail("out of memory");
    }
    WideCharToMultiByte(CP_UTF8, 0, received, (int)receivedCount, text, size, NULL, NULL);
    FILE* file = fopen(path, "wb");
    if (file == NULL || fwrite(text, 1, (size_t)size, file) != (size_t)size || fclose(file) != 0) {
        Fail("cannot write the output file");
    }
    free(text);
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: nuvar-char-recorder.exe OUTPUT DRIVER.exe [ARGUMENTS...]\n");
        return 1;
    }
    WNDCLASSW windowClass;
    ZeroMemory(&windowClass, sizeof windowClass);
    windowClass.lpfnWndProc = WindowProcedure;
    windowClass.hInstance = GetModuleHandleW(NULL);
    windowClass.lpszClassName = L"NuvarCharRecorder";
    if (RegisterClassW(&windowClass) == 0) {
        Fail("RegisterClassW failed");
    }
    HWND window =
        CreateWindowExW(0, windowClass.lpszClassName, L"nuvar typing test", WS_OVERLAPPEDWINDOW, 0,
                        0, 320, 200, NULL, NULL, windowClass.hInstance, NULL);
    if (window == NULL) {
        Fail("CreateWindowExW failed");
    }
    ShowWindow(window, SW_SHOWNORMAL);
    SetForegroundWindow(window);
    SetFocus(window);
    SetTimer(window, kForegroundTimer, kTimerMs, NULL);

    int driverEnded = 0;
    for (;;) {
        const DWORD waited =
            driver == NULL || driverEnded
                ? MsgWaitForMultipleObjects(0, NULL, FALSE, INFINITE, QS_ALLINPUT)
                : MsgWaitForMultipleObjects(1, &driver, FALSE, INFINITE, QS_ALLINPUT);
        if (driver != NULL && !driverEnded && waited == WAIT_OBJECT_0) {
            driverEnded = 1;
            SendSentinel();
            continue;
        }
        MSG message;
        while (PeekMessageW(&message, NULL, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                DWORD code = 1;
                GetExitCodeProcess(driver, &code);
                WriteUtf8(argv[1]);
                return (int)code;
            }
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
}
