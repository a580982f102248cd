#include "output/identity.hpp"

namespace {

// UUIDs are written in lower case (RFC 4122 asks for it on output).
constexpr char kLowerHexDigits[] = "0123456789abcdef";

// Byte 6 carries the version in its high half, byte 8 the variant in its two high bits.
constexpr size_t kVersionByte = 6;
constexpr uint8_t kVersionMask = 0x0F;
constexpr uint8_t kVersion4 = 0x40;
constexpr size_t kVariantByte = 8;
constexpr uint8_t kVariantMask = 0x3F;
constexpr uint8_t kVariantRfc4122 = 0x80;

// A dash comes before these bytes: 8-4-4-4-12 digits.
bool DashBefore(size_t index) {
    return index == 4 || index == 6 || index == 8 || index == 10;
}

}  // namespace

std::string UuidText(std::array<uint8_t, kUuidBytes> random) {
    random[kVersionByte] = static_cast<uint8_t>((random[kVersionByte] & kVersionMask) | kVersion4);
    random[kVariantByte] =
        static_cast<uint8_t>((random[kVariantByte] & kVariantMask) | kVariantRfc4122);
    std::string text;
    for (size_t index = 0; index < random.size(); ++index) {
        if (DashBefore(index)) {
            text += '-';
        }
        text += kLowerHexDigits[random[index] >> 4];
        text += kLowerHexDigits[random[index] & 0x0F];
    }
    return text;
}

std::optional<std::string> NewUuid() {
    std::array<uint8_t, kUuidBytes> random{};
    if (!SystemRandomBytes(random.data(), random.size())) {
        return std::nullopt;
    }
    return UuidText(random);
}
