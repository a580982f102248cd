// What the PC/SC layer does alike on every system, over the calls that each system makes in
// its own way (platform_native.hpp).
#include <algorithm>
#include <cstring>
#include <vector>

#include "cardio/iso7816.hpp"
#include "cardio/platform.hpp"
#include "cardio/platform_native.hpp"

namespace cardio::platform {

namespace {

// Hands an attribute's value to a caller by the capacity rules of PC/SC's attributes: no buffer
// asks for the length only; a buffer too small gets the length it needs and
// kInsufficientBuffer.
int32_t GiveAttribute(const uint8_t* value, uint32_t valueLength, uint8_t* buffer,
                      uint32_t* length) {
    if (buffer == nullptr) {
        *length = valueLength;
        return kSuccess;
    }
    if (*length < valueLength) {
        *length = valueLength;
        return kInsufficientBuffer;
    }
    std::memcpy(buffer, value, valueLength);
    *length = valueLength;
    return kSuccess;
}

bool AnsweredFromStatus(uint32_t attribute) {
    return attribute == CIO_ATTR_ATR_STRING || attribute == CIO_ATTR_ICC_INTERFACE_STATUS;
}

// The ATR or the interface status (1 powered, 0 not) from the card's status.
int32_t AttribFromStatus(Card card, uint32_t attribute, uint8_t* buffer, uint32_t* length) {
    uint8_t atr[kMaxAtrLength] = {};
    uint32_t atrLength = sizeof atr;
    bool powered = false;
    const int32_t result = native::Status(card, atr, &atrLength, &powered);
    if (result != kSuccess) {
        return result;
    }
    if (attribute == CIO_ATTR_ATR_STRING) {
        return GiveAttribute(atr, std::min<uint32_t>(atrLength, sizeof atr), buffer, length);
    }
    const uint8_t status = powered ? 1 : 0;
    return GiveAttribute(&status, sizeof status, buffer, length);
}

}  // namespace

int32_t GetAttrib(Card card, uint32_t attribute, uint8_t* buffer, uint32_t* length) {
    uint32_t claimed = *length;
    const int32_t result = native::GetAttrib(card, attribute, buffer, &claimed);
    if (native::RefusesAttribute(result) && AnsweredFromStatus(attribute)) {
        return AttribFromStatus(card, attribute, buffer, length);
    }
    // A driver that claims more bytes than the buffer holds has not filled it; refused, so that
    // nobody reads past the buffer's end.
    if (result == kSuccess && buffer != nullptr && claimed > *length) {
        *length = claimed;
        return kInsufficientBuffer;
    }
    *length = claimed;
    return result;
}

int32_t GetStatusChange(Context context, uint32_t timeoutMs, const char* reader,
                        uint32_t currentState, uint32_t* eventState) {
    ReaderRecord record{reader, currentState, *eventState};
    const int32_t result = GetStatusChanges(context, timeoutMs, &record, 1);
    *eventState = record.eventState;
    return result;
}

int32_t GetStatusChanges(Context context, uint32_t timeoutMs, ReaderRecord* records,
                         uint32_t count) {
    std::vector<uint32_t> given(count);
    for (uint32_t i = 0; i < count; ++i) {
        given[i] = records[i].eventState;
    }
    const int32_t result = native::GetStatusChange(context, timeoutMs, records, count);
    // A failed wait has no state to give.
    if (result != kSuccess) {
        for (uint32_t i = 0; i < count; ++i) {
            records[i].eventState = given[i];
        }
    }
    return result;
}

int32_t Transmit(Card card, uint32_t protocol, const uint8_t* command, uint32_t commandLength,
                 uint8_t* answer, uint32_t* answerLength) {
    const uint32_t capacity = *answerLength;
    uint32_t received = capacity;
    const int32_t result =
        native::Transmit(card, protocol, command, commandLength, answer, &received);
    // A failed transmission received nothing, whatever length the system left behind.
    *answerLength = result == kSuccess ? std::min(received, capacity) : 0;
    return result;
}

std::string WithTextModeLineEnds(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size() + static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
    for (const char c : text) {
        if (c == '\n') {
            bytes += '\r';
        }
        bytes += c;
    }
    return bytes;
}

}  // namespace cardio::platform
