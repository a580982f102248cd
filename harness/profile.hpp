// Reading one value from a private-profile (INI) file, the way the readers file is written by
// hand on the target systems.
#pragma once

#include <cstddef>

// Copies the value of `key` in `section` of the file at `path` into `buffer` (at most
// size - 1 bytes, always terminated) and returns the number of bytes copied. Section and key
// names are compared without regard to case; blanks around names and values are dropped; a
// value wholly in matching double or single quotes loses them; lines whose first non-blank
// character is ";" are comments; the first matching section, and the first matching key in it,
// win. When the file, the section or the key is missing, `defaultValue` is copied instead.
// Only a regular file is read (a FIFO, a device or a directory counts as missing), and never
// waited for. Of each line only its first size + 4096 bytes count: the rest of a longer line is
// read through and dropped, so any file is read within bounded memory. A file that begins with
// UTF-8's byte-order mark is read without it; one that begins with UTF-16's (little- or
// big-endian, as Windows' Notepad and PowerShell write "Unicode") is read as UTF-16 text in the
// program's 8-bit code page, a character outside it as "?" (AnsiFromUtf16, harness/platform.hpp),
// and the limits count the bytes of that text; any other file is read as its bytes.
size_t ReadProfileString(const char* path, const char* section, const char* key,
                         const char* defaultValue, char* buffer, size_t size);
