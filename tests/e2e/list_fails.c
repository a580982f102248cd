/*
 * Loaded with LD_PRELOAD into a watch on the real stack: its first listing of the readers
 * leaves the last one out, so that the PnP reader's count differs and the watch lists again;
 * then as many listing calls as NUVAR_LIST_FAILS says answer SCARD_F_INTERNAL_ERROR, and the
 * list is as pcscd has it from then on. A read's process (it has a read channel) is left alone.
 */
#define _GNU_SOURCE
#include <PCSC/winscard.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

typedef LONG (*ListReadersFunction)(SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD);

/* The whole list without its last name into `readers` (NULL: its length only). */
static LONG WithoutTheLast(ListReadersFunction list, SCARDCONTEXT context, LPCSTR groups,
                           LPSTR readers, LPDWORD length, int* listed) {
    DWORD whole = 0;
    LONG result = list(context, groups, NULL, &whole);
    if (result != SCARD_S_SUCCESS) {
        return result;
    }
    char* names = calloc(whole + 1, 1);
    if (names == NULL) {
        return SCARD_E_NO_MEMORY;
    }
    result = list(context, groups, names, &whole);
    DWORD kept = 0;
    for (const char* name = names; result == SCARD_S_SUCCESS && *name != '\0';
         name += strlen(name) + 1) {
        if (name[strlen(name) + 1] == '\0' && name != names) {
            break;
        }
        kept += (DWORD)strlen(name) + 1;
    }
    names[kept] = '\0';
    ++kept;
    if (result == SCARD_S_SUCCESS && readers != NULL) {
        if (*length < kept) {
            result = SCARD_E_INSUFFICIENT_BUFFER;
        } else {
            memcpy(readers, names, kept);
            *listed = 1;
        }
    }
    *length = kept;
    free(names);
    return result;
}

LONG SCardListReaders(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD length) {
    static int listed = 0;
    static int failures = -1;
    const ListReadersFunction list = (ListReadersFunction)dlsym(RTLD_NEXT, "SCardListReaders");
    if (getenv("NUVAR_READ_CHANNEL") != NULL) {
        return list(context, groups, readers, length);
    }
    if (failures < 0) {
        const char* count = getenv("NUVAR_LIST_FAILS");
        failures = count != NULL ? atoi(count) : 0;
    }
    if (!listed) {
        return WithoutTheLast(list, context, groups, readers, length, &listed);
    }
    if (failures > 0) {
        --failures;
        return SCARD_F_INTERNAL_ERROR;
    }
    return list(context, groups, readers, length);
}
