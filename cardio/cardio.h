/*
 * Card I/O library: sessions on PC/SC readers, command exchange with T=0 automation, and
 * logging through a caller's sink.
 *
 * Failures that a session cannot go on after leave the functions as C++ exceptions: the PC/SC
 * code as an `int`, and SCARD_E_UNEXPECTED as a `long` after a failed T=0 follow-up. Queries
 * return their PC/SC code instead. Callers written in C should use the queries only, or wrap
 * the calls in C++.
 */
#ifndef CARDIO_CARDIO_H
#define CARDIO_CARDIO_H

#include <stdint.h>

#if defined(__GNUC__)
#define CIO_API __attribute__((visibility("default")))
#else
#define CIO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * PC/SC values that cross this interface: the standard's numbers, under names of their own so
 * that they cannot collide with a caller's PC/SC headers.
 */

/* Preferred protocols (a bit mask) and the active protocol. */
#define CIO_PROTOCOL_T0 0x0001u
#define CIO_PROTOCOL_T1 0x0002u
#define CIO_PROTOCOL_ANY (CIO_PROTOCOL_T0 | CIO_PROTOCOL_T1)

/* Share modes. */
#define CIO_SHARE_EXCLUSIVE 0x0001u
#define CIO_SHARE_SHARED 0x0002u
#define CIO_SHARE_DIRECT 0x0003u

/* Card dispositions, and the initialisation of CIOReset. */
#define CIO_LEAVE_CARD 0x0000u
#define CIO_RESET_CARD 0x0001u
#define CIO_UNPOWER_CARD 0x0002u

/* Attributes for CIOGetAttrib. */
#define CIO_ATTR_ICC_INTERFACE_STATUS 0x00090301u
#define CIO_ATTR_ATR_STRING 0x00090303u

/* Result codes, as the library's 32-bit results carry them. */
#define CIO_S_SUCCESS 0x00000000u
#define CIO_E_UNEXPECTED 0x8010001Fu
#define CIO_W_UNPOWERED_CARD 0x80100067u
#define CIO_W_REMOVED_CARD 0x80100069u

/* The session object; callers hold it only as an opaque handle. */
typedef struct CIOSession CIOSession;

/*
 * Receives every piece of text the library logs. `messageType`: sinks look at the low 8 bits.
 * `flags`: bits 0 and 1 are the colour (the library always sends 0). The result is ignored.
 */
typedef int32_t (*CIOLogSink)(uint32_t context, const char* text, uint32_t messageType,
                              uint32_t flags);
#ifndef CIO_NO_LOGSINK_ALIAS
/* The sink type's earlier name; define CIO_NO_LOGSINK_ALIAS where it collides with your own. */
typedef CIOLogSink LogSink;
#endif

/* Sessions and readers. */
CIO_API int32_t CIOOpenExA(const char* readerName, uint8_t* atr, uint32_t preferredProtocols,
                           uint32_t shareMode, uint32_t* atrLength, CIOSession** session,
                           uint32_t logContext);
CIO_API int32_t CIOOpenA(const char* readerName, uint8_t* atr, uint32_t preferredProtocols,
                         uint32_t shareMode, uint32_t* atrLength, CIOSession** session);
CIO_API int32_t CIOClose(CIOSession* session);
CIO_API int32_t CIOReset(CIOSession* session, uint8_t* atr, uint32_t* atrLength,
                         uint32_t initialisation);
CIO_API const char* CIOEnumReadersA(CIOSession* session, int32_t restart);
CIO_API int32_t CIOIsCardStateA(CIOSession* session, const char* readerName, uint32_t currentState,
                                uint32_t* eventState);
CIO_API int32_t CIOGetAttrib(CIOSession* session, uint32_t attribute, uint8_t* buffer,
                             uint32_t* length);
CIO_API uint32_t CIOGetCurrentProtocol(CIOSession* session);
CIO_API int32_t CIOBeginTransaction(CIOSession* session);
CIO_API int32_t CIOEndTransaction(CIOSession* session);

/* Command exchange. */
CIO_API int32_t CIOCmd(CIOSession* session, const uint8_t* header, uint16_t lc, const uint8_t* data,
                       uint16_t le, int32_t extended);
CIO_API int32_t CIORawCmd(CIOSession* session, const uint8_t* command, uint32_t length);
CIO_API const uint8_t* CIOGetAnswer(CIOSession* session);
CIO_API uint32_t CIOGetAnswerSize(CIOSession* session);
CIO_API uint16_t CIOGetStatusWord(CIOSession* session);
CIO_API void CIOAutomateT0(CIOSession* session, uint8_t enable);

/* Logging. */
CIO_API void CIOSetLogA(CIOLogSink sink, uint32_t messageType);
CIO_API void CIOAllowLogging(int32_t enable);
CIO_API void CIOSetLogContext(CIOSession* session, uint32_t context);
CIO_API const char* CIOGetMessageA(CIOSession* session);

#ifdef __cplusplus
}
#endif

#endif /* CARDIO_CARDIO_H */
