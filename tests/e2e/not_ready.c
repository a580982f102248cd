/*
 * Loaded with LD_PRELOAD into a program on the real stack: SCardConnect answers
 * SCARD_W_UNPOWERED_CARD, as right after a card was put in or pcscd restarted, as many times
 * as the file that NUVAR_NOT_READY names counts (one byte each, taken one per call across every
 * process that loads it), and connects as ever once the file is empty.
 */
#define _GNU_SOURCE
#include <PCSC/winscard.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

typedef LONG (*ConnectFunction)(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD);

/* Takes one of the counted failures: 1 when there was one. */
static int TakeOne(void) {
    const char* path = getenv("NUVAR_NOT_READY");
    int taken = 0;
    const int file = path != NULL ? open(path, O_RDWR | O_CLOEXEC) : -1;
    if (file < 0) {
        return 0;
    }
    struct stat info;
    if (flock(file, LOCK_EX) == 0 && fstat(file, &info) == 0 && info.st_size > 0) {
        taken = ftruncate(file, info.st_size - 1) == 0;
    }
    close(file);
    return taken;
}

LONG SCardConnect(SCARDCONTEXT context, LPCSTR reader, DWORD share, DWORD protocols,
                  LPSCARDHANDLE card, LPDWORD active) {
    const ConnectFunction connect = (ConnectFunction)dlsym(RTLD_NEXT, "SCardConnect");
    if (TakeOne()) {
        return SCARD_W_UNPOWERED_CARD;
    }
    return connect(context, reader, share, protocols, card, active);
}
