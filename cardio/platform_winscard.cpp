// The PC/SC layer on Windows: WinSCard with its `A` functions, called by those names so that a
// UNICODE build cannot turn them into the wide ones. DWORD and LONG are 32 bits wide here, so
// results pass as they are.
#include <windows.h>
#include <winscard.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "cardio/failures.hpp"
#include "cardio/iso7816.hpp"
#include "cardio/pcsc_codes.hpp"
#include "cardio/platform.hpp"
#include "cardio/platform_native.hpp"

namespace cardio::platform {

static_assert(std::is_same_v<SCARDCONTEXT, Context> && std::is_same_v<SCARDHANDLE, Card>);
static_assert(sizeof(DWORD) == sizeof(uint32_t) && sizeof(LONG) == sizeof(int32_t));
static_assert(kMaxAtrLength == SCARD_ATR_LENGTH);
static_assert(kSuccess == SCARD_S_SUCCESS && kInsufficientBuffer == SCARD_E_INSUFFICIENT_BUFFER);
static_assert(failure::kFollowUpRefused == SCARD_E_UNEXPECTED);
static_assert(kInfinite == INFINITE && kStateUnaware == SCARD_STATE_UNAWARE &&
              kStateIgnore == SCARD_STATE_IGNORE && kStateChanged == SCARD_STATE_CHANGED &&
              kStateUnknown == SCARD_STATE_UNKNOWN && kStatePresent == SCARD_STATE_PRESENT &&
              kNoReadersAvailable == SCARD_E_NO_READERS_AVAILABLE);
static_assert(kStateUnavailable == SCARD_STATE_UNAVAILABLE && kStateEmpty == SCARD_STATE_EMPTY &&
              kStateExclusive == SCARD_STATE_EXCLUSIVE && kStateMute == SCARD_STATE_MUTE);
static_assert(kCancelled == SCARD_E_CANCELLED && kInvalidHandle == SCARD_E_INVALID_HANDLE &&
              kUnknownReader == SCARD_E_UNKNOWN_READER && kTimeout == SCARD_E_TIMEOUT &&
              kNoService == SCARD_E_NO_SERVICE && kServiceStopped == SCARD_E_SERVICE_STOPPED &&
              kCommError == SCARD_F_COMM_ERROR &&
              kReaderUnavailable == SCARD_E_READER_UNAVAILABLE && kResetCard == SCARD_W_RESET_CARD);

// Every row of the code table has the value that Windows gives its name.
#define NUVAR_SAME_AS_WINDOWS(name) \
    static_assert(PcscCodeValue(#name) == static_cast<uint32_t>(name), #name);
NUVAR_PCSC_CODE_NAMES(NUVAR_SAME_AS_WINDOWS)
NUVAR_SAME_AS_WINDOWS(SCARD_E_UNSUPPORTED_FEATURE)
#undef NUVAR_SAME_AS_WINDOWS

namespace {

// 0x8010001F is SCARD_E_UNEXPECTED in the Windows headers and SCARD_E_UNSUPPORTED_FEATURE in
// pcsc-lite's; Wine passes pcsc-lite's refusal of an attribute on as it is, while Windows itself
// refuses with its own SCARD_E_UNSUPPORTED_FEATURE, 0x80100022.
constexpr LONG kPcscLiteUnsupported = static_cast<int32_t>(0x8010001Fu);

// SCardStatusA's state: Windows gives one number (SCARD_ABSENT 1 ... SCARD_SPECIFIC 6), Wine
// hands on pcsc-lite's bit mask (SCARD_POWERED 0x10, an event count in the high word). No mask
// that pcscd reports for a present card is as small as the largest number.
constexpr DWORD kLargestStateNumber = SCARD_SPECIFIC;
constexpr DWORD kPcscLitePoweredBit = 0x10;

bool CardPowered(DWORD state) {
    if (state > kLargestStateNumber) {
        return (state & kPcscLitePoweredBit) != 0;
    }
    return state >= SCARD_POWERED;
}

// The user's default language (language identifier 0x400).
constexpr DWORD kUserDefaultLanguage = MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);

const SCARD_IO_REQUEST* ProtocolRecord(uint32_t protocol) {
    return protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
}

}  // namespace

int32_t EstablishContext(uint32_t scope, Context* context) {
    return SCardEstablishContext(scope, nullptr, nullptr, context);
}

int32_t ReleaseContext(Context context) {
    return SCardReleaseContext(context);
}

int32_t Cancel(Context context) {
    return SCardCancel(context);
}

int32_t ListReaders(Context context, char* readers, uint32_t* length) {
    DWORD count = *length;
    const LONG result = SCardListReadersA(context, nullptr, readers, &count);
    *length = count;
    return result;
}

int32_t Connect(Context context, const char* reader, uint32_t shareMode, uint32_t protocols,
                Card* card, uint32_t* activeProtocol) {
    DWORD active = 0;
    const LONG result = SCardConnectA(context, reader, shareMode, protocols, card, &active);
    *activeProtocol = active;
    return result;
}

int32_t Reconnect(Card card, uint32_t shareMode, uint32_t protocols, uint32_t initialisation,
                  uint32_t* activeProtocol) {
    DWORD active = 0;
    const LONG result = SCardReconnect(card, shareMode, protocols, initialisation, &active);
    *activeProtocol = active;
    return result;
}

int32_t Disconnect(Card card, uint32_t disposition) {
    return SCardDisconnect(card, disposition);
}

int32_t BeginTransaction(Card card) {
    return SCardBeginTransaction(card);
}

int32_t EndTransaction(Card card, uint32_t disposition) {
    return SCardEndTransaction(card, disposition);
}

// The system's message table, in the user's default language; its texts end with their own
// CR LF, which the log line keeps. A code it has no text for gets the empty text.
const char* ErrorText(int32_t code) {
    static std::string text;
    char* message = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), kUserDefaultLanguage, reinterpret_cast<char*>(&message),
        0, nullptr);
    text.assign(message != nullptr ? message : "", message != nullptr ? length : 0);
    LocalFree(message);
    return text.c_str();
}

int32_t WriteStandardOutput(const char* text) {
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    // The line ends that printf's text mode wrote before, for callers that read them.
    const std::string bytes = WithTextModeLineEnds(text);
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD written = 0;
        if (output == nullptr || output == INVALID_HANDLE_VALUE ||
            !WriteFile(output, bytes.data() + done, static_cast<DWORD>(bytes.size() - done),
                       &written, nullptr) ||
            written == 0) {
            return -1;
        }
        done += written;
    }
    return static_cast<int32_t>(std::strlen(text));
}

namespace native {

int32_t GetAttrib(Card card, uint32_t attribute, uint8_t* buffer, uint32_t* length) {
    DWORD given = *length;
    const LONG result = SCardGetAttrib(card, attribute, buffer, &given);
    *length = given;
    return result;
}

int32_t GetStatusChange(Context context, uint32_t timeoutMs, ReaderRecord* records,
                        uint32_t count) {
    std::vector<SCARD_READERSTATEA> states(count);
    for (uint32_t i = 0; i < count; ++i) {
        states[i].szReader = records[i].reader;
        states[i].dwCurrentState = records[i].currentState;
        states[i].dwEventState = records[i].eventState;
    }
    const LONG result = SCardGetStatusChangeA(context, timeoutMs, states.data(), count);
    for (uint32_t i = 0; i < count; ++i) {
        records[i].eventState = states[i].dwEventState;
    }
    return result;
}

bool RefusesAttribute(int32_t result) {
    return result == SCARD_E_UNSUPPORTED_FEATURE || result == kPcscLiteUnsupported;
}

int32_t Status(Card card, uint8_t* atr, uint32_t* atrLength, bool* powered) {
    DWORD readerLength = 0, protocol = 0;  // not wanted, but given places
    DWORD state = 0;
    DWORD length = *atrLength;
    const LONG result = SCardStatusA(card, nullptr, &readerLength, &state, &protocol, atr, &length);
    *atrLength = length;
    *powered = CardPowered(state);
    return result;
}

int32_t Transmit(Card card, uint32_t protocol, const uint8_t* command, uint32_t commandLength,
                 uint8_t* answer, uint32_t* answerLength) {
    DWORD received = *answerLength;
    const LONG result = SCardTransmit(card, ProtocolRecord(protocol), command, commandLength,
                                      nullptr, answer, &received);
    *answerLength = received;
    return result;
}

}  // namespace native

}  // namespace cardio::platform
