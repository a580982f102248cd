/*
 * Card I/O library: sessions on PC/SC readers, command exchange with T=0 automation, and
 * logging through a caller's sink.
 *
 * Results: the functions return 0 on success, -1 for bad arguments (a null handle, a null
 * pointer that is needed, a value out of range, and for the calls that need one, a session
 * without a card connection), and the 32-bit PC/SC code (CIO_W_REMOVED_CARD, ...) where a
 * query fails. Each function below says which of these it gives, and what a null pointer in
 * place of each of its pointer arguments gives: no function reads or writes through one.
 *
 * Failures after which a session cannot go on: seven functions (CIOOpenExA, CIOOpenA, CIOClose,
 * CIOReset, CIOEnumReadersA, CIOCmd, CIORawCmd) report them in one of two modes, chosen for the
 * whole process with CIOSetErrorMode:
 *   - CIO_ERRORS_RAISE, the initial mode: as a C++ exception of the GNU runtime that the library
 *     is built with:
 *       - `int`: the PC/SC code of the call that failed, or -1 (a command too long for T=0);
 *       - `long`: CIO_E_UNEXPECTED, when the T=0 follow-up of CIOCmd was refused by the card;
 *       - std::bad_alloc, when memory runs out while a session or a reader list is made.
 *     Only C++ built with that runtime can catch them; in a C program, in one built for another
 *     C++ runtime (MSVC) and in other languages (Python's ctypes, C#'s P/Invoke) such a failure
 *     ends the program.
 *   - CIO_ERRORS_RETURN: no exception leaves any function; each returns the failure result that
 *     its description below gives (the code itself for the open functions, -1 or null for the
 *     others), and CIOGetLastError gives the code that the exception would have carried
 *     (CIO_E_UNEXPECTED for the `long`, CIO_E_NO_MEMORY for std::bad_alloc).
 * Either way the failure is logged before it is reported (but a memory shortage), so that
 * CIOGetMessageA then gives its line, and nothing else about it differs between the modes.
 *
 * CIOGetLastError: every function that makes PC/SC calls (the seven, and CIOIsCardStateA,
 * CIOGetAttrib, CIOBeginTransaction, CIOEndTransaction) leaves the calling thread's code of its
 * outcome, in both modes: 0 after a success, the PC/SC code, or -1 for bad arguments and the
 * library's own refusals. The other functions leave it as it is, so that a failure's code, its
 * message and the answer can be read in any order.
 *
 * Texts are 8-bit strings, passed as they are. The library's own error lines begin with the
 * Russian word for "error" in Windows-1251 ("\xCE\xF8\xE8\xE1\xEA\xE0").
 *
 * Threads: the library takes no locks. A session is used by one thread at a time; the sink,
 * its message type, the dump switch and the error mode are process-wide; the code that
 * CIOGetLastError gives is each thread's own.
 */
#ifndef CARDIO_CARDIO_H
#define CARDIO_CARDIO_H

#include <stdint.h>

/* On Windows the module-definition file exports the names. */
#if defined(__GNUC__) && !defined(_WIN32)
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
#define CIO_E_NO_MEMORY 0x80100006u
#define CIO_E_UNKNOWN_READER 0x80100009u
#define CIO_E_NO_SMARTCARD 0x8010000Cu
#define CIO_E_NO_SERVICE 0x8010001Du
#define CIO_E_UNEXPECTED 0x8010001Fu
#define CIO_W_UNPOWERED_CARD 0x80100067u
#define CIO_W_REMOVED_CARD 0x80100069u

/* The modes of CIOSetErrorMode. */
#define CIO_ERRORS_RAISE 0
#define CIO_ERRORS_RETURN 1

/*
 * The session object; callers hold it only as an opaque handle. A session opened with a reader
 * name is connected to the card in that reader; one opened without serves for listing readers
 * only. Each session has a PC/SC context of its own.
 */
typedef struct CIOSession CIOSession;

/*
 * Receives every piece of text the library logs: error lines whole, hexadecimal dumps in
 * pieces (one call per byte and per line break), so a sink must not take each call for a line.
 * @param context      the session's log context (CIOOpenExA, CIOSetLogContext); 0 for lines
 *                     that belong to no session, among them every failure to open
 * @param text         zero-terminated text, at most 1023 bytes
 * @param messageType  the type given to CIOSetLogA; sinks look at the low 8 bits
 * @param flags        bits 0 and 1 are the colour; the library always sends 0
 * @return ignored. A sink that throws loses that piece of text and nothing else.
 */
typedef int32_t (*CIOLogSink)(uint32_t context, const char* text, uint32_t messageType,
                              uint32_t flags);
#ifndef CIO_NO_LOGSINK_ALIAS
/* The sink type's earlier name; define CIO_NO_LOGSINK_ALIAS where it collides with your own. */
typedef CIOLogSink LogSink;
#endif

/* Sessions and readers. */

/*
 * Opens a session: establishes a PC/SC context and, given a reader name, connects to the card
 * in that reader and reads its ATR.
 * @param readerName          PC/SC reader name; null or empty: a session for listing readers
 * @param atr                 receives the ATR (at most 32 bytes); may be null
 * @param preferredProtocols  CIO_PROTOCOL_T0, CIO_PROTOCOL_T1 or CIO_PROTOCOL_ANY
 * @param shareMode           CIO_SHARE_EXCLUSIVE, CIO_SHARE_SHARED or CIO_SHARE_DIRECT
 * @param atrLength           in: the capacity of `atr`; out: the ATR bytes given (lowered to
 *                            the ATR's length, never raised); may be null. Left as it was
 *                            when the open fails.
 * @param session             receives the new handle; null: the session is opened, its ATR
 *                            given, and closed again
 * @param logContext          the first argument of every sink call made for this session
 * @return 0. In CIO_ERRORS_RETURN mode a failure returns its code in place of the exception
 *         (CIO_E_UNKNOWN_READER, ..., CIO_E_NO_MEMORY), never 0.
 * @throws int  the PC/SC code when the context cannot be established, the connection fails
 *              (CIO_E_UNKNOWN_READER, CIO_E_NO_SMARTCARD, CIO_E_NO_SERVICE, ...) or the ATR
 *              cannot be read; the line was logged with no session (CIOGetMessageA(NULL)),
 *              nothing was stored in `session`, `atrLength` is as it was, and nothing of the
 *              failed session is left open. So in CIO_ERRORS_RETURN mode too.
 */
CIO_API int32_t CIOOpenExA(const char* readerName, uint8_t* atr, uint32_t preferredProtocols,
                           uint32_t shareMode, uint32_t* atrLength, CIOSession** session,
                           uint32_t logContext);
/*
 * CIOOpenExA with log context 0.
 * @param readerName, atr, preferredProtocols, shareMode, atrLength, session  as for CIOOpenExA
 * @return as CIOOpenExA.
 * @throws int  as CIOOpenExA.
 */
CIO_API int32_t CIOOpenA(const char* readerName, uint8_t* atr, uint32_t preferredProtocols,
                         uint32_t shareMode, uint32_t* atrLength, CIOSession** session);
/*
 * Closes a session: disconnects from the card, powering it down, releases the context and
 * frees the session.
 * @param session  the handle; it is invalid after a successful close
 * @return 0; -1 for a null handle, and in CIO_ERRORS_RETURN mode for a failure.
 * @throws int  the PC/SC code when the disconnect or the release fails; the session then stays
 *              allocated (after a failed disconnect still connected), and a second CIOClose
 *              tries again (in either mode).
 */
CIO_API int32_t CIOClose(CIOSession* session);
/*
 * Resets the card of a connected session and reads its ATR again. The session keeps its
 * protocol.
 * @param session         the handle
 * @param atr             receives the new ATR; may be null
 * @param atrLength       in/out as for CIOOpenExA; may be null
 * @param initialisation  CIO_LEAVE_CARD, CIO_RESET_CARD (warm reset) or CIO_UNPOWER_CARD (power
 *                        down and up: a cold reset)
 * @return 0; -1 for a null handle, an initialisation above 2, or a session without a card,
 *         and in CIO_ERRORS_RETURN mode for a failure.
 * @throws int  the PC/SC code when the reconnection or the ATR read fails (logged with no
 *              session).
 */
CIO_API int32_t CIOReset(CIOSession* session, uint8_t* atr, uint32_t* atrLength,
                         uint32_t initialisation);
/*
 * Lists the readers that PC/SC knows, one name per call.
 * @param session  any session, usually one opened without a reader name
 * @param restart  nonzero: fetch the list afresh and give the first name; 0: the next name
 * @return the name, inside the session's list: valid until the next restart on the session or
 *         CIOClose. Null at the end of the list (CIOGetLastError gives 0), for a null handle
 *         (-1), and when the list cannot be had (its PC/SC code, no reader attached included:
 *         the line is logged); in CIO_ERRORS_RETURN mode also for a failure.
 * @throws int  the PC/SC code when the session has no context and none can be established.
 * @throws std::bad_alloc  when the list cannot be held.
 */
CIO_API const char* CIOEnumReadersA(CIOSession* session, int32_t restart);
/*
 * Asks whether a reader's state differs from the one the caller knows, waiting 1 ms at most.
 * @param session       the handle
 * @param readerName    the reader; null: the session's reader
 * @param currentState  the PC/SC reader state bits the caller knows (SCARD_STATE_*)
 * @param eventState    in: passed to PC/SC; out: the new state bits, set only on success
 * @return 0 when the state differs; the PC/SC code otherwise, SCARD_E_TIMEOUT when it is the
 *         same (the line is logged); -1 for a null handle, a null `eventState`, or no reader
 *         name at all.
 */
CIO_API int32_t CIOIsCardStateA(CIOSession* session, const char* readerName, uint32_t currentState,
                                uint32_t* eventState);
/*
 * Reads a reader or card attribute.
 * @param session    a connected session
 * @param attribute  CIO_ATTR_ATR_STRING, CIO_ATTR_ICC_INTERFACE_STATUS or another PC/SC one
 * @param buffer     receives the value
 * @param length     in: the capacity of `buffer`; out: the bytes given
 * @return 0; the PC/SC code on failure (the line is logged), CIO_W_REMOVED_CARD and
 *         CIO_W_UNPOWERED_CARD among them; -1 for a null handle, buffer or length, or a session
 *         without a card.
 */
CIO_API int32_t CIOGetAttrib(CIOSession* session, uint32_t attribute, uint8_t* buffer,
                             uint32_t* length);
/*
 * @param session  the handle
 * @return the protocol of the connection: CIO_PROTOCOL_T0 or CIO_PROTOCOL_T1; 0 for a session
 *         without a card and for a null handle.
 */
CIO_API uint32_t CIOGetCurrentProtocol(CIOSession* session);
/*
 * Begins a PC/SC transaction: no other application reaches the card until it ends. When
 * another application reset the card (SCARD_W_RESET_CARD), the session reconnects once,
 * leaving the card as it is, and tries again; so do CIOCmd and CIORawCmd.
 * @param session  a connected session
 * @return the PC/SC result (0: begun); -1 for a null handle. Nothing is logged.
 */
CIO_API int32_t CIOBeginTransaction(CIOSession* session);
/*
 * Ends the transaction, leaving the card as it is.
 * @param session  the handle
 * @return the PC/SC result; -1 for a null handle. Nothing is logged.
 */
CIO_API int32_t CIOEndTransaction(CIOSession* session);

/* Command exchange. */

/*
 * Sends a command given in parts, encoded as a short or extended command APDU, and keeps the
 * answer for CIOGetAnswer, CIOGetAnswerSize and CIOGetStatusWord. On T=0, with automation on
 * (CIOAutomateT0), a status 61xx is followed by one GET RESPONSE and 6Cxx by one re-issue with
 * the length the card asked for; the answer is then the follow-up's.
 * @param session   a connected session
 * @param header    CLA INS P1 P2: four bytes; never null
 * @param lc        the number of data bytes; 0 for none
 * @param data      the data; null when there are none (lc 0), never null otherwise
 * @param le        the expected answer length: 0 none, 256 up to 256 in the short form, above
 *                  that (T=1 only) the extended form
 * @param extended  nonzero: the extended length form (T=1 only; no effect on T=0)
 * @return 0 when the card answered, whatever its status word; -1, with nothing sent and nothing
 *         of the session changed, for a null handle, a null header, a null `data` with lc above
 *         0, a session without a card, or an extended command too long for the 65536-byte
 *         command buffer; in CIO_ERRORS_RETURN mode -1 also for a failure below (then
 *         CIOGetLastError gives the PC/SC code, -1 or CIO_E_UNEXPECTED).
 * @throws int   the PC/SC code when the transmission fails; -1 when Lc is above 255 or Le above
 *               256 on a T=0 session.
 * @throws long  CIO_E_UNEXPECTED when the T=0 follow-up is answered with a status other than
 *               9000 or 61xx (its answer and status word are kept).
 */
CIO_API int32_t CIOCmd(CIOSession* session, const uint8_t* header, uint16_t lc, const uint8_t* data,
                       uint16_t le, int32_t extended);
/*
 * Sends the caller's bytes as they are, with no automation and no length checks.
 * @param session  a connected session
 * @param command  the command APDU
 * @param length   its length in bytes
 * @return 0 when the card answered; -1 for a null handle, a null command, length 0, or a
 *         session without a card, and in CIO_ERRORS_RETURN mode for a failure.
 * @throws int  the PC/SC code when the transmission fails.
 */
CIO_API int32_t CIORawCmd(CIOSession* session, const uint8_t* command, uint32_t length);
/*
 * @param session  the handle
 * @return the last answer, its data followed by SW1 SW2, valid until the next exchange on the
 *         session; null for a null handle.
 */
CIO_API const uint8_t* CIOGetAnswer(CIOSession* session);
/*
 * @param session  the handle
 * @return the data bytes of the last answer, without the status word; 0xFFFFFFFF for a null
 *         handle. After an answer of fewer than two bytes (a card gone while it answered),
 *         and after CIOCmd raised -1 for a command too long for T=0, it is the bytes received
 *         less 2 as an unsigned value (0xFFFFFFFE for none): take a value above 65534 for no
 *         answer.
 */
CIO_API uint32_t CIOGetAnswerSize(CIOSession* session);
/*
 * @param session  the handle
 * @return SW1 SW2 of the last answer (SW1 high); 0 after an answer of fewer than two bytes;
 *         0xFFFF for a null handle.
 */
CIO_API uint16_t CIOGetStatusWord(CIOSession* session);
/*
 * Switches the T=0 follow-ups of CIOCmd on (the initial state) or off. T=1 sessions never
 * follow up: CIOCmd switches automation off on them.
 * @param session  the handle; null is ignored
 * @param enable   0 off, anything else on
 */
CIO_API void CIOAutomateT0(CIOSession* session, uint8_t enable);

/* Logging. */

/*
 * Registers the sink of every session and of lines that belong to none.
 * @param sink         the sink; null: the default, which writes the text to standard output
 * @param messageType  passed to the sink with every call (its low 8 bits are kept)
 */
CIO_API void CIOSetLogA(CIOLogSink sink, uint32_t messageType);
/*
 * Switches the hexadecimal dumps of every command and answer on or off (initially off). Error
 * lines are logged either way. A command of VERIFY, CHANGE REFERENCE DATA or RESET RETRY
 * COUNTER (INS 20, 21, 24, 2C) without secure messaging shows its four header bytes only: every
 * byte after them, its lengths included, is shown as "XX".
 * @param enable  0 off, anything else on
 */
CIO_API void CIOAllowLogging(int32_t enable);
/*
 * @param session  the handle; null is ignored
 * @param context  the first argument of later sink calls for this session
 */
CIO_API void CIOSetLogContext(CIOSession* session, uint32_t context);
/*
 * @param session  the handle, or null for lines that belong to no session (failures to open
 *                 among them)
 * @return the last text logged there, empty after a successful open or exchange; valid until
 *         the session is closed (for null: for the life of the program).
 */
CIO_API const char* CIOGetMessageA(CIOSession* session);

/* Reporting failures. */

/*
 * Chooses how CIOOpenExA, CIOOpenA, CIOClose, CIOReset, CIOEnumReadersA, CIOCmd and CIORawCmd
 * report a failure after which a session cannot go on (top of this file), for every thread of
 * the process at once. Set it before other threads use the library.
 * @param mode  CIO_ERRORS_RAISE (the initial mode): as C++ exceptions; CIO_ERRORS_RETURN: as
 *              their failure results, with the code for CIOGetLastError; no exception leaves
 *              any function
 * @return the mode before; -1 for any other value, which changes nothing.
 */
CIO_API int32_t CIOSetErrorMode(int32_t mode);
/*
 * @return the code of the calling thread's last call to a function that makes PC/SC calls: 0
 *         after its success, the PC/SC code of its failure (CIO_E_UNKNOWN_READER,
 *         CIO_E_NO_SMARTCARD, CIO_E_NO_SERVICE, CIO_W_REMOVED_CARD, ...; CIO_E_UNEXPECTED for a
 *         refused T=0 follow-up, CIO_E_NO_MEMORY when memory ran out), or -1 for bad arguments,
 *         a command too long for T=0 and the library's other refusals. 0 before any such call.
 *         Other threads' calls do not change it.
 */
CIO_API int32_t CIOGetLastError(void);

#ifdef __cplusplus
}
#endif

#endif /* CARDIO_CARDIO_H */
