/*
 * Loaded with LD_PRELOAD into a program on the real stack: the first length query of the
 * reader list answers as if the last reader were not there yet, so that it comes between that
 * query and the copy, which pcscd then refuses as too small for the list it has.
 */
#define _GNU_SOURCE
#include <PCSC/winscard.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

typedef LONG (*ListReadersFunction)(SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD);

/* The length of the list's last name with its terminator; 0 when there is none. */
static DWORD LastNameLength(ListReadersFunction list, SCARDCONTEXT context, DWORD length) {
    char* names = calloc(length + 1, 1);
    DWORD last = 0;
    DWORD given = length;
    if (names != NULL && list(context, NULL, names, &given) == SCARD_S_SUCCESS) {
        for (const char* name = names; *name != '\0'; name += strlen(name) + 1) {
            last = (DWORD)strlen(name) + 1;
        }
    }
    free(names);
    return last;
}

LONG SCardListReaders(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD length) {
    static int shortened = 0;
    const ListReadersFunction list = (ListReadersFunction)dlsym(RTLD_NEXT, "SCardListReaders");
    const LONG result = list(context, groups, readers, length);
    if (readers == NULL && result == SCARD_S_SUCCESS && !shortened) {
        shortened = 1;
        *length -= LastNameLength(list, context, *length);
    }
    return result;
}
