// readers.ini in UTF-16 on Windows: the ANSI code page, as the WinSCard `A` functions give the
// reader names.
#include <windows.h>

#include "harness/platform.hpp"

std::string AnsiFromUtf16(std::u16string_view text) {
    if (text.empty()) {
        return {};
    }
    static_assert(sizeof(wchar_t) == sizeof(char16_t));
    const auto* units = reinterpret_cast<const wchar_t*>(text.data());
    const int count = static_cast<int>(text.size());
    const int size = WideCharToMultiByte(CP_ACP, 0, units, count, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        WideCharToMultiByte(CP_ACP, 0, units, count, out.data(), size, nullptr, nullptr);
    }
    return out;
}
