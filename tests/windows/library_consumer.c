/*
 * A program of the library's users, built against the release as it is unpacked: it lists the
 * readers through cardio.dll, one name a line. Besides the header and an import library it
 * uses only KERNEL32, declared here, so that it builds with the mingw-w64 and the MSVC
 * toolchains alike, without the C runtime of either.
 */
#include <cardio/cardio.h>

#define STANDARD_OUTPUT ((unsigned long)-11)

__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);

static void Write(const char* text) {
    unsigned long size = 0;
    unsigned long written = 0;
    while (text[size] != '\0') {
        ++size;
    }
    WriteFile(GetStdHandle(STANDARD_OUTPUT), text, size, &written, 0);
}

int main(void) {
    CIOSession* session = 0;
    CIOOpenA(0, 0, CIO_PROTOCOL_ANY, CIO_SHARE_SHARED, 0, &session);
    for (const char* name = CIOEnumReadersA(session, 1); name != 0;
         name = CIOEnumReadersA(session, 0)) {
        Write(name);
        Write("\n");
    }
    return CIOClose(session);
}
