// The PC/SC calls that each system makes in its own way: platform_pcsclite.cpp on Linux,
// platform_winscard.cpp on Windows. platform_common.cpp builds on them what the layer does
// alike on both: the attribute fallback, the over-length guard, the transmit clamp, and the
// state given only after a wait that worked. Lengths and results are the library's 32-bit
// values here too.
#pragma once

#include <cstdint>

#include "cardio/platform.hpp"

namespace cardio::platform::native {

// SCardGetAttrib as the system answers it. `length` in: the buffer's capacity; out: the length
// the driver claims, whatever the buffer holds.
int32_t GetAttrib(Card card, uint32_t attribute, uint8_t* buffer, uint32_t* length);

// SCardGetStatusChange over the records; their `eventState` in: passed on; out: as the system
// left it, also after a failure.
int32_t GetStatusChange(Context context, uint32_t timeoutMs, ReaderRecord* records, uint32_t count);

// True when the result says that the driver does not support the attribute.
bool RefusesAttribute(int32_t result);

// The card's ATR and whether it is powered, from SCardStatus. `atrLength` in: the capacity of
// `atr`; out: the length reported.
int32_t Status(Card card, uint8_t* atr, uint32_t* atrLength, bool* powered);

// SCardTransmit with the protocol control record of `protocol`. `answerLength` in: the
// capacity; out: the length reported, also after a failure.
int32_t Transmit(Card card, uint32_t protocol, const uint8_t* command, uint32_t commandLength,
                 uint8_t* answer, uint32_t* answerLength);

}  // namespace cardio::platform::native
