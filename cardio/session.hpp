// The session record behind the opaque CIOSession handle.
#pragma once

#include <cstdint>
#include <type_traits>

#include "cardio/logging.hpp"
#include "cardio/platform.hpp"

namespace cardio {

inline constexpr uint32_t kBufferSize = 65536;

}  // namespace cardio

// One object per session, from CIOOpenExA to CIOClose; the handle is its address. Every member
// starts as zero bytes but automateT0, which the opening sets: the record is trivially
// constructible so that it can come zeroed from calloc, whose blocks of this size are fresh
// pages that the system zeroes when they are first touched. Pages of the buffers that a session
// never uses then cost nothing.
struct CIOSession {
    char* readerName;  // none for a listing-only session
    uint32_t activeProtocol;
    uint32_t automateT0;
    cardio::platform::Context context;
    cardio::platform::Card card;
    uint8_t command[cardio::kBufferSize];
    uint8_t answer[cardio::kBufferSize];
    uint32_t commandLength;
    uint32_t answerLength;  // status word included
    uint32_t answerExtent;  // from here to its end the answer buffer holds zero bytes
    uint16_t statusWord;
    char lastMessage[cardio::kMessageSize];
    uint32_t logContext;
    int32_t lastError;  // result of the last PC/SC call made for the session
    char* readerList;   // multi-string of the last listing
    uint32_t readerListLength;
    uint32_t enumPosition;
};

static_assert(std::is_trivially_default_constructible_v<CIOSession> &&
                  std::is_trivially_destructible_v<CIOSession>,
              "the session record comes from calloc and goes back to free");

namespace cardio {

// Every PC/SC call made for a session goes through here, so its last error always holds the
// result of the latest one.
inline int32_t SCardCall(CIOSession& session, int32_t result) {
    session.lastError = result;
    return result;
}

// SCARD_W_RESET_CARD: another program reset the card since this session last spoke to it. One
// reconnection (the card left as it is, in the session's protocol), then the call once more;
// a second reset in between is the caller's failure.
template <typename Call>
int32_t WithOneReconnection(CIOSession& session, Call call) {
    int32_t result = call();
    uint32_t active = 0;
    if (result == platform::kResetCard &&
        platform::Reconnect(session.card, CIO_SHARE_SHARED, session.activeProtocol, CIO_LEAVE_CARD,
                            &active) == platform::kSuccess) {
        result = call();
    }
    return result;
}

}  // namespace cardio
