// cardio_microbench: the cost of one CIOCmd exchange in the library itself, over the fake PC/SC.
// tools/benchmark runs it; it asserts no time.
//
// Usage: cardio_microbench [EXCHANGES]     (default 20000 per case)
//
// Every SCardTransmit of the library reaches the fake through __wrap_SCardTransmit (the link
// wraps it), which takes the fake's own time and allocations out of the figures: what is left
// is the library's encoding, follow-up, dumps and bookkeeping. Allocations are counted at
// malloc, so C and C++ allocations alike show. Each exchange is checked (result, status word,
// the fake's script), so a figure never comes from a run that went wrong.
// Exit: 0, or 1 when an exchange did not go as scripted.

#include <PCSC/winscard.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cardio/cardio.h"
#include "tests/fakepcsc/fake_pcsc.hpp"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void __libc_free(void* pointer);
LONG __real_SCardTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE command,
                          DWORD commandLength, SCARD_IO_REQUEST* receivePci, LPBYTE answer,
                          LPDWORD answerLength);
}

namespace {

bool g_counting = false;
uint64_t g_allocations = 0;
uint64_t g_fakeNs = 0;
uint64_t g_transmits = 0;

constexpr uint64_t kNsPerSecond = 1000000000;
constexpr size_t kBatch = 64;  // exchanges per session, so the fake's script stays short
constexpr size_t kDefaultExchanges = 20000;
constexpr size_t kClockCalibrationRounds = 100000;
constexpr uint16_t kSuccess = 0x9000;
const char kReader[] = "Rig reader";

uint64_t Now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * kNsPerSecond + static_cast<uint64_t>(now.tv_nsec);
}

void CountAllocation() {
    if (g_counting) {
        ++g_allocations;
    }
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
    CountAllocation();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    CountAllocation();
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) {
    CountAllocation();
    return __libc_realloc(pointer, size);
}
void free(void* pointer) {
    __libc_free(pointer);
}

LONG __wrap_SCardTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE command,
                          DWORD commandLength, SCARD_IO_REQUEST* receivePci, LPBYTE answer,
                          LPDWORD answerLength) {
    const bool counting = g_counting;
    g_counting = false;
    const uint64_t start = Now();
    const LONG result = __real_SCardTransmit(card, sendPci, command, commandLength, receivePci,
                                             answer, answerLength);
    g_fakeNs += Now() - start;
    ++g_transmits;
    g_counting = counting;
    return result;
}

}  // extern "C"

namespace {

int32_t DiscardingSink(uint32_t, const char*, uint32_t, uint32_t) {
    return 0;
}

struct Case {
    const char* name;
    DWORD protocol;
    fake::Bytes atr;
    fake::Bytes header;
    fake::Bytes data;
    uint16_t le;
    int32_t extended;
    std::vector<fake::Exchange> exchanges;  // what one CIOCmd sends and gets
};

fake::Bytes Filled(size_t count, uint8_t first) {
    fake::Bytes bytes(count);
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<uint8_t>(first + i);
    }
    return bytes;
}

fake::Bytes Concat(fake::Bytes head, const fake::Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

std::vector<Case> Cases() {
    const fake::Bytes t0Atr = fake::Hex("3B 02 14 50");
    const fake::Bytes t1Atr = fake::Hex("3B 80 80 01 01");
    const fake::Bytes ok = fake::Hex("90 00");
    const fake::Bytes extendedData = Filled(300, 0x10);
    const fake::Bytes record = Filled(7, 0x41);
    return {
        {"short T=0 (SELECT, 9000)",
         SCARD_PROTOCOL_T0,
         t0Atr,
         fake::Hex("00 A4 00 0C"),
         fake::Hex("3F 00"),
         0,
         0,
         {{fake::Hex("00 A4 00 0C 02 3F 00"), ok}}},
        {"short T=1 (32 bytes back)",
         SCARD_PROTOCOL_T1,
         t1Atr,
         fake::Hex("00 A4 04 00"),
         fake::Hex("3F 00"),
         32,
         0,
         {{fake::Hex("00 A4 04 00 02 3F 00 20"), Concat(Filled(32, 0x20), ok)}}},
        {"extended T=1 (300 in, 1024 back)",
         SCARD_PROTOCOL_T1,
         t1Atr,
         fake::Hex("80 CA 00 00"),
         extendedData,
         1024,
         1,
         {{Concat(Concat(fake::Hex("80 CA 00 00 00 01 2C"), extendedData), fake::Hex("04 00")),
           Concat(Filled(1024, 0x30), ok)}}},
        {"T=0 with GET RESPONSE (61 07)",
         SCARD_PROTOCOL_T0,
         t0Atr,
         fake::Hex("00 B2 07 00"),
         {},
         0,
         0,
         {{fake::Hex("00 B2 07 00 00"), fake::Hex("61 07")},
          {fake::Hex("00 C0 00 00 07"), Concat(record, ok)}}},
    };
}

struct Result {
    double totalNs = 0;
    double fakeNs = 0;
    double transmits = 0;
    double allocations = 0;
    bool ok = true;
};

// One session of `count` exchanges; adds its figures to `result`.
void RunBatch(const Case& c, size_t count, Result& result) {
    fake::Reset();
    fake::Card card;
    card.atr = c.atr;
    card.protocol = c.protocol;
    for (size_t i = 0; i < count; ++i) {
        card.exchanges.insert(card.exchanges.end(), c.exchanges.begin(), c.exchanges.end());
    }
    fake::AddReader(kReader, card);
    CIOSession* session = nullptr;
    uint8_t atr[32];
    uint32_t atrLength = sizeof atr;
    if (CIOOpenExA(kReader, atr, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_SHARE_SHARED,
                   &atrLength, &session, 0) != 0) {
        result.ok = false;
        return;
    }
    const uint8_t* data = c.data.empty() ? nullptr : c.data.data();
    const auto lc = static_cast<uint16_t>(c.data.size());
    const uint64_t fakeBefore = g_fakeNs;
    const uint64_t transmitsBefore = g_transmits;
    const uint64_t allocationsBefore = g_allocations;
    bool ok = true;
    const uint64_t start = Now();
    g_counting = true;
    for (size_t i = 0; i < count; ++i) {
        ok = CIOCmd(session, c.header.data(), lc, data, c.le, c.extended) == 0 &&
             CIOGetStatusWord(session) == kSuccess && ok;
    }
    g_counting = false;
    result.totalNs += static_cast<double>(Now() - start);
    result.fakeNs += static_cast<double>(g_fakeNs - fakeBefore);
    result.transmits += static_cast<double>(g_transmits - transmitsBefore);
    result.allocations += static_cast<double>(g_allocations - allocationsBefore);
    CIOClose(session);
    const std::string faults = fake::Verify();
    if (!ok || !faults.empty()) {
        std::fprintf(stderr, "cardio_microbench: %s: %s\n", c.name,
                     faults.empty() ? "an exchange failed" : faults.c_str());
        result.ok = false;
    }
}

// The time of one clock reading. Of the two that the wrapper takes around each transmission,
// one lies inside the fake's measured time and the other outside: that one is the fake's too.
double ClockReadingNs() {
    const uint64_t start = Now();
    for (size_t i = 0; i < kClockCalibrationRounds; ++i) {
        Now();
        Now();
    }
    return static_cast<double>(Now() - start) / (2 * kClockCalibrationRounds);
}

}  // namespace

int main(int argc, char** argv) {
    size_t exchanges = kDefaultExchanges;
    if (argc > 2 || (argc == 2 && (exchanges = std::strtoul(argv[1], nullptr, 10)) == 0)) {
        std::fprintf(stderr, "usage: cardio_microbench [EXCHANGES]\n");
        return 2;
    }
    CIOSetLogA(DiscardingSink, 3);
    const double clockReading = ClockReadingNs();
    std::printf("%-34s %-5s %10s %10s %10s %12s\n", "exchange", "dumps", "total ns", "library ns",
                "fake ns", "allocations");
    bool ok = true;
    for (const Case& c : Cases()) {
        for (const int32_t dumps : {0, 1}) {
            CIOAllowLogging(dumps);
            Result result;
            for (size_t done = 0; done < exchanges; done += kBatch) {
                RunBatch(c, std::min(kBatch, exchanges - done), result);
            }
            ok = ok && result.ok;
            const auto count = static_cast<double>(exchanges);
            const double fakeNs = result.fakeNs + result.transmits * clockReading;
            std::printf("%-34s %-5s %10.0f %10.0f %10.0f %12.2f\n", c.name, dumps ? "on" : "off",
                        result.totalNs / count, (result.totalNs - fakeNs) / count, fakeNs / count,
                        result.allocations / count);
        }
    }
    std::printf(
        "(per CIOCmd call; library = total - time inside the fake's SCardTransmit; "
        "allocations counted at malloc, the fake's own left out)\n");
    return ok ? 0 : 1;
}
