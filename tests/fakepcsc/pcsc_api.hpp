// The PC/SC interface of the system the tests are built for: pcsc-lite's headers on Linux,
// WinSCard's on Windows, where the few pcsc-lite limits the fake applies get their values.
#pragma once

#if defined(_WIN32)

#include <windows.h>
#include <winscard.h>

// pcsc-lite's limits, which the fake keeps on Windows too.
#define MAX_ATR_SIZE SCARD_ATR_LENGTH
#define MAX_BUFFER_SIZE_EXTENDED (4 + 3 + (1 << 16) + 3 + 2)

#else

#include <PCSC/pcsclite.h>
#include <PCSC/reader.h>
#include <PCSC/winscard.h>

#endif
