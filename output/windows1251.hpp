// Windows-1251, the code page of the card's texts and of the program's Russian lines, decoded
// by a table of its own, so that every system gives the same characters.
#pragma once

#include <string>
#include <string_view>

// The text as UTF-8. Byte 0x98, which the code page leaves undefined, becomes U+FFFD.
std::string Windows1251ToUtf8(std::string_view text);

// The code page's byte for a Unicode code point; `absent` for one that the page lacks (U+FFFD
// and the code points above U+FFFF among them).
char Windows1251FromCodePoint(char32_t point, char absent);
