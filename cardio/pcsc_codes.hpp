// The PC/SC result codes by name, with a short text of the project's own: the same words on
// every system, as Windows words them in the user's language (and Wine not at all) and
// pcsc-lite words them otherwise. Only the codes that both pcsc-lite and Windows define.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cardio {

struct PcscCode {
    uint32_t value;
    const char* name;
    const char* text;
};

// In the order of their values.
inline constexpr PcscCode kPcscCodes[] = {
    {0x00000000u, "SCARD_S_SUCCESS", "No error"},
    {0x80100001u, "SCARD_F_INTERNAL_ERROR", "Internal consistency check failed"},
    {0x80100002u, "SCARD_E_CANCELLED", "Action cancelled by a cancel request"},
    {0x80100003u, "SCARD_E_INVALID_HANDLE", "Invalid handle"},
    {0x80100004u, "SCARD_E_INVALID_PARAMETER", "Invalid parameter given"},
    {0x80100005u, "SCARD_E_INVALID_TARGET", "Invalid target given"},
    {0x80100006u, "SCARD_E_NO_MEMORY", "Not enough memory"},
    {0x80100007u, "SCARD_F_WAITED_TOO_LONG", "Internal timer expired"},
    {0x80100008u, "SCARD_E_INSUFFICIENT_BUFFER", "Buffer too small for the data"},
    {0x80100009u, "SCARD_E_UNKNOWN_READER", "Unknown reader specified"},
    {0x8010000Au, "SCARD_E_TIMEOUT", "Timeout expired"},
    {0x8010000Bu, "SCARD_E_SHARING_VIOLATION", "Card in use by another connection"},
    {0x8010000Cu, "SCARD_E_NO_SMARTCARD", "No smart card in the reader"},
    {0x8010000Du, "SCARD_E_UNKNOWN_CARD", "Unknown card name"},
    {0x8010000Eu, "SCARD_E_CANT_DISPOSE", "Cannot dispose of the card as asked"},
    {0x8010000Fu, "SCARD_E_PROTO_MISMATCH", "Card protocol mismatch"},
    {0x80100010u, "SCARD_E_NOT_READY", "Reader or card not ready"},
    {0x80100011u, "SCARD_E_INVALID_VALUE", "Invalid value given"},
    {0x80100012u, "SCARD_E_SYSTEM_CANCELLED", "Action cancelled by the system"},
    {0x80100013u, "SCARD_F_COMM_ERROR", "Internal communication error"},
    {0x80100014u, "SCARD_F_UNKNOWN_ERROR", "Internal error of unknown source"},
    {0x80100015u, "SCARD_E_INVALID_ATR", "Invalid ATR"},
    {0x80100016u, "SCARD_E_NOT_TRANSACTED", "No transaction to end"},
    {0x80100017u, "SCARD_E_READER_UNAVAILABLE", "Reader unavailable"},
    {0x80100018u, "SCARD_P_SHUTDOWN", "Aborted for the service to exit"},
    {0x80100019u, "SCARD_E_PCI_TOO_SMALL", "Protocol control record too small"},
    {0x8010001Au, "SCARD_E_READER_UNSUPPORTED", "Reader driver unsupported"},
    {0x8010001Bu, "SCARD_E_DUPLICATE_READER", "Reader name not unique"},
    {0x8010001Cu, "SCARD_E_CARD_UNSUPPORTED", "Card unsupported"},
    {0x8010001Du, "SCARD_E_NO_SERVICE", "Smart card service not running"},
    {0x8010001Eu, "SCARD_E_SERVICE_STOPPED", "Smart card service stopped"},
    {0x8010001Fu, "SCARD_E_UNEXPECTED", "Unexpected card error"},
    {0x80100020u, "SCARD_E_ICC_INSTALLATION", "No primary provider for the card"},
    {0x80100021u, "SCARD_E_ICC_CREATEORDER", "Order of object creation unsupported"},
    // pcsc-lite gives this name the value of SCARD_E_UNEXPECTED (above); this is Windows' value.
    {0x80100022u, "SCARD_E_UNSUPPORTED_FEATURE", "Feature not supported by the card"},
    {0x80100023u, "SCARD_E_DIR_NOT_FOUND", "Directory not found on the card"},
    {0x80100024u, "SCARD_E_FILE_NOT_FOUND", "File not found on the card"},
    {0x80100025u, "SCARD_E_NO_DIR", "Path is not a directory of the card"},
    {0x80100026u, "SCARD_E_NO_FILE", "Path is not a file of the card"},
    {0x80100027u, "SCARD_E_NO_ACCESS", "Access to the file denied"},
    {0x80100028u, "SCARD_E_WRITE_TOO_MANY", "Not enough memory on the card"},
    {0x80100029u, "SCARD_E_BAD_SEEK", "Cannot set the card's file pointer"},
    {0x8010002Au, "SCARD_E_INVALID_CHV", "Incorrect PIN"},
    {0x8010002Bu, "SCARD_E_UNKNOWN_RES_MNG", "Unknown code from a layered component"},
    {0x8010002Cu, "SCARD_E_NO_SUCH_CERTIFICATE", "No such certificate"},
    {0x8010002Du, "SCARD_E_CERTIFICATE_UNAVAILABLE", "Certificate unavailable"},
    {0x8010002Eu, "SCARD_E_NO_READERS_AVAILABLE", "No smart card reader found"},
    {0x8010002Fu, "SCARD_E_COMM_DATA_LOST", "Communication with the card lost data"},
    {0x80100030u, "SCARD_E_NO_KEY_CONTAINER", "No such key container on the card"},
    {0x80100031u, "SCARD_E_SERVER_TOO_BUSY", "Smart card service too busy"},
    {0x80100065u, "SCARD_W_UNSUPPORTED_CARD", "Card unsupported by its ATR"},
    {0x80100066u, "SCARD_W_UNRESPONSIVE_CARD", "Card not responding to a reset"},
    {0x80100067u, "SCARD_W_UNPOWERED_CARD", "Card unpowered"},
    {0x80100068u, "SCARD_W_RESET_CARD", "Card was reset"},
    {0x80100069u, "SCARD_W_REMOVED_CARD", "Card was removed"},
    {0x8010006Au, "SCARD_W_SECURITY_VIOLATION", "Access denied by a security violation"},
    {0x8010006Bu, "SCARD_W_WRONG_CHV", "Wrong PIN presented"},
    {0x8010006Cu, "SCARD_W_CHV_BLOCKED", "PIN attempts exhausted"},
    {0x8010006Du, "SCARD_W_EOF", "End of the card's file reached"},
    {0x8010006Eu, "SCARD_W_CANCELLED_BY_USER", "Cancelled by the user"},
    {0x8010006Fu, "SCARD_W_CARD_NOT_AUTHENTICATED", "No PIN presented"},
};

// The names of the table's rows for the systems' headers to check, every one but
// SCARD_E_UNSUPPORTED_FEATURE, whose value the two systems do not share: each system file holds
// X(name) for each against its own definition.
#define NUVAR_PCSC_CODE_NAMES(X)       \
    X(SCARD_S_SUCCESS)                 \
    X(SCARD_F_INTERNAL_ERROR)          \
    X(SCARD_E_CANCELLED)               \
    X(SCARD_E_INVALID_HANDLE)          \
    X(SCARD_E_INVALID_PARAMETER)       \
    X(SCARD_E_INVALID_TARGET)          \
    X(SCARD_E_NO_MEMORY)               \
    X(SCARD_F_WAITED_TOO_LONG)         \
    X(SCARD_E_INSUFFICIENT_BUFFER)     \
    X(SCARD_E_UNKNOWN_READER)          \
    X(SCARD_E_TIMEOUT)                 \
    X(SCARD_E_SHARING_VIOLATION)       \
    X(SCARD_E_NO_SMARTCARD)            \
    X(SCARD_E_UNKNOWN_CARD)            \
    X(SCARD_E_CANT_DISPOSE)            \
    X(SCARD_E_PROTO_MISMATCH)          \
    X(SCARD_E_NOT_READY)               \
    X(SCARD_E_INVALID_VALUE)           \
    X(SCARD_E_SYSTEM_CANCELLED)        \
    X(SCARD_F_COMM_ERROR)              \
    X(SCARD_F_UNKNOWN_ERROR)           \
    X(SCARD_E_INVALID_ATR)             \
    X(SCARD_E_NOT_TRANSACTED)          \
    X(SCARD_E_READER_UNAVAILABLE)      \
    X(SCARD_P_SHUTDOWN)                \
    X(SCARD_E_PCI_TOO_SMALL)           \
    X(SCARD_E_READER_UNSUPPORTED)      \
    X(SCARD_E_DUPLICATE_READER)        \
    X(SCARD_E_CARD_UNSUPPORTED)        \
    X(SCARD_E_NO_SERVICE)              \
    X(SCARD_E_SERVICE_STOPPED)         \
    X(SCARD_E_UNEXPECTED)              \
    X(SCARD_E_ICC_INSTALLATION)        \
    X(SCARD_E_ICC_CREATEORDER)         \
    X(SCARD_E_DIR_NOT_FOUND)           \
    X(SCARD_E_FILE_NOT_FOUND)          \
    X(SCARD_E_NO_DIR)                  \
    X(SCARD_E_NO_FILE)                 \
    X(SCARD_E_NO_ACCESS)               \
    X(SCARD_E_WRITE_TOO_MANY)          \
    X(SCARD_E_BAD_SEEK)                \
    X(SCARD_E_INVALID_CHV)             \
    X(SCARD_E_UNKNOWN_RES_MNG)         \
    X(SCARD_E_NO_SUCH_CERTIFICATE)     \
    X(SCARD_E_CERTIFICATE_UNAVAILABLE) \
    X(SCARD_E_NO_READERS_AVAILABLE)    \
    X(SCARD_E_COMM_DATA_LOST)          \
    X(SCARD_E_NO_KEY_CONTAINER)        \
    X(SCARD_E_SERVER_TOO_BUSY)         \
    X(SCARD_W_UNSUPPORTED_CARD)        \
    X(SCARD_W_UNRESPONSIVE_CARD)       \
    X(SCARD_W_UNPOWERED_CARD)          \
    X(SCARD_W_RESET_CARD)              \
    X(SCARD_W_REMOVED_CARD)            \
    X(SCARD_W_SECURITY_VIOLATION)      \
    X(SCARD_W_WRONG_CHV)               \
    X(SCARD_W_CHV_BLOCKED)             \
    X(SCARD_W_EOF)                     \
    X(SCARD_W_CANCELLED_BY_USER)       \
    X(SCARD_W_CARD_NOT_AUTHENTICATED)

// The row of a code; null for a code the table does not have.
constexpr const PcscCode* FindPcscCode(uint32_t value) {
    for (const PcscCode& row : kPcscCodes) {
        if (row.value == value) {
            return &row;
        }
    }
    return nullptr;
}

// The value of the row of that name; kNoSuchCode for a name the table does not have.
inline constexpr uint64_t kNoSuchCode = UINT64_MAX;
constexpr uint64_t PcscCodeValue(std::string_view name) {
    for (const PcscCode& row : kPcscCodes) {
        if (name == row.name) {
            return row.value;
        }
    }
    return kNoSuchCode;
}

// "0x80100009": the code as eight upper-case hexadecimal digits.
std::string PcscCodeHex(uint32_t value);
// "SCARD_E_UNKNOWN_READER (0x80100009) Unknown reader specified"; for a code the table does not
// have, its hexadecimal form and "unknown PC/SC code".
std::string PcscReason(uint32_t value);

}  // namespace cardio
