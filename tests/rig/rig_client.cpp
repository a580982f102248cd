// nuvar-rig-client: a plain pcsc-lite client for the rig, so that the virtual card and the
// runner are checked on the real stack without any of the project's own card code, and so that
// tools/benchmark has a raw client to time the program against.
//
// Usage:
//   nuvar-rig-client list
//       prints the reader names, one a line
//   nuvar-rig-client send [--protocol T0|T1|any] READER APDU...
//       connects shared, prints "protocol T0" or "protocol T1" (else "protocol 0xN"), then
//       transmits each APDU (hex, blanks allowed) and prints one line per answer:
//       "< 90 00", "< (none)" for 0 answer bytes, or "< error 0x8010000F". An APDU "-" reads
//       further APDUs from standard input, one a line, until its end, each answer printed at
//       once: a test can act between two commands of one connection.
//   nuvar-rig-client read [--exchanges-only] [--leave] READER
//       reads the card as nuvar-read-num does on the rig's vpcd reader, with the same PC/SC
//       calls and the same command bytes, and prints the same result lines: context, shared
//       connection for T=0 or T=1, the ATR attribute (vpcd refuses it, so SCardStatus answers),
//       transaction, the six commands with one GET RESPONSE after 61xx or one re-issue after
//       6Cxx, end of transaction, the interface-status attribute (again through SCardStatus),
//       disconnection with unpower, release. --exchanges-only leaves out the attributes and the
//       transaction, so that their cost shows; --leave disconnects with SCARD_LEAVE_CARD.
//   nuvar-rig-client watch [--leave] READER COUNT
//       reads COUNT cards put into READER one after another, each as `read` does, in one
//       context: SCardGetStatusChange waits for a card that has not been read yet, one that
//       came after the reader was seen empty or after pcsc-lite counted an insertion or removal
//       (in the upper 16 bits of the event state), so that a card that has just left but still
//       shows as present is not read twice.
//   nuvar-rig-client hold READER MS
//       connects exclusively, prints "holding", keeps the card MS milliseconds from any other
//       client (SCARD_E_SHARING_VIOLATION), then disconnects and prints "released"; SIGTERM
//       or SIGINT ends the hold early, the same way.
//   nuvar-rig-client states
//       one SCardGetStatusChange, not waiting, on every listed reader and the PnP reader, then on
//       one state fewer; prints "N states: 0x..." for each, the service's answer: pcscd 1.9
//       takes at most sixteen states at once.
//   nuvar-rig-client reset READER
//       connects shared and disconnects with SCARD_RESET_CARD, then prints "reset": another
//       client's connection to the card then gets SCARD_W_RESET_CARD.
// Exit: 0 when everything up to the last transmit ran (transmit errors are printed, not
// failed on), 1 on a PC/SC failure before that, 2 on usage errors; read and watch: 0 when the
// cards answered everything with 9000, 1 otherwise.

#include <PCSC/winscard.h>

#include <PCSC/reader.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tests/rig/pcsc_util.hpp"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: nuvar-rig-client list\n"
                 "       nuvar-rig-client send [--protocol T0|T1|any] READER APDU...|-\n"
                 "       nuvar-rig-client read [--exchanges-only] [--leave] READER\n"
                 "       nuvar-rig-client watch [--leave] READER COUNT\n"
                 "       nuvar-rig-client hold READER MS\n"
                 "       nuvar-rig-client states\n"
                 "       nuvar-rig-client reset READER\n");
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
    if (const LONG rc = rig::ListReaders(context, names); rc != SCARD_S_SUCCESS) {
        return Fail("SCardListReaders", rc);
    }
    for (const auto& name : names) {
        std::printf("%s\n", name.c_str());
    }
    return 0;
}

constexpr unsigned long kMsPerSecond = 1000;
constexpr unsigned long kNsPerMs = 1000000;

// The APDU argument that stands for standard input.
const std::string kFromStdin = "-";

void Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* pci,
              const std::vector<std::uint8_t>& apdu) {
    std::uint8_t answer[258];
    DWORD size = sizeof answer;
    const LONG rc = SCardTransmit(card, pci, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr,
                                  answer, &size);
    if (rc != SCARD_S_SUCCESS) {
        std::printf("< error 0x%08lX\n", static_cast<unsigned long>(rc));
    } else if (size == 0) {
        std::printf("< (none)\n");
    } else {
        std::printf("< %s\n", rig::Hex(answer, size).c_str());
    }
    std::fflush(stdout);
}

// APDU lines from standard input; false on a line that is no APDU (blank lines are skipped).
bool TransmitFromStdin(SCARDHANDLE card, const SCARD_IO_REQUEST* pci) {
    std::string line;
    std::vector<std::uint8_t> apdu;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t") == std::string::npos) {
            continue;
        }
        if (!ParseHex(line, apdu)) {
            std::fprintf(stderr, "nuvar-rig-client: bad APDU '%s'\n", line.c_str());
            return false;
        }
        Transmit(card, pci, apdu);
    }
    return true;
}

int Send(SCARDCONTEXT context, DWORD protocols, const std::string& reader,
         const std::vector<std::string>& apdus) {
    SCARDHANDLE card = 0;
    DWORD active = 0;
    const LONG rc =
        SCardConnect(context, reader.c_str(), SCARD_SHARE_SHARED, protocols, &card, &active);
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
    std::fflush(stdout);
    const SCARD_IO_REQUEST* pci = active == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
    int result = 0;
    for (const auto& text : apdus) {
        std::vector<std::uint8_t> apdu;
        if (text == kFromStdin) {
            if (!TransmitFromStdin(card, pci)) {
                result = 2;
                break;
            }
        } else if (ParseHex(text, apdu)) {
            Transmit(card, pci, apdu);
        }
    }
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    return result;
}

// Ends early on SIGTERM or SIGINT, the same way: a process that just dies leaves pcscd to
// release the card when it notices, after the next client may already have been refused.
int Hold(SCARDCONTEXT context, const std::string& reader, unsigned long ms) {
    sigset_t endings;
    sigemptyset(&endings);
    sigaddset(&endings, SIGTERM);
    sigaddset(&endings, SIGINT);
    sigprocmask(SIG_BLOCK, &endings, nullptr);
    SCARDHANDLE card = 0;
    DWORD active = 0;
    const LONG rc = SCardConnect(context, reader.c_str(), SCARD_SHARE_EXCLUSIVE,
                                 SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &active);
    if (rc != SCARD_S_SUCCESS) {
        return Fail("SCardConnect", rc);
    }
    std::printf("holding\n");
    std::fflush(stdout);
    timespec hold{};
    hold.tv_sec = static_cast<time_t>(ms / kMsPerSecond);
    hold.tv_nsec = static_cast<long>(ms % kMsPerSecond * kNsPerMs);
    while (sigtimedwait(&endings, nullptr, &hold) < 0 && errno == EINTR) {
    }
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    std::printf("released\n");
    return 0;
}

int Reset(SCARDCONTEXT context, const std::string& reader) {
    SCARDHANDLE card = 0;
    DWORD active = 0;
    LONG rc = SCardConnect(context, reader.c_str(), SCARD_SHARE_SHARED,
                           SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &active);
    if (rc != SCARD_S_SUCCESS) {
        return Fail("SCardConnect", rc);
    }
    rc = SCardDisconnect(card, SCARD_RESET_CARD);
    if (rc != SCARD_S_SUCCESS) {
        return Fail("SCardDisconnect", rc);
    }
    std::printf("reset\n");
    return 0;
}

// What the program asks of the resource manager, as its library and script do.
constexpr DWORD kScopeUser = SCARD_SCOPE_USER;
constexpr DWORD kBothProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
constexpr DWORD kAtrCapacity = 32;
constexpr DWORD kAnswerCapacity = 65536;
constexpr std::size_t kHeaderLength = 4;
constexpr std::size_t kChipSerialLength = 7;
constexpr std::size_t kRecordHeaderLength = 2;
constexpr std::size_t kCardSerialLength = 5;
constexpr std::uint16_t kSuccess = 0x9000;

// One transmission and at most one T=0 follow-up, the way the library does it.
class Reader {
  public:
    Reader(SCARDHANDLE card, DWORD protocol) : card_(card), protocol_(protocol) {}

    // Sends the command; false when the transmission failed or the final status is not 9000.
    // `answer` receives the data without the status word.
    bool Command(std::vector<std::uint8_t> command, std::vector<std::uint8_t>& answer) {
        answer.clear();
        if (!Transmit(command)) {
            return false;
        }
        const auto sw1 = static_cast<std::uint8_t>(StatusWord() >> 8);
        const auto sw2 = static_cast<std::uint8_t>(StatusWord());
        if (protocol_ == SCARD_PROTOCOL_T0 && (sw1 == 0x61 || sw1 == 0x6C)) {
            if (sw1 == 0x61) {
                command = {0x00, 0xC0, 0x00, 0x00};
            }
            command.resize(kHeaderLength + 1);
            command[kHeaderLength] = sw2;
            if (!Transmit(command)) {
                return false;
            }
        }
        if (StatusWord() != kSuccess) {
            return false;
        }
        answer.assign(answer_.begin(), answer_.begin() + static_cast<long>(length_ - 2));
        return true;
    }

  private:
    bool Transmit(const std::vector<std::uint8_t>& command) {
        length_ = kAnswerCapacity;
        const SCARD_IO_REQUEST* pci = protocol_ == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
        return SCardTransmit(card_, pci, command.data(), static_cast<DWORD>(command.size()),
                             nullptr, answer_.data(), &length_) == SCARD_S_SUCCESS &&
               length_ >= 2;
    }
    std::uint16_t StatusWord() const {
        return static_cast<std::uint16_t>(answer_[length_ - 2] << 8 | answer_[length_ - 1]);
    }

    SCARDHANDLE card_;
    DWORD protocol_;
    std::vector<std::uint8_t> answer_ = std::vector<std::uint8_t>(kAnswerCapacity);
    DWORD length_ = 0;
};

// The attribute as the library reads it on a driver that refuses it: SCardStatus answers.
void ReadAttribute(SCARDHANDLE card, DWORD attribute, DWORD capacity) {
    BYTE value[kAtrCapacity] = {};
    DWORD length = capacity;
    if (SCardGetAttrib(card, attribute, value, &length) == SCARD_E_UNSUPPORTED_FEATURE) {
        DWORD readerLength = 0;
        DWORD state = 0;
        DWORD protocol = 0;
        BYTE atr[MAX_ATR_SIZE] = {};
        DWORD atrLength = sizeof atr;
        SCardStatus(card, nullptr, &readerLength, &state, &protocol, atr, &atrLength);
    }
}

std::string HexDigits(const std::vector<std::uint8_t>& bytes, std::size_t start,
                      std::size_t count) {
    std::string digits;
    char pair[3];
    for (std::size_t i = start; i < bytes.size() && i < start + count; ++i) {
        std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
        digits += pair;
    }
    return digits;
}

std::string RecordText(const std::vector<std::uint8_t>& record) {
    std::string text;
    for (std::size_t i = kRecordHeaderLength; i < record.size() && record[i] != 0; ++i) {
        text += static_cast<char>(record[i]);
    }
    return text;
}

int Read(SCARDCONTEXT context, const std::string& name, bool exchangesOnly, DWORD disposition) {
    SCARDHANDLE card = 0;
    DWORD active = 0;
    if (const LONG rc =
            SCardConnect(context, name.c_str(), SCARD_SHARE_SHARED, kBothProtocols, &card, &active);
        rc != SCARD_S_SUCCESS) {
        return Fail("SCardConnect", rc);
    }
    if (!exchangesOnly) {
        ReadAttribute(card, SCARD_ATTR_ATR_STRING, kAtrCapacity);
        SCardBeginTransaction(card);
    }
    // Commands without data go out with a zero P3 on T=0 and as the bare header on T=1.
    const std::vector<std::uint8_t> noData =
        active == SCARD_PROTOCOL_T1 ? std::vector<std::uint8_t>{} : std::vector<std::uint8_t>{0};
    auto withoutData = [&](std::vector<std::uint8_t> header) {
        header.insert(header.end(), noData.begin(), noData.end());
        return header;
    };
    Reader reader(card, active);
    std::vector<std::uint8_t> otp, record08, record07;
    const bool ok = reader.Command({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}, record07) &&
                    reader.Command({0x00, 0xA4, 0x04, 0x0C, 0x0B, 0x53, 0x79, 0x73, 0x5F, 0x70,
                                    0x72, 0x6F, 0x66, 0x69, 0x6C, 0x65},
                                   record07) &&
                    reader.Command(withoutData({0x80, 0xFE, 0x06, 0x00}), otp) &&
                    reader.Command({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x52, 0x03}, record07) &&
                    reader.Command(withoutData({0x00, 0xB2, 0x08, 0x00}), record08) &&
                    reader.Command(withoutData({0x00, 0xB2, 0x07, 0x00}), record07);
    if (ok) {
        std::printf("\nSerial Number: %s\nNUVAR: %s.%s\n",
                    HexDigits(record07, kRecordHeaderLength, kCardSerialLength).c_str(),
                    RecordText(record08).c_str(), HexDigits(otp, 0, kChipSerialLength).c_str());
        std::fflush(stdout);
    }
    if (!exchangesOnly) {
        SCardEndTransaction(card, SCARD_LEAVE_CARD);
        ReadAttribute(card, SCARD_ATTR_ICC_INTERFACE_STATUS, 1);
    }
    SCardDisconnect(card, disposition);
    return ok ? 0 : 1;
}

// pcsc-lite's count of insertions and removals, in the upper half of a reader's event state.
constexpr int kEventCountShift = 16;

int Watch(SCARDCONTEXT context, const std::string& name, unsigned long count, DWORD disposition) {
    SCARD_READERSTATE state{};
    state.szReader = name.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    bool readOne = false;
    bool emptySince = false;  // the reader was seen empty since the last read
    DWORD lastRead = 0;       // the event count of the card read last
    int result = 0;
    for (unsigned long done = 0; done < count;) {
        if (const LONG rc = SCardGetStatusChange(context, INFINITE, &state, 1);
            rc != SCARD_S_SUCCESS) {
            return Fail("SCardGetStatusChange", rc);
        }
        state.dwCurrentState = state.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
        const DWORD events = state.dwEventState >> kEventCountShift;
        const bool present = (state.dwEventState & SCARD_STATE_PRESENT) != 0 &&
                             (state.dwEventState & SCARD_STATE_MUTE) == 0;
        emptySince = emptySince || (state.dwEventState & SCARD_STATE_EMPTY) != 0;
        if (present && (!readOne || emptySince || events != lastRead)) {
            if (Read(context, name, false, disposition) != 0) {
                result = 1;
            }
            readOne = true;
            emptySince = false;
            lastRead = events;
            ++done;
        }
    }
    return result;
}

std::optional<unsigned long> Number(const char* text) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (*text < '0' || *text > '9' || *end != '\0') {
        return std::nullopt;
    }
    return value;
}

// One wait that does not wait, on the first `count` of the states.
LONG WaitOn(SCARDCONTEXT context, std::vector<SCARD_READERSTATE>& states, size_t count) {
    for (SCARD_READERSTATE& state : states) {
        state.dwCurrentState = SCARD_STATE_UNAWARE;
    }
    return SCardGetStatusChange(context, 0, states.data(), static_cast<DWORD>(count));
}

int States(SCARDCONTEXT context) {
    std::vector<std::string> names;
    if (const LONG rc = rig::ListReaders(context, names); rc != SCARD_S_SUCCESS) {
        return Fail("SCardListReaders", rc);
    }
    names.emplace_back(R"(\\?PnP?\Notification)");
    std::vector<SCARD_READERSTATE> states(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        states[i].szReader = names[i].c_str();
    }
    for (const size_t count : {states.size(), states.size() - 1}) {
        std::printf("%zu states: 0x%08lX\n", count,
                    static_cast<unsigned long>(WaitOn(context, states, count)));
    }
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
    std::vector<std::string> apdus;
    bool exchangesOnly = false;
    DWORD disposition = SCARD_UNPOWER_CARD;
    unsigned long number = 0;  // watch: the count of cards; hold: milliseconds
    int arg = 2;
    auto option = [&](const char* name) {
        if (arg < argc && std::string(argv[arg]) == name) {
            ++arg;
            return true;
        }
        return false;
    };
    if (command == "read") {
        exchangesOnly = option("--exchanges-only");
        disposition = option("--leave") ? SCARD_LEAVE_CARD : SCARD_UNPOWER_CARD;
        if (arg + 1 != argc) {
            return Usage();
        }
        reader = argv[arg];
    } else if (command == "watch" || command == "hold") {
        if (command == "watch" && option("--leave")) {
            disposition = SCARD_LEAVE_CARD;
        }
        if (arg + 2 != argc) {
            return Usage();
        }
        reader = argv[arg];
        const auto value = Number(argv[arg + 1]);
        if (!value) {
            return Usage();
        }
        number = *value;
    } else if (command == "reset") {
        if (arg + 1 != argc) {
            return Usage();
        }
        reader = argv[arg];
    } else if (command == "send") {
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
            if (argv[arg] != kFromStdin && !ParseHex(argv[arg], apdu)) {
                std::fprintf(stderr, "nuvar-rig-client: bad APDU '%s'\n", argv[arg]);
                return 2;
            }
            apdus.emplace_back(argv[arg]);
        }
    } else if ((command != "list" && command != "states") || argc != 2) {
        return Usage();
    }

    SCARDCONTEXT context = 0;
    const bool readsLikeTheProgram = command == "read" || command == "watch";
    const DWORD scope = readsLikeTheProgram ? kScopeUser : SCARD_SCOPE_SYSTEM;
    if (const LONG rc = SCardEstablishContext(scope, nullptr, nullptr, &context);
        rc != SCARD_S_SUCCESS) {
        return Fail("SCardEstablishContext", rc);
    }
    int result = 0;
    if (command == "list") {
        result = List(context);
    } else if (command == "states") {
        result = States(context);
    } else if (command == "read") {
        result = Read(context, reader, exchangesOnly, disposition);
    } else if (command == "watch") {
        result = Watch(context, reader, number, disposition);
    } else if (command == "hold") {
        result = Hold(context, reader, number);
    } else if (command == "reset") {
        result = Reset(context, reader);
    } else {
        result = Send(context, protocols, reader, apdus);
    }
    std::fflush(stdout);
    SCardReleaseContext(context);
    return result;
}
