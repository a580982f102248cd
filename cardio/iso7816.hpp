// What ISO/IEC 7816 says that the library and the command layer both use: the longest ATR,
// the parts of a command, the status words of T=0 automation, and which commands carry
// reference data (PINs, reset codes) that no log or trace may show, one rule for the library's
// dumps and the command layer's exchange trace.
#pragma once

#include <algorithm>
#include <cstdint>

namespace cardio {

// The longest ATR that ISO/IEC 7816-3 allows.
inline constexpr uint32_t kMaxAtrLength = 33;

// A command: CLA INS P1 P2, then in the short form P3 (Lc or Le) at kP3Offset, in the extended
// form 00 and two length bytes.
inline constexpr uint32_t kCommandHeaderLength = 4;
inline constexpr uint32_t kP3Offset = 4;
inline constexpr uint32_t kShortHeaderLength = 5;
inline constexpr uint32_t kExtendedHeaderLength = 7;
// The most the short form carries: Lc 255, Le 256 (written as 00).
inline constexpr uint16_t kMaxShortLc = 255;
inline constexpr uint16_t kMaxShortLe = 256;

// SW1 SW2 end every answer.
inline constexpr uint32_t kStatusWordLength = 2;

// The status words that T=0 automation acts on, and that an expected SW_OK accepts.
inline constexpr uint16_t kSwSuccess = 0x9000;
inline constexpr uint8_t kSw1MoreData = 0x61;     // 61xx: SW2 bytes wait for GET RESPONSE
inline constexpr uint8_t kSw1WrongLength = 0x6C;  // 6Cxx: repeat with P3 = SW2

constexpr uint8_t Sw1(uint16_t statusWord) {
    return static_cast<uint8_t>(statusWord >> 8);
}
constexpr uint8_t Sw2(uint16_t statusWord) {
    return static_cast<uint8_t>(statusWord);
}

// VERIFY, VERIFY with BER-TLV data, CHANGE REFERENCE DATA and RESET RETRY COUNTER.
inline constexpr uint8_t kInsVerify = 0x20;
inline constexpr uint8_t kInsVerifyTlv = 0x21;
inline constexpr uint8_t kInsChangeReferenceData = 0x24;
inline constexpr uint8_t kInsResetRetryCounter = 0x2C;

constexpr bool CarriesReferenceData(uint8_t ins) {
    return ins == kInsVerify || ins == kInsVerifyTlv || ins == kInsChangeReferenceData ||
           ins == kInsResetRetryCounter;
}

// Class byte ranges and their secure-messaging indication (ISO/IEC 7816-4): the first
// interindustry classes say it in bits 0x0C, the further interindustry classes in bit 0x20
// (their bits 0x0F are a logical channel number), and the proprietary classes are read like
// the first interindustry ones. 0xFF is no class at all and announces nothing.
inline constexpr uint8_t kFirstFurtherInterindustryClass = 0x40;
inline constexpr uint8_t kFirstProprietaryClass = 0x80;
inline constexpr uint8_t kInvalidClass = 0xFF;
inline constexpr uint8_t kSecureMessagingBits = 0x0C;
inline constexpr uint8_t kFurtherSecureMessagingBit = 0x20;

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
