// Script command layer: commands written as hexadecimal text, sent on the current reader's
// session, checked against the status they expect, and traced.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Bytes with value semantics. Reading the element at the index equal to the size yields 0, so
// walks that look one byte ahead stay inside the container.
class ByteString {
  public:
    static constexpr size_t npos = static_cast<size_t>(-1);

    ByteString() = default;
    ByteString(const uint8_t* bytes, size_t count) { Assign(bytes, count); }

    void Assign(const uint8_t* bytes, size_t count) {
        bytes_.assign(bytes, bytes + (bytes == nullptr ? 0 : count));
    }

    // The bytes from `start`, at most `count` of them; throws std::out_of_range when `start`
    // lies beyond the end.
    ByteString Sub(size_t start, size_t count = npos) const {
        if (start > bytes_.size()) {
            throw std::out_of_range("ByteString::Sub");
        }
        const size_t available = bytes_.size() - start;
        const size_t taken = count < available ? count : available;
        return ByteString(bytes_.data() + start, taken);
    }

    uint8_t operator[](size_t index) const {
        return index < bytes_.size() ? bytes_[index] : uint8_t{0};
    }

    size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    const uint8_t* data() const { return bytes_.data(); }
    void push_back(uint8_t byte) { bytes_.push_back(byte); }
    void clear() { bytes_.clear(); }

    bool operator==(const ByteString&) const = default;

  private:
    std::vector<uint8_t> bytes_;
};

// The place in a script that issued a command.
struct CallSite {
    std::string file;
    int32_t line = 0;
    std::string function;
};

// The record of one command exchange.
struct Apdu {
    uint8_t cla = 0;
    uint8_t ins = 0;
    uint8_t p1 = 0;
    uint8_t p2 = 0;
    uint16_t lc = 0;
    uint16_t le = 0;
    uint16_t la = 0;
    uint8_t sw1 = 0;
    uint8_t sw2 = 0;
    ByteString header;
    ByteString dataIn;
    ByteString dataOut;
};

// Expected status codes: SW_OK accepts 9000, 61xx and 6Cxx; SW_ANY every status word; any
// other value exactly that status word.
inline constexpr uint16_t SW_OK = 1;
inline constexpr uint16_t SW_ANY = 3;

// Hexadecimal text to bytes; throws the integer -1 on text that is not hexadecimal.
ByteString HexToBytes(const char* text);
// Each byte as two upper-case hexadecimal digits followed by `after`.
std::string HexDigits(const ByteString& bytes, std::string_view after = "");
// Each byte as "XY ", the form of the exchange trace.
std::string HexDump(const ByteString& bytes);

// Command execution on the current reader's session.
extern Apdu LastApdu;
const ByteString& LastAnswer();
void SendCommand(const CallSite& site, const char* header, const char* data, const char* name,
                 int32_t expected);
void SendCommandBytes(const CallSite& site, const ByteString& header, const ByteString& data,
                      const char* name, int32_t expected);
void SendCommandNoData(const CallSite& site, const char* header, const char* name,
                       int32_t expected);
void SendCommandNoDataBytes(const CallSite& site, const ByteString& header, const char* name,
                            int32_t expected);
void SendApdu(const CallSite& site, const ByteString& header, const ByteString& data, uint16_t le,
              const char* name, int32_t expected);

// Connection to the current reader's card.
void ConnectCard(int32_t requestedProtocols, int32_t shareMode, uint8_t* atr, uint32_t* atrLength);
bool CheckAtr(const ByteString& atr);
void BeginCardTransaction();
void EndCardTransaction();

// Exchange trace.
void TraceExchange(const CallSite& site, const Apdu& apdu, const char* name, uint16_t expected);
std::string FormatCallSite(const CallSite& site);

// Status word texts.
struct StatusWordRow {
    uint32_t statusWord;
    const char* text;
};
extern const StatusWordRow StatusWordTable[111];
std::string StatusWordText(uint16_t statusWord);
