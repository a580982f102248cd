#include "cardio/platform.hpp"

#include <PCSC/reader.h>

#include <algorithm>
#include <cstring>

namespace cardio::platform {

namespace {

// pcsc-lite keeps the 32-bit codes in a 64-bit LONG (0x8010001F is positive there).
int32_t Narrow(LONG result) {
    return static_cast<int32_t>(static_cast<uint32_t>(result));
}
LONG Widen(int32_t code) {
    return static_cast<LONG>(static_cast<uint32_t>(code));
}

const SCARD_IO_REQUEST* ProtocolRecord(uint32_t protocol) {
    return protocol == SCARD_PROTOCOL_T1 ? &g_rgSCardT1Pci : &g_rgSCardT0Pci;
}

// Answers the ATR or the interface status from the card's status, with the capacity rules that
// PC/SC applies to attributes.
int32_t AttribFromStatus(Card card, uint32_t attribute, uint8_t* buffer, uint32_t* length) {
    DWORD readerLength = 0;
    DWORD state = 0;
    DWORD protocol = 0;
    BYTE atr[MAX_ATR_SIZE] = {};
    DWORD atrLength = sizeof atr;
    const LONG result =
        SCardStatus(card, nullptr, &readerLength, &state, &protocol, atr, &atrLength);
    if (result != SCARD_S_SUCCESS) {
        return Narrow(result);
    }
    if (attribute == CIO_ATTR_ATR_STRING) {
        return GiveAttribute(atr, static_cast<uint32_t>(atrLength), buffer, length);
    }
    const uint8_t powered = (state & SCARD_POWERED) != 0 ? 1 : 0;
    return GiveAttribute(&powered, sizeof powered, buffer, length);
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
    DWORD wide = *length;
    const LONG result = SCardListReaders(context, nullptr, readers, &wide);
    *length = static_cast<uint32_t>(wide);
    return Narrow(result);
}

int32_t Connect(Context context, const char* reader, uint32_t shareMode, uint32_t protocols,
                Card* card, uint32_t* activeProtocol) {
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

int32_t GetAttrib(Card card, uint32_t attribute, uint8_t* buffer, uint32_t* length) {
    DWORD wide = *length;
    const LONG result = SCardGetAttrib(card, attribute, buffer, &wide);
    if (result == SCARD_E_UNSUPPORTED_FEATURE &&
        (attribute == CIO_ATTR_ATR_STRING || attribute == CIO_ATTR_ICC_INTERFACE_STATUS)) {
        return AttribFromStatus(card, attribute, buffer, length);
    }
    // A driver claiming more bytes than the buffer holds has not filled it: nobody may read
    // past its end on that word.
    if (result == SCARD_S_SUCCESS && buffer != nullptr && wide > *length) {
        *length = static_cast<uint32_t>(wide);
        return Narrow(SCARD_E_INSUFFICIENT_BUFFER);
    }
    *length = static_cast<uint32_t>(wide);
    return Narrow(result);
}

int32_t GetStatusChange(Context context, uint32_t timeoutMs, const char* reader,
                        uint32_t currentState, uint32_t* eventState) {
    SCARD_READERSTATE state{};
    state.szReader = reader;
    state.dwCurrentState = currentState;
    state.dwEventState = *eventState;
    const LONG result = SCardGetStatusChange(context, timeoutMs, &state, 1);
    if (result == SCARD_S_SUCCESS) {
        *eventState = static_cast<uint32_t>(state.dwEventState);
    }
    return Narrow(result);
}

int32_t BeginTransaction(Card card) {
    return Narrow(SCardBeginTransaction(card));
}

int32_t EndTransaction(Card card, uint32_t disposition) {
    return Narrow(SCardEndTransaction(card, disposition));
}

int32_t Transmit(Card card, uint32_t protocol, const uint8_t* command, uint32_t commandLength,
                 uint8_t* answer, uint32_t* answerLength) {
    const DWORD capacity = *answerLength;
    DWORD wide = capacity;
    const LONG result = SCardTransmit(card, ProtocolRecord(protocol), command, commandLength,
                                      nullptr, answer, &wide);
    // A failed transmission received nothing, whatever length pcsc-lite left behind.
    *answerLength = result == SCARD_S_SUCCESS ? static_cast<uint32_t>(std::min(wide, capacity)) : 0;
    return Narrow(result);
}

const char* ErrorText(int32_t code) {
    const char* text = pcsc_stringify_error(Widen(code));
    return text != nullptr ? text : "";
}

}  // namespace cardio::platform
