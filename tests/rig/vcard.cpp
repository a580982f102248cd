// nuvar-vcard: a virtual contact card for the vsmartcard vpcd reader driver, driven by a small
// text configuration, so that tests can run the real PC/SC stack (pcscd + vpcd) end to end.
//
// ATRs known to work with pcscd 1.9.9 and vpcd 3.3 (checked by the rig test):
//   T=0:  3B 02 14 50       (no interface bytes, two historical bytes; pcscd reports T=0)
//   T=1:  3B 80 80 01 01    (TD1 names T=0, TD2 names T=1, TCK 01; pcscd reports T=1 when
//                            T=0 or T=1 is requested)
//
// Usage: nuvar-vcard [--host 127.0.0.1] [--port 35963] [--connect-timeout MS] [--check] CONFIG
//
// vpcd protocol: every message is a 2-byte big-endian length and a payload. A 1-byte payload
// from vpcd is control (00 power off, 01 power on, 02 reset, 04 get ATR); only 04 is answered
// (with the ATR). A longer payload is a command APDU, answered with the response APDU.
//
// A card stays in its reader: when vpcd goes away (pcscd stopped), it connects again as soon as
// vpcd listens again (pcscd started), however long that takes. Only `close-after` pulls it.
//
// Cards one after another: `leave-after COMMAND` makes the card leave its reader (the connection
// closed, so that pcscd sees it removed) once it has been read: at the first power-off after it
// gave its final answer to COMMAND (a command that begins with these bytes, with the GET
// RESPONSE or re-issue that a 61xx or 6Cxx answer asks for). That power-off comes from
// SCardDisconnect with SCARD_UNPOWER_CARD, or from pcscd itself shortly after the last client
// left the card. `cycle N` then brings N such cards, card 1 to card N, the next one `pause MS`
// after the previous left; `serial COMMAND = OFFSET LENGTH` makes LENGTH bytes of that answer
// rule's response, from byte OFFSET, a big-endian number that card K answers plus K - 1. The
// log of such a card names the card on every line:
//   card K in        vpcd has taken it (again, after "lost")
//   card K: 00 A4 ..  a command it received
//   card K out       left after its read; the count of these lines is the count of cards served
//   card K lost      vpcd went away (pcscd stopped); the same card comes back
//   card K pulled    pulled by close-after (counted per card), unread; the next card follows
//                    after `pause`, but not before a second (so that pcscd sees the removal)
// Without leave-after the log holds the commands alone, one a line.
//
// Built-in answers beside the configured rules:
//   - GET RESPONSE (00 C0 00 00 P3) with data pending after a via61 rule: the next P3 bytes
//     (P3 = 0 means 256), then the rule's SW, or 61 LL when more is left; a P3 larger than what
//     is left answers 6C LL (what a T=0 card says about a wrong length) and keeps the data.
//   - GET RESPONSE with nothing pending and no rule for it: 6F 00.
//   - any other command that no rule matches: the `default` response, 6D 00 unless configured.
//   Power off, power on and reset drop pending GET RESPONSE data, as a real card's reset does.

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/bytes.hpp"

namespace {

using support::Bytes;

enum class Mode { plain, via61, via6C };

struct Rule {
    Bytes command;
    Bytes response;  // data, then SW1 SW2
    Mode mode = Mode::plain;
};

// Bytes of a rule's response that count up from card to card.
struct Serial {
    std::size_t rule;
    std::size_t offset;
    std::size_t length;
    int line;
};

struct Config {
    Bytes atr;
    std::vector<Rule> rules;
    Bytes defaultResponse{0x6D, 0x00};
    unsigned delayMs = 0;
    unsigned long closeAfter = 0;  // 0: never
    std::string logPath;
    Bytes leaveAfter;  // empty: the card never leaves
    unsigned long cycle = 1;
    int cycleLine = 0;
    unsigned pauseMs = 0;
    std::vector<Serial> serials;
};

// The answer of a card that gets no GET RESPONSE data to give.
const Bytes kNothingPending{0x6F, 0x00};

// The card never speaks more than a short APDU, and pcscd carries at most 33 ATR bytes.
constexpr std::size_t kMaxAtr = 33;
constexpr std::size_t kMaxShortData = 256;
constexpr std::size_t kHeaderLength = 4;  // CLA INS P1 P2
constexpr std::size_t kSwLength = 2;

// Status bytes that ask the reader for a follow-up: GET RESPONSE, or the command again with Le.
constexpr std::uint8_t kMoreData = 0x61;
constexpr std::uint8_t kWrongLength = 0x6C;

// vpcd's control messages.
constexpr std::uint8_t kPowerOff = 0x00;
constexpr std::uint8_t kPowerOn = 0x01;
constexpr std::uint8_t kReset = 0x02;
constexpr std::uint8_t kGetAtr = 0x04;

// How long the reader stays empty after a pulled card, at the least. vpcd drops a card pulled
// in the middle of a command by itself, and takes the next card it finds waiting at its next
// presence check; pcscd counts a removal only when its own poll, every 0.4 s, finds the reader
// empty. (A card that leaves at a power-off closes the connection itself: the next poll finds
// it gone, and no wait is needed.)
constexpr auto kEmptyAfterPull = std::chrono::seconds(1);

// How often a card tries vpcd's port while nothing listens there.
constexpr auto kConnectRetry = std::chrono::milliseconds(20);
constexpr int kForever = -1;

std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::optional<unsigned long> ParseNumber(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 9) {
        return std::nullopt;
    }
    return std::stoul(text);
}

std::string LowerCase(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// Adds `value` to the big-endian number in bytes [offset, offset + length); false when the sum
// does not fit there.
bool AddToField(Bytes& bytes, std::size_t offset, std::size_t length, unsigned long value) {
    unsigned long carry = value;
    for (std::size_t i = offset + length; i > offset && carry != 0; --i) {
        const unsigned long sum = bytes[i - 1] + (carry & 0xFF);
        bytes[i - 1] = static_cast<std::uint8_t>(sum & 0xFF);
        carry = (carry >> 8) + (sum >> 8);
    }
    return carry == 0;
}

struct ParseError {
    int line;
    std::string message;
};

std::optional<std::string> ParseAnswer(const std::string& rest, Config& config) {
    const auto equals = rest.find('=');
    if (equals == std::string::npos) {
        return "answer needs COMMAND = RESPONSE";
    }
    Rule rule;
    std::string response = Trim(rest.substr(equals + 1));
    const auto lastBlank = response.find_last_of(" \t");
    const std::string lastWord =
        LowerCase(lastBlank == std::string::npos ? response : response.substr(lastBlank + 1));
    if (lastWord == "via61" || lastWord == "via6c") {
        rule.mode = lastWord == "via61" ? Mode::via61 : Mode::via6C;
        response = lastBlank == std::string::npos ? "" : response.substr(0, lastBlank);
    }
    auto command = support::ParseHex(rest.substr(0, equals));
    auto answer = support::ParseHex(response);
    if (!command || !answer) {
        return "bad hex in answer";
    }
    if (command->size() < kHeaderLength) {
        return "answer COMMAND needs at least CLA INS P1 P2";
    }
    if (answer->size() < kSwLength) {
        return "answer RESPONSE needs at least SW1 SW2";
    }
    const std::size_t dataLength = answer->size() - kSwLength;
    if (rule.mode == Mode::via61 && (dataLength == 0 || dataLength > kMaxShortData)) {
        return "via61 needs 1 to 256 data bytes before the SW";
    }
    if (rule.mode == Mode::via6C && dataLength > kMaxShortData) {
        return "via6C needs at most 256 data bytes before the SW";
    }
    rule.command = *command;
    rule.response = *answer;
    config.rules.push_back(rule);
    return std::nullopt;
}

// serial COMMAND = OFFSET LENGTH, for an answer rule above it.
std::optional<std::string> ParseSerial(const std::string& rest, int line, Config& config) {
    const auto equals = rest.find('=');
    if (equals == std::string::npos) {
        return "serial needs COMMAND = OFFSET LENGTH";
    }
    auto command = support::ParseHex(rest.substr(0, equals));
    const std::string range = Trim(rest.substr(equals + 1));
    const auto blank = std::min(range.find_first_of(" \t"), range.size());
    auto offset = ParseNumber(range.substr(0, blank));
    auto length = ParseNumber(Trim(range.substr(blank)));
    if (!command || !offset || !length || *length == 0) {
        return "serial needs COMMAND = OFFSET LENGTH (hex, then two numbers, LENGTH at least 1)";
    }
    const auto rule = std::find_if(config.rules.begin(), config.rules.end(),
                                   [&](const Rule& r) { return r.command == *command; });
    if (rule == config.rules.end()) {
        return "serial needs an answer rule for this COMMAND above it";
    }
    if (*offset + *length > rule->response.size() - kSwLength) {
        return "serial bytes lie beyond the answer's data";
    }
    config.serials.push_back(
        {static_cast<std::size_t>(rule - config.rules.begin()), *offset, *length, line});
    return std::nullopt;
}

// Checks what only the whole file can tell.
std::optional<ParseError> CheckCycle(const Config& config) {
    if (config.cycleLine != 0 && config.leaveAfter.empty()) {
        return ParseError{config.cycleLine,
                          "cycle needs leave-after, the command that ends a card's read"};
    }
    for (const Serial& serial : config.serials) {
        Bytes last = config.rules[serial.rule].response;
        if (!AddToField(last, serial.offset, serial.length, config.cycle - 1)) {
            return ParseError{serial.line, "serial bytes cannot count " +
                                               std::to_string(config.cycle) + " cards"};
        }
    }
    return std::nullopt;
}

// Returns the error of the first bad line, if any.
std::optional<ParseError> ParseConfig(std::istream& in, Config& config) {
    std::string raw;
    int lineNo = 0;
    bool haveAtr = false;
    while (std::getline(in, raw)) {
        ++lineNo;
        const auto hash = raw.find('#');
        const std::string line = Trim(hash == std::string::npos ? raw : raw.substr(0, hash));
        if (line.empty()) {
            continue;
        }
        const auto split = line.find_first_of(" \t");
        const std::string directive = line.substr(0, split);
        const std::string rest = split == std::string::npos ? "" : Trim(line.substr(split));
        auto fail = [&](const std::string& message) { return ParseError{lineNo, message}; };

        if (directive == "atr") {
            auto atr = support::ParseHex(rest);
            if (!atr || atr->empty() || atr->size() > kMaxAtr) {
                return fail("atr needs 1 to 33 bytes of hex");
            }
            config.atr = *atr;
            haveAtr = true;
        } else if (directive == "answer") {
            if (auto error = ParseAnswer(rest, config)) {
                return fail(*error);
            }
        } else if (directive == "default") {
            auto answer = support::ParseHex(rest);
            if (!answer || answer->size() < kSwLength) {
                return fail("default needs a RESPONSE of at least SW1 SW2");
            }
            config.defaultResponse = *answer;
        } else if (directive == "delay") {
            auto ms = ParseNumber(rest);
            if (!ms) {
                return fail("delay needs a number of milliseconds");
            }
            config.delayMs = static_cast<unsigned>(*ms);
        } else if (directive == "close-after") {
            auto n = ParseNumber(rest);
            if (!n || *n == 0) {
                return fail("close-after needs a command count of at least 1");
            }
            config.closeAfter = *n;
        } else if (directive == "log") {
            if (rest.empty()) {
                return fail("log needs a file name");
            }
            config.logPath = rest;
        } else if (directive == "leave-after") {
            auto command = support::ParseHex(rest);
            if (!command || command->size() < kHeaderLength) {
                return fail("leave-after needs a COMMAND of at least CLA INS P1 P2");
            }
            config.leaveAfter = *command;
        } else if (directive == "cycle") {
            auto n = ParseNumber(rest);
            if (!n || *n == 0) {
                return fail("cycle needs a card count of at least 1");
            }
            config.cycle = *n;
            config.cycleLine = lineNo;
        } else if (directive == "pause") {
            auto ms = ParseNumber(rest);
            if (!ms) {
                return fail("pause needs a number of milliseconds");
            }
            config.pauseMs = static_cast<unsigned>(*ms);
        } else if (directive == "serial") {
            if (auto error = ParseSerial(rest, lineNo, config)) {
                return fail(*error);
            }
        } else {
            return fail("unknown directive '" + directive + "'");
        }
    }
    if (!haveAtr) {
        return ParseError{lineNo, "no atr line"};
    }
    return CheckCycle(config);
}

// One card: the configured answers, its own serial numbers, and whether it has been read.
class Card {
  public:
    // Card `number` of the cycle, counted from 1.
    Card(const Config& config, unsigned long number)
        : config_(config), rules_(config.rules), number_(number) {
        for (const Serial& serial : config.serials) {
            AddToField(rules_[serial.rule].response, serial.offset, serial.length, number - 1);
        }
    }

    unsigned long Number() const { return number_; }
    bool HasBeenRead() const { return read_; }

    // Power off, power on and reset: what the card was computing is gone; a read stays done.
    void Reset() {
        pending_.clear();
        pendingSw_.clear();
        closing_ = false;
    }

    Bytes Respond(const Bytes& command) {
        if (IsLeaveCommand(command)) {
            closing_ = true;
        } else if (!IsGetResponse(command)) {
            closing_ = false;
        }
        Bytes answer = Answer(command);
        if (closing_ && !AsksForFollowUp(answer)) {
            read_ = true;
            closing_ = false;
        }
        return answer;
    }

  private:
    static bool IsGetResponse(const Bytes& command) {
        return command.size() == 5 && command[0] == 0x00 && command[1] == 0xC0 &&
               command[2] == 0x00 && command[3] == 0x00;
    }

    static bool AsksForFollowUp(const Bytes& answer) {
        const std::uint8_t sw1 = answer[answer.size() - kSwLength];
        return sw1 == kMoreData || sw1 == kWrongLength;
    }

    bool IsLeaveCommand(const Bytes& command) const {
        const Bytes& leave = config_.leaveAfter;
        return !leave.empty() && command.size() >= leave.size() &&
               std::equal(leave.begin(), leave.end(), command.begin());
    }

    static std::uint8_t LengthByte(std::size_t length) {
        return static_cast<std::uint8_t>(length & 0xFF);  // 256 travels as 00
    }

    static bool Matches(const Rule& rule, const Bytes& command) {
        if (rule.mode == Mode::via6C) {
            return command.size() >= kHeaderLength &&
                   std::equal(rule.command.begin(), rule.command.begin() + kHeaderLength,
                              command.begin());
        }
        return command == rule.command;
    }

    Bytes Answer(const Bytes& command) {
        if (!pending_.empty()) {
            Bytes pending;
            pending.swap(pending_);
            Bytes sw;
            sw.swap(pendingSw_);
            if (IsGetResponse(command)) {
                return ServePending(command[4], std::move(pending), std::move(sw));
            }
        }
        for (const Rule& rule : rules_) {
            if (Matches(rule, command)) {
                return Apply(rule, command);
            }
        }
        if (IsGetResponse(command)) {
            return kNothingPending;
        }
        return config_.defaultResponse;
    }

    Bytes Apply(const Rule& rule, const Bytes& command) {
        const std::size_t dataLength = rule.response.size() - kSwLength;
        switch (rule.mode) {
            case Mode::plain:
                return rule.response;
            case Mode::via61:
                pending_.assign(rule.response.begin(), rule.response.end() - kSwLength);
                pendingSw_.assign(rule.response.end() - kSwLength, rule.response.end());
                return {kMoreData, LengthByte(dataLength)};
            case Mode::via6C: {
                // A command without P3 expects no data.
                const bool lengthRight = command.size() > kHeaderLength
                                             ? command[kHeaderLength] == LengthByte(dataLength)
                                             : dataLength == 0;
                if (!lengthRight) {
                    return {kWrongLength, LengthByte(dataLength)};
                }
                return rule.response;
            }
        }
        return config_.defaultResponse;
    }

    Bytes ServePending(std::uint8_t p3, Bytes pending, Bytes sw) {
        const std::size_t wanted = p3 == 0 ? 256 : p3;
        if (wanted > pending.size()) {
            const std::uint8_t left = LengthByte(pending.size());
            pending_ = std::move(pending);
            pendingSw_ = std::move(sw);
            return {kWrongLength, left};
        }
        Bytes answer(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(wanted));
        if (wanted < pending.size()) {
            pending_.assign(pending.begin() + static_cast<std::ptrdiff_t>(wanted), pending.end());
            pendingSw_ = std::move(sw);
            answer.push_back(kMoreData);
            answer.push_back(LengthByte(pending_.size()));
        } else {
            answer.insert(answer.end(), sw.begin(), sw.end());
        }
        return answer;
    }

    const Config& config_;
    std::vector<Rule> rules_;
    unsigned long number_;
    Bytes pending_;
    Bytes pendingSw_;
    bool closing_ = false;  // the leave-after command, or its follow-up, is being answered
    bool read_ = false;
};

// --- the log -------------------------------------------------------------------------------

class Log {
  public:
    // numbered: every line names its card (cards that leave).
    Log(int fd, bool numbered) : fd_(fd), numbered_(numbered) {}

    void Command(const Card& card, const Bytes& command) {
        std::string line = numbered_ ? "card " + std::to_string(card.Number()) + ": " : "";
        char hex[4];
        for (std::size_t i = 0; i < command.size(); ++i) {
            std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : " %02X", command[i]);
            line += hex;
        }
        Write(line);
    }

    void Event(const Card& card, const char* what) {
        if (numbered_) {
            Write("card " + std::to_string(card.Number()) + " " + what);
        }
    }

  private:
    void Write(std::string line) {
        if (fd_ < 0) {
            return;
        }
        line += '\n';
        // One write per line with O_APPEND: the line is on disk for the test at once, whole.
        if (write(fd_, line.data(), line.size()) < 0) {
            std::perror("nuvar-vcard: log");
        }
    }

    int fd_;
    bool numbered_;
};

// --- vpcd connection -----------------------------------------------------------------------

void QuickAck(int fd) {
    // vpcd writes length and payload separately; without these each exchange waits for a
    // delayed ACK (~40 ms). QUICKACK is not sticky, so it is set again after every read.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// Connects to vpcd, trying again while nothing listens; timeoutMs kForever: until it listens.
int ConnectWithRetry(const std::string& host, const std::string& port, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        std::fprintf(stderr, "nuvar-vcard: %s:%s: %s\n", host.c_str(), port.c_str(),
                     gai_strerror(rc));
        return -1;
    }
    int lastErrno = 0;
    for (;;) {
        for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
            const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
            if (fd < 0) {
                lastErrno = errno;
                continue;
            }
            if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
                freeaddrinfo(found);
                int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                QuickAck(fd);
                return fd;
            }
            lastErrno = errno;
            close(fd);
        }
        if (timeoutMs != kForever && std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        // vpcd opens its port only once pcscd has loaded the driver.
        std::this_thread::sleep_for(kConnectRetry);
    }
    freeaddrinfo(found);
    std::fprintf(stderr, "nuvar-vcard: cannot connect to %s:%s: %s\n", host.c_str(), port.c_str(),
                 std::strerror(lastErrno));
    return -1;
}

// false on end of stream or error: vpcd went away.
bool ReadAll(int fd, std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t got = read(fd, data, size);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        QuickAck(fd);
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool SendMessage(int fd, const Bytes& payload) {
    Bytes message;
    message.reserve(payload.size() + 2);
    message.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    message.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
    message.insert(message.end(), payload.begin(), payload.end());
    std::size_t sent = 0;
    while (sent < message.size()) {
        const ssize_t n = send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// How a card's time in the reader ended.
enum class Exit { left, pulled, lost };

// Serves one card over one vpcd connection until it leaves, is pulled, or vpcd goes away.
// The card is in once vpcd speaks to it: a connection that a stopping pcscd still took is not.
// `commands` counts the card's commands for close-after, across its connections.
Exit Serve(int fd, const Config& config, Card& card, Log& log, unsigned long& commands, bool& in) {
    in = false;
    for (;;) {
        std::uint8_t header[2];
        if (!ReadAll(fd, header, sizeof header)) {
            return Exit::lost;
        }
        if (!in) {
            in = true;
            log.Event(card, "in");
        }
        Bytes payload(static_cast<std::size_t>(header[0] << 8 | header[1]));
        if (!ReadAll(fd, payload.data(), payload.size())) {
            return Exit::lost;
        }
        if (payload.size() == 1) {
            switch (payload[0]) {
                case kPowerOff:
                    card.Reset();
                    if (card.HasBeenRead()) {
                        return Exit::left;
                    }
                    break;
                case kPowerOn:
                case kReset:
                    card.Reset();
                    break;
                case kGetAtr:
                    if (!SendMessage(fd, config.atr)) {
                        return Exit::lost;
                    }
                    break;
                default:
                    break;
            }
            continue;
        }
        if (payload.empty()) {
            continue;
        }
        ++commands;
        log.Command(card, payload);
        if (config.closeAfter != 0 && commands >= config.closeAfter) {
            return Exit::pulled;  // in the middle of this command
        }
        if (config.delayMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(config.delayMs));
        }
        if (!SendMessage(fd, card.Respond(payload))) {
            return Exit::lost;
        }
    }
}

extern "C" void OnTerminate(int) {
    _exit(0);
}

int Usage() {
    std::fprintf(stderr,
                 "usage: nuvar-vcard [--host HOST] [--port PORT] [--connect-timeout MS] "
                 "[--check] CONFIG\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    std::string port = "35963";
    int connectTimeoutMs = 10000;
    bool checkOnly = false;
    std::string configPath;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--host" || arg == "--port" || arg == "--connect-timeout") && i + 1 < argc) {
            const std::string value = argv[++i];
            if (arg == "--host") {
                host = value;
            } else if (arg == "--port") {
                port = value;
            } else {
                auto ms = ParseNumber(value);
                if (!ms) {
                    return Usage();
                }
                connectTimeoutMs = static_cast<int>(*ms);
            }
        } else if (arg == "--check") {
            checkOnly = true;
        } else if (!arg.empty() && arg[0] != '-' && configPath.empty()) {
            configPath = arg;
        } else {
            return Usage();
        }
    }
    if (configPath.empty()) {
        return Usage();
    }

    std::ifstream file(configPath);
    if (!file) {
        std::fprintf(stderr, "nuvar-vcard: cannot read %s\n", configPath.c_str());
        return 2;
    }
    Config config;
    if (auto error = ParseConfig(file, config)) {
        std::fprintf(stderr, "nuvar-vcard: %s:%d: %s\n", configPath.c_str(), error->line,
                     error->message.c_str());
        return 2;
    }
    if (checkOnly) {
        return 0;
    }

    struct sigaction action {};
    action.sa_handler = OnTerminate;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    int logFd = -1;
    if (!config.logPath.empty()) {
        logFd = open(config.logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (logFd < 0) {
            std::fprintf(stderr, "nuvar-vcard: %s: %s\n", config.logPath.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }

    const bool leaves = !config.leaveAfter.empty();
    Log log(logFd, leaves);
    // Only the first connection is bounded: later ones wait for a pcscd that was stopped.
    int timeoutMs = connectTimeoutMs;
    for (unsigned long number = 1; number <= config.cycle; ++number) {
        if (number > 1 && config.pauseMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(config.pauseMs));
        }
        Card card(config, number);
        unsigned long commands = 0;
        Exit exit = Exit::lost;
        while (exit == Exit::lost) {
            const int fd = ConnectWithRetry(host, port, timeoutMs);
            if (fd < 0) {
                return 1;
            }
            timeoutMs = kForever;
            card.Reset();
            bool in = false;
            exit = Serve(fd, config, card, log, commands, in);
            close(fd);
            if (in) {
                log.Event(card, exit == Exit::left   ? "out"
                                : exit == Exit::lost ? "lost"
                                                     : "pulled");
            }
        }
        if (exit == Exit::pulled) {
            if (!leaves) {
                return 0;  // a pulled card does not come back
            }
            if (number < config.cycle) {
                std::this_thread::sleep_for(kEmptyAfterPull);
            }
        }
    }
    return 0;
}
