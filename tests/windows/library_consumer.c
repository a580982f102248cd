/*
 * A program of the library's users, built against the release as it is unpacked. It lists the
 * readers through cardio.dll, one name a line (in the initial raise mode, where nothing fails);
 * then in the error-return mode it opens an unknown reader and an empty one, and sends a command
 * too long for T=0, printing each result and CIOGetLastError in hexadecimal. The first failure
 * goes to the library's default sink, between this program's own lines "before" and "after";
 * between them too it gives a line to msvcrt's stdout, the C runtime of cardio.dll, which holds
 * it back until the program ends when standard output is a pipe or a file (the place where a
 * sink that wrote through that buffer would have put the library's line). Given "no-service" on
 * its command line (no Smart Card service), it only opens the listing session in the
 * error-return mode and prints that. Besides the header and an import library it uses only
 * KERNEL32, declared here, so that it builds with the mingw-w64 and the MSVC toolchains alike,
 * without the C runtime of either; built with CONSUMER_UCRT, it writes its own lines through
 * the UCRT instead (the C runtime of MSVC 2015 and later), each flushed at once.
 */
#include <cardio/cardio.h>

#define STANDARD_OUTPUT ((unsigned long)-11)
#define STDOUT_INDEX 1

__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) char* __stdcall GetCommandLineA(void);
__declspec(dllimport) void* __stdcall GetModuleHandleA(const char* name);
__declspec(dllimport) void* __stdcall GetProcAddress(void* module, const char* name);

#ifdef CONSUMER_UCRT
typedef struct UcrtStream UcrtStream;
__declspec(dllimport) UcrtStream* __cdecl __acrt_iob_func(unsigned index);
__declspec(dllimport) int __cdecl fputs(const char* text, UcrtStream* stream);
__declspec(dllimport) int __cdecl fflush(UcrtStream* stream);

static void Write(const char* text) {
    UcrtStream* output = __acrt_iob_func(STDOUT_INDEX);
    fputs(text, output);
    fflush(output);
}
#else
static void Write(const char* text) {
    unsigned long size = 0;
    unsigned long written = 0;
    while (text[size] != '\0') {
        ++size;
    }
    WriteFile(GetStdHandle(STANDARD_OUTPUT), text, size, &written, 0);
}
#endif

/* msvcrt's FILE, as its __iob_func gives the three standard streams. */
typedef struct {
    char* next;
    int room;
    char* buffer;
    int flags;
    int descriptor;
    int character;
    int size;
    char* temporaryName;
} MsvcrtStream;
typedef MsvcrtStream*(__cdecl* MsvcrtStreams)(void);
typedef int(__cdecl* MsvcrtPuts)(const char* text, MsvcrtStream* stream);

/* TEXT into msvcrt's stdout buffer, left there: 1, or 0 when msvcrt has no such functions. */
static int WriteToMsvcrtBuffer(const char* text) {
    void* msvcrt = GetModuleHandleA("msvcrt.dll");
    MsvcrtStreams streams = 0;
    MsvcrtPuts putText = 0;
    if (msvcrt == 0) {
        return 0;
    }
    streams = (MsvcrtStreams)GetProcAddress(msvcrt, "__iob_func");
    putText = (MsvcrtPuts)GetProcAddress(msvcrt, "fputs");
    return streams != 0 && putText != 0 && putText(text, &streams()[STDOUT_INDEX]) >= 0;
}

/* "NAME: RESULT CODE\n", both in eight hexadecimal digits. */
static void WriteOutcome(const char* name, int32_t result) {
    static const char kDigits[] = "0123456789ABCDEF";
    char line[24];
    const uint32_t values[2] = {(uint32_t)result, (uint32_t)CIOGetLastError()};
    int i;
    int digit;
    Write(name);
    for (i = 0; i < 2; ++i) {
        line[i * 9] = ' ';
        for (digit = 0; digit < 8; ++digit) {
            line[i * 9 + 1 + digit] = kDigits[(values[i] >> (28 - 4 * digit)) & 0xF];
        }
    }
    line[18] = '\n';
    line[19] = '\0';
    Write(":");
    Write(line);
}

static int32_t QuietSink(uint32_t context, const char* text, uint32_t type, uint32_t flags) {
    (void)context;
    (void)text;
    (void)type;
    (void)flags;
    return 0;
}

static int Contains(const char* text, const char* word) {
    int i;
    int j;
    for (i = 0; text[i] != '\0'; ++i) {
        for (j = 0; word[j] != '\0' && text[i + j] == word[j]; ++j) {
        }
        if (word[j] == '\0') {
            return 1;
        }
    }
    return 0;
}

int main(void) {
    static const uint8_t kHeader[4] = {0x00, 0xB0, 0x00, 0x00};
    static uint8_t data[300];
    CIOSession* session = 0;
    int32_t result;
    if (Contains(GetCommandLineA(), "no-service")) {
        WriteOutcome("mode", CIOSetErrorMode(CIO_ERRORS_RETURN));
        WriteOutcome("listing", CIOOpenA(0, 0, CIO_PROTOCOL_ANY, CIO_SHARE_SHARED, 0, &session));
        return session == 0 ? 0 : 1;
    }
    CIOOpenA(0, 0, CIO_PROTOCOL_ANY, CIO_SHARE_SHARED, 0, &session);
    for (const char* name = CIOEnumReadersA(session, 1); name != 0;
         name = CIOEnumReadersA(session, 0)) {
        Write(name);
        Write("\n");
    }
    CIOClose(session);

    WriteOutcome("mode", CIOSetErrorMode(CIO_ERRORS_RETURN));
    session = 0;
    Write("before\n");
    if (!WriteToMsvcrtBuffer("held by msvcrt until the end\n")) {
        Write("no msvcrt stdout\n");
    }
    result = CIOOpenA("No Such Reader", 0, CIO_PROTOCOL_ANY, CIO_SHARE_SHARED, 0, &session);
    Write("after\n");
    WriteOutcome("unknown reader", result);
    CIOSetLogA(QuietSink, 3);
    result = CIOOpenA("Virtual PCD 00 01", 0, CIO_PROTOCOL_ANY, CIO_SHARE_SHARED, 0, &session);
    WriteOutcome("no card", result);
    result = CIOOpenA("Virtual PCD 00 00", 0, CIO_PROTOCOL_ANY, CIO_SHARE_SHARED, 0, &session);
    WriteOutcome("open", result);
    WriteOutcome("Lc 300 on T=0", CIOCmd(session, kHeader, sizeof data, data, 0, 0));
    return CIOClose(session);
}
