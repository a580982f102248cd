// The whole run of the program over the fake PC/SC, fed with arbitrary card answers, ATRs,
// reader lists, answers to the numbered list and failure codes: no sanitizer report, exit code
// 0, 1 or 2, standard output one of the forms the program prints, and the result lines
// whenever the exit code says success.
#include <PCSC/pcsclite.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/fakepcsc/fake_pcsc.hpp"
#include "tests/fuzz/fuzz_input.hpp"
#include "tests/wholerun/whole_run.hpp"

namespace {

const char* const kReaders[] = {"Reader A", "Reader B", "Reader C"};

const char* const kFunctions[] = {
    "SCardEstablishContext", "SCardReleaseContext",   "SCardListReaders",    "SCardConnect",
    "SCardReconnect",        "SCardDisconnect",       "SCardGetAttrib",      "SCardStatus",
    "SCardGetStatusChange",  "SCardBeginTransaction", "SCardEndTransaction", "SCardTransmit",
};

// Failures only: the fake answers an injected success without doing the call's work, which no
// resource manager does (a context that is never made, for one).
const LONG kCodes[] = {
    SCARD_E_NO_SERVICE,
    SCARD_F_COMM_ERROR,
    SCARD_W_REMOVED_CARD,
    SCARD_E_INSUFFICIENT_BUFFER,
    SCARD_F_INTERNAL_ERROR,
    SCARD_W_UNPOWERED_CARD,
    SCARD_W_RESET_CARD,
    SCARD_E_NO_SMARTCARD,
    SCARD_E_UNSUPPORTED_FEATURE,
    SCARD_E_NOT_TRANSACTED,
    SCARD_E_SHARING_VIOLATION,
    SCARD_E_NO_READERS_AVAILABLE,
    SCARD_E_TIMEOUT,
    SCARD_E_INVALID_HANDLE,
};

// Flags of the first byte.
constexpr uint8_t kT1 = 0x01;
constexpr uint8_t kNoAttributes = 0x02;
constexpr uint8_t kUnpowered = 0x04;
// How the run finds its reader: key a with the card's reader, the numbered list, key a without
// a value, or key a with the last reader's name.
constexpr uint8_t kChoiceMask = 0x18;
constexpr uint8_t kKeyCardReader = 0x00;
constexpr uint8_t kNumberedList = 0x08;
constexpr uint8_t kKeyEmpty = 0x10;
constexpr uint8_t kKeyOther = 0x18;
constexpr uint8_t kLog = 0x20;
constexpr uint8_t kPause = 0x40;
constexpr uint8_t kSecondReader = 0x80;

constexpr size_t kMostAnswerText = 7;
constexpr size_t kMostInjections = 3;
constexpr int kLatestCall = 8;
constexpr uint8_t kLongAnswer = 0xFF;
constexpr size_t kAnswerBuffer = 65536;
constexpr size_t kAroundAnswerBuffer = 128;
constexpr uint8_t kRawCode = 0xFF;

std::vector<std::string> Arguments(uint8_t flags, const std::string& cardReader) {
    std::vector<std::string> arguments = {"nuvar-read-num"};
    switch (flags & kChoiceMask) {
        case kKeyCardReader:
            arguments.push_back("-a" + cardReader);
            break;
        case kKeyEmpty:
            arguments.push_back("-a");
            break;
        case kKeyOther:
            arguments.push_back(std::string("/a") + kReaders[2]);
            break;
        case kNumberedList:
        default:
            break;
    }
    if (flags & kLog) {
        arguments.push_back("/log");
    }
    if (flags & kPause) {
        arguments.push_back("-pauseonerror");
    }
    if (flags & kSecondReader) {
        arguments.push_back(std::string("-b") + kReaders[1]);
    }
    return arguments;
}

}  // namespace

// The run works in a directory of its own, where libFuzzer would also write what it finds:
// give it an absolute -artifact_prefix (tools/fuzz and CTest do).
//
// Input, from the front: flags; readers (bits 0-1 how many, bits 2-3 which holds the card, bit
// 4 a second card in the next reader); the answer typed to the numbered list (a length byte,
// then its bytes); the ATR (a length byte, then its bytes); failing calls (a count byte, then
// for each a function, a code (0xFF: four bytes of a raw code) and the call's number); then the
// card's answers, each a length byte and its bytes, in the order the commands come (0xFF and one
// more byte b: 65536 + b - 128 bytes, zeros and a 90 00 status).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    const uint8_t flags = input.Byte();
    const uint8_t readers = input.Byte();
    const std::string typed = [&] {
        const fake::Bytes bytes = input.Take(input.Byte() % (kMostAnswerText + 1));
        return std::string(bytes.begin(), bytes.end());
    }();

    fake::Card card;
    card.protocol = (flags & kT1) ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0;
    card.attributesSupported = (flags & kNoAttributes) == 0;
    card.powered = (flags & kUnpowered) == 0;
    card.atr = input.Take(input.Byte());

    fake::Reset();
    for (size_t i = input.Byte() % (kMostInjections + 1); i > 0; --i) {
        const char* function = kFunctions[input.Byte() % std::size(kFunctions)];
        const uint8_t choice = input.Byte();
        const LONG code = choice == kRawCode ? static_cast<LONG>(input.Word())
                                             : kCodes[choice % std::size(kCodes)];
        const int nth = input.Byte() % (kLatestCall + 1);
        if (code != SCARD_S_SUCCESS) {
            fake::Inject(function, code, nth);
        }
    }
    while (!input.Empty()) {
        const uint8_t length = input.Byte();
        if (length == kLongAnswer) {
            // Around the size of the library's answer buffer, where the bounds are.
            const size_t total = kAnswerBuffer + input.Byte() - kAroundAnswerBuffer;
            fake::Bytes answer(total - 2, 0);
            answer.push_back(0x90);
            answer.push_back(0x00);
            card.anyCommandAnswers.push_back(std::move(answer));
        } else {
            card.anyCommandAnswers.push_back(input.Take(length));
        }
    }

    const size_t readerCount = readers & 0x03;
    const size_t cardAt = readerCount == 0 ? 0 : ((readers >> 2) & 0x03) % readerCount;
    for (size_t i = 0; i < readerCount; ++i) {
        const bool holdsCard = i == cardAt || ((readers & 0x10) && i == (cardAt + 1) % readerCount);
        fake::AddReader(kReaders[i], holdsCard ? std::optional<fake::Card>(card) : std::nullopt);
    }

    const wholerun::Outcome outcome = wholerun::Run(Arguments(flags, kReaders[cardAt]), typed);
    if (outcome.exitCode < 0 || outcome.exitCode > 2) {
        std::fprintf(stderr, "fuzz_run: exit code %d\n", outcome.exitCode);
        std::abort();
    }
    if (!wholerun::IsProgramOutput(outcome.output)) {
        std::fprintf(stderr, "fuzz_run: standard output is no form of the program's: \"%s\"\n",
                     outcome.output.c_str());
        std::abort();
    }
    if (outcome.exitCode == 0 && outcome.output.rfind("\nSerial Number: ", 0) != 0) {
        std::fprintf(stderr, "fuzz_run: exit code 0 without the result lines: \"%s\"\n",
                     outcome.output.c_str());
        std::abort();
    }
    return 0;
}
