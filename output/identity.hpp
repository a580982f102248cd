// What tells the records of many stations apart: the station's name and an id for each read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

// The host's name as a station's default name (gethostname on Linux, the DNS host name on
// Windows, as UTF-8); none when the system does not tell it.
std::optional<std::string> HostName();

inline constexpr size_t kUuidBytes = 16;

// A random UUID (version 4) from the system's random source, lower case, 8-4-4-4-12 digits;
// none when the source cannot be read.
std::optional<std::string> NewUuid();

// Sixteen random bytes as a version 4 UUID of the RFC 4122 variant: the bits that say so are
// set over the random ones.
std::string UuidText(std::array<uint8_t, kUuidBytes> random);

// Each system's random source: fills the bytes, false when it cannot.
bool SystemRandomBytes(uint8_t* bytes, size_t count);
