// The command line's text on Windows: main's entries hold the ANSI code page's text, where a
// character that the page lacks has become "?" or a look-alike; the wide command line still has
// every character. CommandLineToArgvW splits it almost as the C runtime splits main's, so an
// entry is taken from it only when it is the same text. It lives in shell32, loaded only when
// it is asked for (for --type), so that no other run pays for it.
#include <windows.h>

#include <optional>
#include <string>

#include "harness/platform.hpp"

namespace {

using CommandLineToArgvWFunction = LPWSTR*(WINAPI*)(LPCWSTR, int*);

std::string Convert(UINT codePage, const std::wstring& text) {
    const int length = static_cast<int>(text.size());
    const int size =
        WideCharToMultiByte(codePage, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    std::string converted(static_cast<size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        WideCharToMultiByte(codePage, 0, text.data(), length, converted.data(), size, nullptr,
                            nullptr);
    }
    return converted;
}

std::wstring FromAnsi(const std::string& text) {
    const int length = static_cast<int>(text.size());
    const int size = MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
    std::wstring converted(static_cast<size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) {
        MultiByteToWideChar(CP_ACP, 0, text.data(), length, converted.data(), size);
    }
    return converted;
}

// The wide command line's entry, or none when it cannot be had.
std::optional<std::wstring> WideEntry(int index) {
    HMODULE shell = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (shell == nullptr) {
        return std::nullopt;
    }
    const auto split = reinterpret_cast<CommandLineToArgvWFunction>(
        reinterpret_cast<void*>(GetProcAddress(shell, "CommandLineToArgvW")));
    int count = 0;
    LPWSTR* entries = split != nullptr ? split(GetCommandLineW(), &count) : nullptr;
    std::optional<std::wstring> entry;
    if (entries != nullptr && index < count) {
        entry = entries[index];
    }
    LocalFree(entries);
    FreeLibrary(shell);
    return entry;
}

}  // namespace

std::string CommandLineEntryInUtf8(int count, const char* const* vector, int index) {
    if (vector == nullptr || index < 0 || index >= count || vector[index] == nullptr) {
        return {};
    }
    const std::string ansi = vector[index];
    // The wide entry only when it is this one: the same text in the ANSI code page. A vector
    // that is not the process's own command line (a test's) is taken as it stands.
    const std::optional<std::wstring> wide = WideEntry(index);
    if (wide && Convert(CP_ACP, *wide) == ansi) {
        return Convert(CP_UTF8, *wide);
    }
    return Convert(CP_UTF8, FromAnsi(ansi));
}
