// The station's name and the random source on Windows. BCryptGenRandom is loaded from the
// system folder when it is first needed, so that the program imports only the DLLs that every
// Windows has loaded anyway.
#include <windows.h>

#include <mutex>
#include <string>

#include "output/identity.hpp"

namespace {

using GenRandom = LONG(WINAPI*)(void* algorithm, unsigned char* buffer, ULONG count, ULONG flags);
// BCRYPT_USE_SYSTEM_PREFERRED_RNG of bcrypt.h: no algorithm handle, the system's generator.
constexpr ULONG kSystemPreferredGenerator = 0x00000002;

GenRandom LoadGenRandom() {
    HMODULE module = LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<GenRandom>(
        reinterpret_cast<void*>(GetProcAddress(module, "BCryptGenRandom")));
}

std::string Utf8(const std::wstring& wide) {
    const int size = static_cast<int>(wide.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(length > 0 ? length : 0), '\0');
    if (length > 0) {
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), length, nullptr, nullptr);
    }
    return text;
}

}  // namespace

std::optional<std::string> HostName() {
    DWORD length = 0;
    GetComputerNameExW(ComputerNameDnsHostname, nullptr, &length);
    if (length == 0) {
        return std::nullopt;
    }
    std::wstring name(length, L'\0');
    if (GetComputerNameExW(ComputerNameDnsHostname, name.data(), &length) == 0 || length == 0) {
        return std::nullopt;
    }
    name.resize(length);
    return Utf8(name);
}

bool SystemRandomBytes(uint8_t* bytes, size_t count) {
    static std::once_flag loaded;
    static GenRandom genRandom = nullptr;
    std::call_once(loaded, [] { genRandom = LoadGenRandom(); });
    // An NTSTATUS of 0 is success.
    return genRandom != nullptr &&
           genRandom(nullptr, bytes, static_cast<ULONG>(count), kSystemPreferredGenerator) == 0;
}
