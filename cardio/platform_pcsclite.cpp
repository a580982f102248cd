// The PC/SC layer on Linux: pcsc-lite, whose DWORD and LONG are 64 bits wide.
#include <PCSC/reader.h>

#include <cstdio>
#include <limits>
#include <vector>

#include "cardio/failures.hpp"
#include "cardio/iso7816.hpp"
#include "cardio/pcsc_codes.hpp"
#include "cardio/platform.hpp"
#include "cardio/platform_native.hpp"

namespace cardio::platform {

// Hands each PC/SC call of the layer to pcsc-lite and converts the numbers on both sides. Lengths
// and the active protocol go out in a local DWORD and come back as 32-bit values, and each result
// passes through Narrow, so callers compare one set of signed 32-bit codes. The assertions let the
// build fail when the library's constants and pcsc-lite's headers disagree. Functions in the
// native namespace report what the system left, also after a failure.
static_assert(kMaxAtrLength == MAX_ATR_SIZE);
// The library's failure codes are negative int32_t values. Without the cast to uint32_t,
// 0x80100008 would be sign-extended to 0xFFFFFFFF80100008 and never equal pcsc-lite's positive
// constant.
static_assert(kSuccess == SCARD_S_SUCCESS &&
              static_cast<uint32_t>(kInsufficientBuffer) == SCARD_E_INSUFFICIENT_BUFFER);
static_assert(failure::kFollowUpRefused == SCARD_E_UNEXPECTED);
static_assert(static_cast<uint32_t>(kCancelled) == SCARD_E_CANCELLED &&
              static_cast<uint32_t>(kInvalidHandle) == SCARD_E_INVALID_HANDLE &&
              static_cast<uint32_t>(kUnknownReader) == SCARD_E_UNKNOWN_READER &&
              static_cast<uint32_t>(kTimeout) == SCARD_E_TIMEOUT &&
              static_cast<uint32_t>(kNoService) == SCARD_E_NO_SERVICE &&
              static_cast<uint32_t>(kServiceStopped) == SCARD_E_SERVICE_STOPPED &&
              static_cast<uint32_t>(kCommError) == SCARD_F_COMM_ERROR &&
              static_cast<uint32_t>(kReaderUnavailable) == SCARD_E_READER_UNAVAILABLE &&
              static_cast<uint32_t>(kResetCard) == SCARD_W_RESET_CARD);

// Every row of the code table has the value that pcsc-lite gives its name.
#define NUVAR_SAME_AS_PCSCLITE(name) \
    static_assert(PcscCodeValue(#name) == static_cast<uint32_t>(name), #name);
// Expands to one assertion for each row, with the code's name as its message.
NUVAR_PCSC_CODE_NAMES(NUVAR_SAME_AS_PCSCLITE)
#undef NUVAR_SAME_AS_PCSCLITE
// pcsc-lite gives SCARD_E_UNSUPPORTED_FEATURE the value of SCARD_E_UNEXPECTED, so a refusal
// by that name shows under the other one; the table keeps Windows' value for the name.
static_assert(static_cast<uint32_t>(SCARD_E_UNSUPPORTED_FEATURE) ==
              PcscCodeValue("SCARD_E_UNEXPECTED"));

namespace {

// pcsc-lite keeps the 32-bit codes in a 64-bit LONG (0x8010001F is positive there).
int32_t Narrow(LONG result) {
    // The upper half is dropped first, then the sign bit is read anew: 0x80100008 becomes
    // -2146435064, the form the library's constants have.
    return static_cast<int32_t>(static_cast<uint32_t>(result));
}
LONG Widen(int32_t code) {
    // The step over uint32_t fills the upper half with zeros. A direct cast would fill it with
    // ones, and pcsc-lite would not know the code.
    return static_cast<LONG>(static_cast<uint32_t>(code));
}

// A 64-bit length as the library's 32-bit one; a larger value becomes the largest.
uint32_t NarrowLength(DWORD length) {
    // A plain cast would turn 0x100000010 into 16, which looks like a believable length. The
    // largest value stays recognisable as too long.
    return length > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                         : static_cast<uint32_t>(length);
}

const SCARD_IO_REQUEST* ProtocolRecord(uint32_t protocol) {
    // Any protocol other than T=1, zero included, gets the T=0 record.
    return protocol == SCARD_PROTOCOL_T1 ? &g_rgSCardT1Pci : &g_rgSCardT0Pci;
}

}  // namespace

int32_t EstablishContext(uint32_t scope, Context* context) {
    return Narrow(SCardEstablishContext(scope, nullptr, nullptr, context));
}

int32_t ReleaseContext(Context context) {
    return Narrow(SCardReleaseContext(context));
}

int32_t Cancel(Context context) {
    return Narrow(SCardCancel(context));
}

int32_t ListReaders(Context context, char* readers, uint32_t* length) {
    // pcsc-lite writes a full 64-bit DWORD through this pointer, so it needs a variable of that
    // width and not the caller's 32-bit one.
    DWORD wide = *length;
    const LONG result = SCardListReaders(context, nullptr, readers, &wide);
    *length = static_cast<uint32_t>(wide);
    return Narrow(result);
}

int32_t Connect(Context context, const char* reader, uint32_t shareMode, uint32_t protocols,
                Card* card, uint32_t* activeProtocol) {
    // Starts at zero, so a failed call that leaves it alone reports no protocol.
    DWORD active = 0;
    const LONG result = SCardConnect(context, reader, shareMode, protocols, card, &active);
    *activeProtocol = static_cast<uint32_t>(active);
    return Narrow(result);
}

int32_t Reconnect(Card card, uint32_t shareMode, uint32_t protocols, uint32_t initialisation,
                  uint32_t* activeProtocol) {
    DWORD active = 0;
    const LONG result = SCardReconnect(card, shareMode, protocols, initialisation, &active);
    *activeProtocol = static_cast<uint32_t>(active);
    return Narrow(result);
}

int32_t Disconnect(Card card, uint32_t disposition) {
    return Narrow(SCardDisconnect(card, disposition));
}

int32_t BeginTransaction(Card card) {
    return Narrow(SCardBeginTransaction(card));
}

int32_t EndTransaction(Card card, uint32_t disposition) {
    return Narrow(SCardEndTransaction(card, disposition));
}

const char* ErrorText(int32_t code) {
    const char* text = pcsc_stringify_error(Widen(code));
    // The caller gets a string in either case and must not free it.
    return text != nullptr ? text : "";
}

int32_t WriteStandardOutput(const char* text) {
    // The text is an argument and not the format, so percent signs in it are printed as they are.
    return std::printf("%s", text);
}

namespace native {

int32_t GetAttrib(Card card, uint32_t attribute, uint8_t* buffer, uint32_t* length) {
    DWORD wide = *length;
    const LONG result = SCardGetAttrib(card, attribute, buffer, &wide);
    *length = NarrowLength(wide);
    return Narrow(result);
}

int32_t GetStatusChange(Context context, uint32_t timeoutMs, ReaderRecord* records,
                        uint32_t count) {
    // The records are rebuilt because pcsc-lite's state fields are wider. Only the pointers to the
    // names are copied, so the callers' strings must live until the wait returns.
    std::vector<SCARD_READERSTATE> states(count);
    for (uint32_t i = 0; i < count; ++i) {
        states[i].szReader = records[i].reader;
        states[i].dwCurrentState = records[i].currentState;
        // Passed in so that a call which fails before writing anything gives the caller's own
        // value back, not zero.
        states[i].dwEventState = records[i].eventState;
    }
    const LONG result = SCardGetStatusChange(context, timeoutMs, states.data(), count);
    // Runs whatever the result was; deciding whether the states count is left to the caller.
    for (uint32_t i = 0; i < count; ++i) {
        records[i].eventState = static_cast<uint32_t>(states[i].dwEventState);
    }
    return Narrow(result);
}

bool RefusesAttribute(int32_t result) {
    // Both sides are narrowed, so they compare as 0x8010001F. A result named SCARD_E_UNEXPECTED
    // has the same value and gives true as well.
    return result == Narrow(SCARD_E_UNSUPPORTED_FEATURE);
}

int32_t Status(Card card, uint8_t* atr, uint32_t* atrLength, bool* powered) {
    DWORD readerLength = 0, protocol = 0;  // not wanted, but given places
    // pcsc-lite reports a bit mask here: 0x54 contains SCARD_POWERED (0x10), 0x04 does not. Zero
    // at the start makes a call that never fills it report an unpowered card.
    DWORD state = 0;
    DWORD length = *atrLength;
    const LONG result = SCardStatus(card, nullptr, &readerLength, &state, &protocol, atr, &length);
    *atrLength = NarrowLength(length);
    *powered = (state & SCARD_POWERED) != 0;
    return Narrow(result);
}

int32_t Transmit(Card card, uint32_t protocol, const uint8_t* command, uint32_t commandLength,
                 uint8_t* answer, uint32_t* answerLength) {
    DWORD wide = *answerLength;
    // The null pointer says that the protocol record of the answer is not wanted.
    const LONG result = SCardTransmit(card, ProtocolRecord(protocol), command, commandLength,
                                      nullptr, answer, &wide);
    *answerLength = NarrowLength(wide);
    return Narrow(result);
}

}  // namespace native

}  // namespace cardio::platform
