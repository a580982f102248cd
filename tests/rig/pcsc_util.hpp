// Small helpers shared by the rig's own PC/SC clients (the waiter and the test client).
#pragma once

#include <PCSC/winscard.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace rig {

// The reader names pcscd lists now; an empty list when it has none. Returns the PC/SC code.
inline LONG ListReaders(SCARDCONTEXT context, std::vector<std::string>& names) {
    names.clear();
    DWORD size = 0;
    LONG rc = SCardListReaders(context, nullptr, nullptr, &size);
    if (rc == SCARD_E_NO_READERS_AVAILABLE) {
        return SCARD_S_SUCCESS;
    }
    if (rc != SCARD_S_SUCCESS) {
        return rc;
    }
    std::vector<char> buffer(size + 1, '\0');
    rc = SCardListReaders(context, nullptr, buffer.data(), &size);
    if (rc == SCARD_E_NO_READERS_AVAILABLE) {
        return SCARD_S_SUCCESS;
    }
    if (rc != SCARD_S_SUCCESS) {
        return rc;
    }
    for (const char* p = buffer.data(); *p != '\0'; p += names.back().size() + 1) {
        names.emplace_back(p);
    }
    return SCARD_S_SUCCESS;
}

inline std::string Hex(const std::uint8_t* data, std::size_t size) {
    std::string text;
    char byte[4];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", data[i]);
        text += byte;
    }
    return text;
}

}  // namespace rig
