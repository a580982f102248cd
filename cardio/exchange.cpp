// Command exchange: APDU encoding, transmission, T=0 answer fetching and the hexadecimal dumps.
#include <algorithm>
#include <cstring>

#include "cardio/cardio.h"
#include "cardio/errors.hpp"
#include "cardio/failures.hpp"
#include "cardio/hex_digits.hpp"
#include "cardio/iso7816.hpp"
#include "cardio/logging.hpp"
#include "cardio/platform.hpp"
#include "cardio/session.hpp"

namespace cardio {

namespace {

constexpr uint8_t kGetResponse[kCommandHeaderLength] = {0x00, 0xC0, 0x00, 0x00};
// What the answer queries give for a null handle.
constexpr uint32_t kNoAnswerSize = 0xFFFFFFFF;
constexpr uint16_t kNoStatusWord = 0xFFFF;
constexpr uint32_t kDumpBytesPerLine = 16;

// One sink call per piece: the prefix, each byte as "XY " (from byte `shown` on as "XX ") and
// the line breaks.
void Dump(CIOSession* session, const char* prefix, const uint8_t* bytes, uint32_t length,
          uint32_t shown) {
    static constexpr char kLineBreak[] = "\n   ";
    static constexpr char kMasked[] = "XX ";
    LogPiece(session, prefix, std::strlen(prefix));
    for (uint32_t i = 0; i < length; ++i) {
        if (i != 0 && i % kDumpBytesPerLine == 0) {
            LogPiece(session, kLineBreak, sizeof kLineBreak - 1);
        }
        if (i >= shown) {
            LogPiece(session, kMasked, sizeof kMasked - 1);
        } else {
            const char piece[4] = {HighHexDigit(bytes[i]), LowHexDigit(bytes[i]), ' ', '\0'};
            LogPiece(session, piece, sizeof piece - 1);
        }
    }
    LogPiece(session, "\n", 1);
}

// A command as sent, reference data masked; an answer in full.
void DumpCommand(CIOSession& session, const char* prefix, const uint8_t* command, uint32_t length) {
    Dump(&session, prefix, command, length, ShownCommandBytes(command, length));
}
void DumpAnswer(CIOSession& session, const char* prefix) {
    Dump(&session, prefix, session.answer, session.answerLength, session.answerLength);
}

// The last two answer bytes; an answer too short to hold them has status word 0.
void TakeStatusWord(CIOSession& session) {
    if (session.answerLength < kStatusWordLength) {
        session.statusWord = 0;
        return;
    }
    const uint8_t* sw = session.answer + session.answerLength - kStatusWordLength;
    session.statusWord = static_cast<uint16_t>(sw[0] << 8 | sw[1]);
}

bool Connected(const CIOSession& session) {
    return session.activeProtocol == CIO_PROTOCOL_T0 || session.activeProtocol == CIO_PROTOCOL_T1;
}

void Transmit(CIOSession& session, const uint8_t* command, uint32_t length) {
    SCardCall(session, WithOneReconnection(session, [&session, command, length] {
                  session.answerLength = kBufferSize;
                  return platform::Transmit(session.card, session.activeProtocol, command, length,
                                            session.answer, &session.answerLength);
              }));
    // PC/SC writes the answer it reports; after a failure nobody can say what it wrote.
    const uint32_t written = session.lastError == 0 ? session.answerLength : kBufferSize;
    session.answerExtent = std::max(session.answerExtent, written);
}

// Clears the answer buffer. Only what transmissions wrote since the last clearing can differ
// from zero: the rest, most of 64 KiB, is left untouched.
void ClearAnswer(CIOSession& session) {
    std::memset(session.answer, 0, session.answerExtent);
    session.answerExtent = 0;
}

// One GET RESPONSE after 61xx, or one re-issue with the length the card asked for after 6Cxx.
void FollowUp(CIOSession& session, uint16_t le) {
    const uint8_t sw2 = Sw2(session.statusWord);
    if (Sw1(session.statusWord) == kSw1MoreData) {
        std::memcpy(session.command, kGetResponse, sizeof kGetResponse);
    }
    session.command[kP3Offset] = static_cast<uint8_t>(le != 0 && le < sw2 ? le : sw2);
    if (DumpsEnabled()) {
        DumpCommand(session, "-> ", session.command, kShortHeaderLength);
    }
    Transmit(session, session.command, kShortHeaderLength);
    if (DumpsEnabled()) {
        DumpAnswer(session, "<- ");
    }
    if (session.lastError != 0) {
        ThrowCardError(&session, msg::kTransmit, session.lastError);
    }
    TakeStatusWord(session);
    if (session.statusWord != kSwSuccess && Sw1(session.statusWord) != kSw1MoreData) {
        ThrowUnexpected(&session, msg::kGetResponse, session.statusWord);
    }
}

int32_t Cmd(CIOSession* session, const uint8_t* header, uint16_t lc, const uint8_t* data,
            uint16_t le, int32_t extended) {
    // No header, or data announced but not given, is refused like a null handle: nothing could
    // be sent that the caller meant.
    if (session == nullptr || header == nullptr || (lc != 0 && data == nullptr) ||
        !Connected(*session)) {
        return -1;
    }
    const bool t1 = session->activeProtocol == CIO_PROTOCOL_T1;
    const bool given = data != nullptr;
    const bool isLong = lc > kMaxShortLc || le > kMaxShortLe;
    const bool extendedForm = t1 && (isLong || le == kMaxShortLe || extended != 0);
    const uint32_t dataStart = extendedForm ? kExtendedHeaderLength : kShortHeaderLength;
    const uint32_t leBytes = le == 0 ? 0 : (extendedForm ? 2 : 1);
    // Only the extended form can outgrow the command buffer; such a command is refused before
    // anything of the session changes.
    if (extendedForm && given && dataStart + lc + leBytes > kBufferSize) {
        return -1;
    }
    if (t1) {
        session->automateT0 = 0;
    }
    session->answerLength = 0;
    std::memcpy(session->command, header, kCommandHeaderLength);
    if (isLong && !t1) {
        ThrowCardError(session, msg::kLcLe, failure::kFailed);
    }
    if (!t1 && le == kMaxShortLe) {
        le = 0;  // the short form's encoding of 256
    }
    uint8_t* out = session->command + kCommandHeaderLength;
    if (extendedForm) {
        const uint16_t length = given ? lc : le;
        *out++ = 0;
        *out++ = static_cast<uint8_t>(length >> 8);
        *out++ = static_cast<uint8_t>(length);
    } else {
        *out++ = static_cast<uint8_t>(lc != 0 ? lc : le);
    }
    if (given) {
        std::memcpy(out, data, lc);
        out += lc;
        if (le != 0) {
            if (extendedForm) {
                *out++ = static_cast<uint8_t>(le >> 8);
            }
            *out++ = static_cast<uint8_t>(le);
        }
    } else if (t1 && le == 0 && extended == 0) {
        out = session->command + kCommandHeaderLength;  // case 1 on T=1: the bare header
    }
    session->commandLength = static_cast<uint32_t>(out - session->command);

    session->answerLength = kBufferSize;
    ClearAnswer(*session);
    if (DumpsEnabled()) {
        DumpCommand(*session, "-> ", session->command, session->commandLength);
    }
    Transmit(*session, session->command, session->commandLength);
    if (session->lastError != 0) {
        ThrowCardError(session, msg::kTransmit, session->lastError);
    }
    TakeStatusWord(*session);
    if (DumpsEnabled()) {
        DumpAnswer(*session, "<- ");
    }
    const uint8_t sw1 = Sw1(session->statusWord);
    if (session->automateT0 != 0 && (sw1 == kSw1MoreData || sw1 == kSw1WrongLength)) {
        FollowUp(*session, le);
    }
    session->lastMessage[0] = '\0';
    session->lastError = 0;
    return 0;
}

int32_t RawCmd(CIOSession* session, const uint8_t* command, uint32_t length) {
    if (session == nullptr || command == nullptr || length == 0 || !Connected(*session)) {
        return -1;
    }
    if (DumpsEnabled()) {
        DumpCommand(*session, "\nAPDU:\n-> ", command, length);
    }
    Transmit(*session, command, length);
    if (session->lastError != 0) {
        ThrowCardError(session, msg::kTransmit, session->lastError);
    }
    TakeStatusWord(*session);
    if (DumpsEnabled()) {
        DumpAnswer(*session, "APDU:\n<- ");
    }
    session->lastMessage[0] = '\0';
    session->lastError = 0;
    return 0;
}

}  // namespace

}  // namespace cardio

using namespace cardio;

extern "C" {

int32_t CIOCmd(CIOSession* session, const uint8_t* header, uint16_t lc, const uint8_t* data,
               uint16_t le, int32_t extended) {
    return ReportedResult([=] { return Cmd(session, header, lc, data, le, extended); });
}

int32_t CIORawCmd(CIOSession* session, const uint8_t* command, uint32_t length) {
    return ReportedResult([=] { return RawCmd(session, command, length); });
}

const uint8_t* CIOGetAnswer(CIOSession* session) {
    return session != nullptr ? session->answer : nullptr;
}

uint32_t CIOGetAnswerSize(CIOSession* session) {
    return session != nullptr ? session->answerLength - kStatusWordLength : kNoAnswerSize;
}

uint16_t CIOGetStatusWord(CIOSession* session) {
    return session != nullptr ? session->statusWord : kNoStatusWord;
}

void CIOAutomateT0(CIOSession* session, uint8_t enable) {
    if (session != nullptr) {
        session->automateT0 = enable;
    }
}

}  // extern "C"
