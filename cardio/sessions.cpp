// Sessions, reader listing, reset, attributes and transactions.
#include <cstdlib>
#include <cstring>
#include <new>

#include "cardio/cardio.h"
#include "cardio/errors.hpp"
#include "cardio/iso7816.hpp"
#include "cardio/logging.hpp"
#include "cardio/platform.hpp"
#include "cardio/session.hpp"

namespace cardio {

namespace {

// Makes CIOIsCardStateA a poll rather than a wait: if the state still equals `currentState` after
// a millisecond, PC/SC answers with its timeout code, which is returned like any other failure.
constexpr uint32_t kStatusWaitMs = 1;

char* CopyText(const char* text) {
    // The copy includes the terminator and belongs to the session; it comes from new[], so Free
    // releases it with delete[].
    const size_t length = std::strlen(text);
    char* copy = new char[length + 1];
    std::memcpy(copy, text, length + 1);
    return copy;
}

// The record as calloc gives it: an object of a trivially constructible type with every member
// zero (no pointer, no error, empty buffers), of which only automateT0 starts otherwise.
CIOSession* NewSession() {
    auto* session = static_cast<CIOSession*>(std::calloc(1, sizeof(CIOSession)));
    if (session == nullptr) {
        throw std::bad_alloc();
    }
    session->automateT0 = 1;
    return session;
}

// Releases memory only, so the card and the context must have been given back before. The two
// strings come from new[] and the record from calloc, hence the two kinds of release; strings
// never set are null, which delete[] accepts.
void Free(CIOSession* session) {
    delete[] session->readerName;
    delete[] session->readerList;
    std::free(session);
}

// A session that its opener does not keep must not leave a card connection or a resource
// manager context behind. Failures here have nowhere to go: the session is gone either way.
void Discard(CIOSession* session) {
    // A zero handle means there is nothing to give back, which is why the opening steps reset a
    // handle to 0 when their call fails. The card goes first, because its connection was made
    // within the context.
    if (session->card != 0) {
        platform::Disconnect(session->card, CIO_UNPOWER_CARD);
    }
    if (session->context != 0) {
        platform::ReleaseContext(session->context);
    }
    Free(session);
}

void EstablishContext(CIOSession& session) {
    if (SCardCall(session, platform::EstablishContext(platform::kScopeUser, &session.context)) !=
        0) {
        // Whatever the failed call left here must not reach ReleaseContext in Discard.
        session.context = 0;
        // Logged for the library and not for the session: during an open, the record is discarded
        // before the caller could read a message from it.
        ThrowCardError(nullptr, msg::kEstablishContext, session.lastError);
    }
}

// Reads the ATR into the library's own buffer and gives the caller as much as asked for.
void ReadAtr(CIOSession& session, uint8_t* atr, uint32_t* atrLength) {
    // A longer ATR is refused.
    uint8_t buffer[kMaxAtrLength] = {};
    uint32_t length = kMaxAtrLength;
    // `length` goes in as the capacity and comes back as the ATR's real length.
    if (SCardCall(session,
                  platform::GetAttrib(session.card, CIO_ATTR_ATR_STRING, buffer, &length)) != 0) {
        ThrowCardError(nullptr, msg::kGetAttrib, session.lastError);
    }
    // Without a length the caller's capacity is unknown, so nothing is copied even if `atr` is
    // given. For a 20-byte ATR, a capacity of 33 becomes 20 and the whole ATR is copied, while a
    // capacity of 10 stays 10 and the first 10 bytes are copied without an error.
    if (atrLength != nullptr) {
        if (*atrLength > length) {
            *atrLength = length;
        }
        if (atr != nullptr) {
            std::memcpy(atr, buffer, *atrLength);
        }
    }
}

// Connects the new session to the card in the reader and gives its ATR; the caller's length
// changes only once the open cannot fail any more.
void Connect(CIOSession& session, const char* readerName, uint32_t preferredProtocols,
             uint32_t shareMode, uint8_t* atr, uint32_t* atrLength) {
    uint32_t active = 0;
    if (SCardCall(session, platform::Connect(session.context, readerName, shareMode,
                                             preferredProtocols, &session.card, &active)) != 0) {
        session.card = 0;
        ThrowCardError(nullptr, msg::kConnect, session.lastError);
    }
    session.activeProtocol = active;
    uint32_t given = atrLength != nullptr ? *atrLength : 0;
    ReadAtr(session, atr, atrLength != nullptr ? &given : nullptr);
    session.readerName = CopyText(readerName);
    if (atrLength != nullptr) {
        *atrLength = given;
    }
}

const char* EnumReaders(CIOSession* session, int32_t restart) {
    if (session == nullptr) {
        return nullptr;
    }
    session->lastMessage[0] = '\0';
    session->lastError = 0;
    if (session->context == 0) {
        EstablishContext(*session);
    }
    if (restart != 0) {
        uint32_t length = 0;
        SCardCall(*session,
                  platform::FetchReaderList(session->context, length, [session](uint32_t size) {
                      session->readerListLength = size;
                      delete[] session->readerList;
                      // One spare terminator: a name handed out always ends inside the list,
                      // whatever PC/SC wrote.
                      session->readerList = new char[size + 1]();
                      return session->readerList;
                  }));
        if (session->lastError != 0) {
            LogCardError(session, msg::kListReaders, session->lastError);
            return nullptr;
        }
        session->enumPosition = 0;
    } else {
        while (session->enumPosition < session->readerListLength &&
               session->readerList[session->enumPosition] != '\0') {
            ++session->enumPosition;
        }
        ++session->enumPosition;
    }
    if (session->enumPosition < session->readerListLength &&
        session->readerList[session->enumPosition] != '\0') {
        return session->readerList + session->enumPosition;
    }
    return nullptr;
}

}  // namespace

}  // namespace cardio

using namespace cardio;

extern "C" {

int32_t CIOOpenExA(const char* readerName, uint8_t* atr, uint32_t preferredProtocols,
                   uint32_t shareMode, uint32_t* atrLength, CIOSession** place,
                   uint32_t logContext) {
    // Returned, a failure is its PC/SC code: the open functions have no failure result of
    // their own.
    return Reported(
        [&] {
            CIOSession* session = NewSession();
            session->logContext = logContext;
            try {
                EstablishContext(*session);
                if (readerName != nullptr && readerName[0] != '\0') {
                    Connect(*session, readerName, preferredProtocols, shareMode, atr, atrLength);
                }
            } catch (...) {
                Discard(session);
                throw;
            }
            session->lastMessage[0] = '\0';
            session->lastError = 0;
            if (place != nullptr) {
                *place = session;
            } else {
                Discard(session);
            }
            return int32_t{0};
        },
        [](int32_t result) { return result; }, [](int32_t code) { return code; });
}

int32_t CIOOpenA(const char* readerName, uint8_t* atr, uint32_t preferredProtocols,
                 uint32_t shareMode, uint32_t* atrLength, CIOSession** place) {
    return CIOOpenExA(readerName, atr, preferredProtocols, shareMode, atrLength, place, 0);
}

int32_t CIOClose(CIOSession* session) {
    return ReportedResult([session] {
        if (session == nullptr) {
            return -1;
        }
        if (session->card != 0) {
            if (SCardCall(*session, platform::Disconnect(session->card, CIO_UNPOWER_CARD)) != 0) {
                ThrowCardError(session, msg::kDisconnect, session->lastError);
            }
            session->card = 0;
        }
        if (SCardCall(*session, platform::ReleaseContext(session->context)) != 0) {
            ThrowCardError(session, msg::kReleaseContext, session->lastError);
        }
        Free(session);
        return 0;
    });
}

int32_t CIOReset(CIOSession* session, uint8_t* atr, uint32_t* atrLength, uint32_t initialisation) {
    return ReportedResult([=] {
        if (initialisation > CIO_UNPOWER_CARD || session == nullptr || session->card == 0) {
            return -1;
        }
        uint32_t reported = 0;  // the session keeps the protocol it was opened with
        if (SCardCall(*session,
                      platform::Reconnect(session->card, CIO_SHARE_SHARED, session->activeProtocol,
                                          initialisation, &reported)) != 0) {
            ThrowCardError(nullptr, msg::kReconnect, session->lastError);
        }
        ReadAtr(*session, atr, atrLength);
        return 0;
    });
}

const char* CIOEnumReadersA(CIOSession* session, int32_t restart) {
    // The end of the list leaves 0, a listing that failed its code.
    return Reported([=] { return EnumReaders(session, restart); },
                    [session](const char*) { return session != nullptr ? session->lastError : -1; },
                    [](int32_t) { return static_cast<const char*>(nullptr); });
}

int32_t CIOIsCardStateA(CIOSession* session, const char* readerName, uint32_t currentState,
                        uint32_t* eventState) {
    return ReportedResult([=] {
        if (session == nullptr || eventState == nullptr) {
            return -1;
        }
        const char* reader = readerName != nullptr ? readerName : session->readerName;
        if (reader == nullptr) {
            return -1;
        }
        uint32_t state = *eventState;
        if (SCardCall(*session, platform::GetStatusChange(session->context, kStatusWaitMs, reader,
                                                          currentState, &state)) != 0) {
            LogCardError(session, msg::kGetStatusChange, session->lastError);
            return session->lastError;
        }
        *eventState = state;
        return 0;
    });
}

int32_t CIOGetAttrib(CIOSession* session, uint32_t attribute, uint8_t* buffer, uint32_t* length) {
    return ReportedResult([=] {
        if (session == nullptr || buffer == nullptr || length == nullptr || session->card == 0) {
            return -1;
        }
        if (SCardCall(*session, platform::GetAttrib(session->card, attribute, buffer, length)) !=
            0) {
            LogCardError(session, msg::kGetAttrib, session->lastError);
            return session->lastError;
        }
        return 0;
    });
}

uint32_t CIOGetCurrentProtocol(CIOSession* session) {
    // This is the protocol agreed at the opening; CIOReset does not change it.
    return session != nullptr ? session->activeProtocol : 0;
}

int32_t CIOBeginTransaction(CIOSession* session) {
    return ReportedResult([session] {
        if (session == nullptr) {
            return -1;
        }
        return SCardCall(*session, WithOneReconnection(*session, [session] {
            return platform::BeginTransaction(session->card);
        }));
    });
}

int32_t CIOEndTransaction(CIOSession* session) {
    return ReportedResult([session] {
        if (session == nullptr) {
            return -1;
        }
        return SCardCall(*session, platform::EndTransaction(session->card, CIO_LEAVE_CARD));
    });
}

}  // extern "C"
