// Script commands sent on the current reader's session and checked against their status.
#include "cardio/cardio.h"
#include "cardio/failures.hpp"
#include "cardio/iso7816.hpp"
#include "command/command.hpp"
#include "command/reader_context.hpp"
#include "output/current_read.hpp"
#include "output/output.hpp"

// SendApdu replaces this record once the card has returned a usable answer, even if its status is
// then rejected. A failed send leaves the previous exchange in place.
Apdu LastApdu;

namespace {

constexpr size_t kMaxDataLength = 65535;
// Answer sizes from here up are negative: the answer did not even hold SW1 SW2.
constexpr uint32_t kFirstNegativeSize = 0xFFFFFF00u;

// The expected answer length that the header bytes after CLA INS P1 P2 give. A T=1 card takes
// an Le of 00 as "up to 256 bytes" only for a command without data.
uint16_t LeFromHeader(const ByteString& header, bool withoutData) {
    switch (header.size()) {
        case 4:
            return 0;
        case 5:
            if (withoutData && header[4] == 0 &&
                ReaderContext.requestedProtocols == CIO_PROTOCOL_T1) {
                return 256;
            }
            return header[4];
        case 6:
            return header[5];
        case 7:
            // High byte first, with header[4] left out: a header ending in 00 01 00 gives 1 * 256
            // + 0 = 256.
            return static_cast<uint16_t>(header[5] * 256 + header[6]);
        default:
            // Fewer than four bytes leave CLA INS P1 P2 incomplete; nothing sensible can be sent.
            if (header.size() < 4) {
                throw failure::kFailed;
            }
            throw failure::kHeaderTooLong;
    }
}

// SW_OK accepts success, more data waiting (61xx), and the length the card asked for (6Cxx).
bool IsAccepted(uint16_t statusWord, uint16_t expected) {
    const uint8_t sw1 = cardio::Sw1(statusWord);
    switch (expected) {
        case SW_OK:
            return statusWord == cardio::kSwSuccess || sw1 == cardio::kSw1MoreData ||
                   sw1 == cardio::kSw1WrongLength;
        case SW_ANY:
            return true;
        default:
            // Expecting 0x9000 is stricter than SW_OK: the status 6110 passes as SW_OK but fails
            // here.
            return statusWord == expected;
    }
}

}  // namespace

// Returns a reference into LastApdu, so the next completed exchange changes what it shows; copy
// the bytes to keep them.
const ByteString& LastAnswer() {
    return LastApdu.dataOut;
}

// Both texts are converted before anything is sent, so bad hexadecimal throws without reaching the
// card. An empty data text gives no bytes, while a null one throws.
void SendCommand(const CallSite& site, const char* header, const char* data, const char* name,
                 int32_t expected) {
    const ByteString dataBytes = HexToBytes(data);
    const ByteString headerBytes = HexToBytes(header);
    SendCommandBytes(site, headerBytes, dataBytes, name, expected);
}

void SendCommandBytes(const CallSite& site, const ByteString& header, const ByteString& data,
                      const char* name, int32_t expected) {
    // The flag stays false even when data is empty, so a fifth header byte of 00 means an Le of 0
    // here, where SendCommandNoDataBytes would give 256 if T=1 was requested.
    SendApdu(site, header, data, LeFromHeader(header, false), name, expected);
}

void SendCommandNoData(const CallSite& site, const char* header, const char* name,
                       int32_t expected) {
    SendCommandNoDataBytes(site, HexToBytes(header), name, expected);
}

void SendCommandNoDataBytes(const CallSite& site, const ByteString& header, const char* name,
                            int32_t expected) {
    SendApdu(site, header, ByteString(), LeFromHeader(header, true), name, expected);
}

void SendApdu(const CallSite& site, const ByteString& header, const ByteString& data, uint16_t le,
              const char* name, int32_t expected) {
    if (header.size() < cardio::kCommandHeaderLength) {
        throw failure::kFailed;
    }
    const uint16_t expectedCode = static_cast<uint16_t>(expected);
    CIOSession* session = CurrentSession();

    const uint32_t protocol = CIOGetCurrentProtocol(session);
    const int32_t extended =
        header.size() > cardio::kShortHeaderLength && protocol == CIO_PROTOCOL_T1 ? 1 : 0;

    Apdu apdu;
    apdu.cla = header[0];
    apdu.ins = header[1];
    apdu.p1 = header[2];
    apdu.p2 = header[3];
    apdu.le = le;
    if (data.size() > kMaxDataLength) {
        PrintMessage(kDefaultMessageType, kError, "Invalid apdu data!");
        throw failure::kFailed;
    }
    apdu.dataIn = data;
    apdu.lc = static_cast<uint16_t>(data.size());
    apdu.header = header.Sub(0, cardio::kCommandHeaderLength);

    int32_t result = 0;
    try {
        result = CIOCmd(session, apdu.header.data(), apdu.lc,
                        apdu.lc == 0 ? nullptr : apdu.dataIn.data(), apdu.le, extended);
    } catch (int code) {
        // The library's -1 is its own refusal of the command, every other value a PC/SC code.
        if (code != failure::kFailed) {
            NotePcscError(static_cast<uint32_t>(code));
        }
        TraceExchange(site, apdu, name, expectedCode);
        PrintMessage(kDefaultMessageType, kError, "Error: %08X\n", static_cast<unsigned>(code));
        throw;
    } catch (long code) {
        // The card refused the T=0 follow-up: SCARD_E_UNEXPECTED, passed on as it came.
        NotePcscError(static_cast<uint32_t>(code));
        throw;
    }
    if (result != 0) {
        TraceExchange(site, apdu, name, 0);
        PrintMessage(kDefaultMessageType, kError, "ERROR: Can not send command (%08x)\n",
                     static_cast<unsigned>(result));
        throw failure::NotSent(result);
    }

    const uint16_t statusWord = CIOGetStatusWord(session);
    apdu.sw1 = cardio::Sw1(statusWord);
    apdu.sw2 = cardio::Sw2(statusWord);

    const uint32_t answerSize = CIOGetAnswerSize(session);
    if (answerSize > kFirstNegativeSize) {
        TraceExchange(site, apdu, name, expectedCode);
        PrintMessage(kDefaultMessageType, kError, "Invalid status\n");
        throw failure::UnexpectedStatus(statusWord);
    }
    if (answerSize != 0) {
        apdu.dataOut.Assign(CIOGetAnswer(session), answerSize);
        apdu.la = static_cast<uint16_t>(answerSize);
    }

    LastApdu = apdu;

    if (!IsAccepted(statusWord, expectedCode)) {
        TraceExchange(site, apdu, name, expectedCode);
        PrintMessage(kDefaultMessageType, kError, "Invalid status\n");
        throw failure::UnexpectedStatus(statusWord);
    }
    if (traceAllCommands) {
        TraceExchange(site, apdu, name, expectedCode);
    }
}
