// The session record behind the opaque CIOSession handle.
#pragma once

#include <cstdint>

#include "cardio/logging.hpp"
#include "cardio/platform.hpp"

namespace cardio {

inline constexpr uint32_t kBufferSize = 65536;

}  // namespace cardio

// One object per session, from CIOOpenExA to CIOClose; the handle is its address.
struct CIOSession {
    char* readerName = nullptr;  // none for a listing-only session
    uint32_t activeProtocol = 0;
    uint32_t automateT0 = 1;
    cardio::platform::Context context = 0;
    cardio::platform::Card card = 0;
    uint8_t command[cardio::kBufferSize] = {};
    uint8_t answer[cardio::kBufferSize] = {};
    uint32_t commandLength = 0;
    uint32_t answerLength = 0;  // status word included
    uint16_t statusWord = 0;
    char lastMessage[cardio::kMessageSize] = {};
    uint32_t logContext = 0;
    int32_t lastError = 0;       // result of the last PC/SC call made for the session
    char* readerList = nullptr;  // multi-string of the last listing
    uint32_t readerListLength = 0;
    uint32_t enumPosition = 0;
};

namespace cardio {

// Every PC/SC call made for a session goes through here, so its last error always holds the
// result of the latest one.
inline int32_t SCardCall(CIOSession& session, int32_t result) {
    session.lastError = result;
    return result;
}

}  // namespace cardio
