// nuvar-bench-client: a plain pcsc-lite client for the bench, so that the virtual card and the
// runner are checked on the real stack without any of the project's own card code.
//
// Usage:
//   nuvar-bench-client list
//       prints the reader names, one a line
//   nuvar-bench-client send [--protocol T0|T1|any] READER APDU...
//       connects shared, prints "protocol T0" or "protocol T1" (else "protocol 0xN"), then
//       transmits each APDU (hex, blanks allowed) and prints one line per answer:
//       "< 90 00", "< (none)" for 0 answer bytes, or "< error 0x8010000F".
// Exit: 0 when everything up to the last transmit ran (transmit errors are printed, not
// failed on), 1 on a PC/SC failure before that, 2 on usage errors.

#include <PCSC/winscard.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/bench/pcsc_util.hpp"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: nuvar-bench-client list\n"
                 "       nuvar-bench-client send [--protocol T0|T1|any] READER APDU...\n");
    return 2;
}

bool ParseHex(const std::string& text, std::vector<std::uint8_t>& out) {
    out.clear();
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            continue;
        }
        int value = -1;
        if (c >= '0' && c <= '9') {
            value = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            value = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            value = c - 'A' + 10;
        } else {
            return false;
        }
        if (high < 0) {
            high = value;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | value));
            high = -1;
        }
    }
    return high < 0 && !out.empty();
}

int Fail(const char* what, LONG rc) {
    std::printf("%s: error 0x%08lX\n", what, static_cast<unsigned long>(rc));
    return 1;
}

int List(SCARDCONTEXT context) {
    std::vector<std::string> names;
    if (const LONG rc = bench::ListReaders(context, names); rc != SCARD_S_SUCCESS) {
        return Fail("SCardListReaders", rc);
    }
    for (const auto& name : names) {
        std::printf("%s\n", name.c_str());
    }
    return 0;
}

int Send(SCARDCONTEXT context, DWORD protocols, const std::string& reader,
         const std::vector<std::vector<std::uint8_t>>& apdus) {
    SCARDHANDLE card = 0;
    DWORD active = 0;
    LONG rc = SCardConnect(context, reader.c_str(), SCARD_SHARE_SHARED, protocols, &card, &active);
    if (rc != SCARD_S_SUCCESS) {
        return Fail("SCardConnect", rc);
    }
    if (active == SCARD_PROTOCOL_T0) {
        std::printf("protocol T0\n");
    } else if (active == SCARD_PROTOCOL_T1) {
        std::printf("protocol T1\n");
    } else {
        std::printf("protocol 0x%lX\n", static_cast<unsigned long>(active));
    }
    const SCARD_IO_REQUEST* pci = active == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
    for (const auto& apdu : apdus) {
        std::uint8_t answer[258];
        DWORD size = sizeof answer;
        rc = SCardTransmit(card, pci, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr, answer,
                           &size);
        if (rc != SCARD_S_SUCCESS) {
            std::printf("< error 0x%08lX\n", static_cast<unsigned long>(rc));
        } else if (size == 0) {
            std::printf("< (none)\n");
        } else {
            std::printf("< %s\n", bench::Hex(answer, size).c_str());
        }
        std::fflush(stdout);
    }
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return Usage();
    }
    const std::string command = argv[1];
    DWORD protocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
    std::string reader;
    std::vector<std::vector<std::uint8_t>> apdus;
    if (command == "send") {
        int arg = 2;
        if (arg + 1 < argc && std::string(argv[arg]) == "--protocol") {
            const std::string value = argv[arg + 1];
            if (value == "T0") {
                protocols = SCARD_PROTOCOL_T0;
            } else if (value == "T1") {
                protocols = SCARD_PROTOCOL_T1;
            } else if (value != "any") {
                return Usage();
            }
            arg += 2;
        }
        if (arg >= argc) {
            return Usage();
        }
        reader = argv[arg++];
        for (; arg < argc; ++arg) {
            std::vector<std::uint8_t> apdu;
            if (!ParseHex(argv[arg], apdu)) {
                std::fprintf(stderr, "nuvar-bench-client: bad APDU '%s'\n", argv[arg]);
                return 2;
            }
            apdus.push_back(apdu);
        }
    } else if (command != "list" || argc != 2) {
        return Usage();
    }

    SCARDCONTEXT context = 0;
    if (const LONG rc = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
        rc != SCARD_S_SUCCESS) {
        return Fail("SCardEstablishContext", rc);
    }
    const int result = command == "list" ? List(context) : Send(context, protocols, reader, apdus);
    std::fflush(stdout);
    SCardReleaseContext(context);
    return result;
}
