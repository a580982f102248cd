// Connection to the current reader's card, its ATR check, and the card transaction.
#include <algorithm>
#include <cstring>

#include "cardio/cardio.h"
#include "cardio/failures.hpp"
#include "command/command.hpp"
#include "command/reader_context.hpp"
#include "output/current_read.hpp"
#include "output/output.hpp"

namespace {

constexpr uint32_t kAtrBufferSize = 64;

// "Ошибка! Не выбран текущий ридер!"
constexpr char kNoCurrentReader[] =
    "\xce\xf8\xe8\xe1\xea\xe0! \xcd\xe5 \xe2\xfb\xe1\xf0\xe0\xed \xf2\xe5\xea\xf3\xf9\xe8\xe9 "
    "\xf0\xe8\xe4\xe5\xf0!";
// "Ошибка! Неизвестное значени TS ATR (%02X)"
constexpr char kUnknownTs[] =
    "\xce\xf8\xe8\xe1\xea\xe0! \xcd\xe5\xe8\xe7\xe2\xe5\xf1\xf2\xed\xee\xe5 "
    "\xe7\xed\xe0\xf7\xe5\xed\xe8 TS ATR (%02X)";
// "Ошибка! Неправильное значение TCK ATR (%02X != %02X)"
constexpr char kWrongTck[] =
    "\xce\xf8\xe8\xe1\xea\xe0! \xcd\xe5\xef\xf0\xe0\xe2\xe8\xeb\xfc\xed\xee\xe5 "
    "\xe7\xed\xe0\xf7\xe5\xed\xe8\xe5 TCK ATR (%02X != %02X)";
// "Ошибка! Неправильный размер ATR (обработано %d из %d"
constexpr char kWrongSize[] =
    "\xce\xf8\xe8\xe1\xea\xe0! \xcd\xe5\xef\xf0\xe0\xe2\xe8\xeb\xfc\xed\xfb\xe9 "
    "\xf0\xe0\xe7\xec\xe5\xf0 ATR (\xee\xe1\xf0\xe0\xe1\xee\xf2\xe0\xed\xee %d \xe8\xe7 %d";

constexpr char kOpeningError[] = "Reader opening error (0x%08X)";

// TS: the direct and the inverse convention.
constexpr uint8_t kDirectConvention = 0x3B;
constexpr uint8_t kInverseConvention = 0x3F;
// The walk of the interface bytes starts just after TS and T0.
constexpr size_t kFirstInterfaceByte = 2;
// Bits of T0 and of each TDi that announce the interface bytes after it.
constexpr uint8_t kTaPresent = 0x10;
constexpr uint8_t kTbPresent = 0x20;
constexpr uint8_t kTcPresent = 0x40;
constexpr uint8_t kTdPresent = 0x80;
// The low half of T0 counts the historical bytes; that of a TDi names a protocol.
constexpr uint8_t kLowHalf = 0x0F;

// One position for each of TA, TB and TC that the indicator byte announces.
size_t CountInterfaceBytes(uint8_t indicator) {
    size_t count = 0;
    for (const uint8_t announced : {kTaPresent, kTbPresent, kTcPresent}) {
        count += (indicator & announced) != 0 ? 1 : 0;
    }
    return count;
}

// What the read's record keeps of the connection: a session without a card has neither.
void NoteConnection(uint32_t protocol, const uint8_t* atr, uint32_t length) {
    if (protocol == CIO_PROTOCOL_T0 || protocol == CIO_PROTOCOL_T1) {
        CurrentRead.protocol = protocol;
    }
    if (length != 0) {
        CurrentRead.atr.emplace(atr, atr + length);
    }
}

// A failed start or end of the transaction, with its PC/SC code (the library's -1, no
// session, is none) and, when given, what failed.
[[noreturn]] void TransactionFailed(int32_t result, const char* what = nullptr) {
    if (result != failure::kFailed) {
        NotePcscError(static_cast<uint32_t>(result));
    }
    if (what != nullptr) {
        NoteFailure(what);
    }
    PrintMessage(kDefaultMessageType, kError, kOpeningError, static_cast<unsigned>(result));
    throw failure::kFailed;
}

}  // namespace

void ConnectCard(int32_t requestedProtocols, int32_t shareMode, uint8_t* atr, uint32_t* atrLength) {
    ReaderSlot* slot = ReaderContext.current;
    // Without a slot there is neither a reader name to connect to nor a place for the session.
    if (slot == nullptr) {
        PrintMessage(kDefaultMessageType, kError, kNoCurrentReader);
        throw failure::kFailed;
    }
    ReaderContext.requestedProtocols = requestedProtocols;

    uint8_t atrBuffer[kAtrBufferSize] = {};
    uint32_t length = kAtrBufferSize;
    int32_t result = 0;
    try {
        result = CIOOpenA(slot->name, atrBuffer, static_cast<uint32_t>(requestedProtocols),
                          static_cast<uint32_t>(shareMode), &length, &slot->session);
    } catch (int code) {
        NotePcscError(static_cast<uint32_t>(code));
        throw;
    }
    if (result != 0) {
        NotePcscError(static_cast<uint32_t>(result));
        PrintMessage(kDefaultMessageType, kError, kOpeningError, static_cast<unsigned>(result));
        throw failure::kFailed;
    }

    const uint32_t protocol = CIOGetCurrentProtocol(slot->session);
    switch (protocol) {
        case CIO_PROTOCOL_T0:
            PrintMessage(kDefaultMessageType, kInfo, "Card connected with T=0\n");
            break;
        case CIO_PROTOCOL_T1:
            PrintMessage(kDefaultMessageType, kInfo, "Card connected with T=1\n");
            break;
        default:
            PrintMessage(kDefaultMessageType, kInfo, "Card connected with undefined protocol!\n");
            break;
    }

    // A session opened without a reader name reads no ATR, and the length the library leaves
    // then says nothing about the buffer: treat the ATR as empty.
    if (slot->name[0] == '\0') {
        length = 0;
    }
    length = std::min(length, kAtrBufferSize);
    NoteConnection(protocol, atrBuffer, length);

    if (atr != nullptr && atrLength != nullptr && *atrLength != 0) {
        std::memcpy(atr, atrBuffer, std::min(length, *atrLength));
        *atrLength = length;
    }

    CheckAtr(ByteString(atrBuffer, length));
}

bool CheckAtr(const ByteString& atr) {
    if (ReaderContext.current == nullptr) {
        PrintMessage(kDefaultMessageType, kInfo, kNoCurrentReader);
        return false;
    }

    const uint8_t ts = atr[0];
    if (ts != kDirectConvention && ts != kInverseConvention) {
        PrintMessage(kDefaultMessageType, kInfo, kUnknownTs, static_cast<unsigned>(ts));
        return false;
    }

    const uint8_t t0 = atr[1];
    size_t position = kFirstInterfaceByte + CountInterfaceBytes(t0);
    bool tckPresent = false;
    bool more = (t0 & kTdPresent) != 0;
    while (more) {
        // A TDi beyond the ATR's end is taken as 00 without being read: the walk then ends,
        // and the size check below reports the ATR as short.
        const uint8_t td = position < atr.size() ? atr[position] : uint8_t{0};
        if ((td & kLowHalf) != 0) {
            tckPresent = true;
        }
        position += 1 + CountInterfaceBytes(td);
        more = (td & kTdPresent) != 0;
    }
    position += static_cast<size_t>(t0 & kLowHalf);

    // An ATR shorter than its T0 and TDi bytes announce has no bytes to check a TCK against.
    const size_t required = position + (tckPresent ? 1 : 0);
    if (required > atr.size()) {
        PrintMessage(kDefaultMessageType, kInfo, kWrongSize, static_cast<int>(position),
                     static_cast<int>(atr.size()));
        return false;
    }

    if (tckPresent) {
        uint8_t check = 0;
        for (size_t i = 1; i < position; ++i) {
            check ^= atr[i];
        }
        if (check != atr[position]) {
            PrintMessage(kDefaultMessageType, kInfo, kWrongTck, static_cast<unsigned>(check),
                         static_cast<unsigned>(atr[position]));
            return false;
        }
    }

    if (atr.size() > required) {
        PrintMessage(kDefaultMessageType, kInfo, kWrongSize, static_cast<int>(position),
                     static_cast<int>(atr.size()));
        return false;
    }
    return true;
}

void BeginCardTransaction() {
    const int32_t result = CIOBeginTransaction(CurrentSession());
    if (result != 0) {
        TransactionFailed(result);
    }
}

void EndCardTransaction() {
    const int32_t result = CIOEndTransaction(CurrentSession());
    if (result != 0) {
        // No phase of the script names this failure: it names itself.
        TransactionFailed(result, "cannot end the card transaction");
    }
}
