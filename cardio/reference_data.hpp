// Which commands carry reference data (PINs, reset codes) that no log or trace may show: one
// rule for the library's dumps and the command layer's exchange trace.
#pragma once

#include <algorithm>
#include <cstdint>

namespace cardio {

// VERIFY, VERIFY with BER-TLV data, CHANGE REFERENCE DATA and RESET RETRY COUNTER.
inline constexpr uint8_t kInsVerify = 0x20;
inline constexpr uint8_t kInsVerifyTlv = 0x21;
inline constexpr uint8_t kInsChangeReferenceData = 0x24;
inline constexpr uint8_t kInsResetRetryCounter = 0x2C;

// Class byte ranges and their secure-messaging indication (ISO/IEC 7816-4): the first
// interindustry classes say it in bits 0x0C, the further interindustry classes in bit 0x20
// (their bits 0x0F are a logical channel number), and the proprietary classes are read like
// the first interindustry ones. 0xFF is no class at all and announces nothing.
inline constexpr uint8_t kFirstFurtherInterindustryClass = 0x40;
inline constexpr uint8_t kFirstProprietaryClass = 0x80;
inline constexpr uint8_t kInvalidClass = 0xFF;
inline constexpr uint8_t kSecureMessagingBits = 0x0C;
inline constexpr uint8_t kFurtherSecureMessagingBit = 0x20;

constexpr bool CarriesReferenceData(uint8_t ins) {
    return ins == kInsVerify || ins == kInsVerifyTlv || ins == kInsChangeReferenceData ||
           ins == kInsResetRetryCounter;
}

constexpr bool DeclaresSecureMessaging(uint8_t cla) {
    if (cla == kInvalidClass) {
        return false;
    }
    if (cla >= kFirstFurtherInterindustryClass && cla < kFirstProprietaryClass) {
        return (cla & kFurtherSecureMessagingBit) != 0;
    }
    return (cla & kSecureMessagingBits) != 0;
}

// True when the command's data travels in the clear and must be shown masked.
constexpr bool MasksCommandData(uint8_t cla, uint8_t ins) {
    return CarriesReferenceData(ins) && !DeclaresSecureMessaging(cla);
}

// CLA INS P1 P2.
inline constexpr uint32_t kCommandHeaderLength = 4;

// How many leading bytes of a command a dump may show. A command that carries reference data
// in the clear shows its four header bytes and nothing after them, whatever layout its length
// bytes seem to give: a caller-built command can put its data anywhere, and a length byte of
// such a command says nothing worth showing.
constexpr uint32_t ShownCommandBytes(const uint8_t* command, uint32_t length) {
    if (length >= 2 && MasksCommandData(command[0], command[1])) {
        return std::min(length, kCommandHeaderLength);
    }
    return length;
}

}  // namespace cardio
