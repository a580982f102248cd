// nuvar-vcard: a virtual contact card for the vsmartcard vpcd reader driver, driven by a small
// text configuration, so that tests can run the real PC/SC stack (pcscd + vpcd) end to end.
//
// ATRs known to work with pcscd 1.9.9 and vpcd 3.3 (checked by the bench test):
//   T=0:  3B 02 14 50       (no interface bytes, two historical bytes; pcscd reports T=0)
//   T=1:  3B 80 80 01 01    (TD1 names T=0, TD2 names T=1, TCK 01; pcscd reports T=1 when
//                            T=0 or T=1 is requested)
//
// Usage: nuvar-vcard [--host 127.0.0.1] [--port 35963] [--check] CONFIG
//
// vpcd protocol: every message is a 2-byte big-endian length and a payload. A 1-byte payload
// from vpcd is control (00 power off, 01 power on, 02 reset, 04 get ATR); only 04 is answered
// (with the ATR). A longer payload is a command APDU, answered with the response APDU.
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

struct Config {
    Bytes atr;
    std::vector<Rule> rules;
    Bytes defaultResponse{0x6D, 0x00};
    unsigned delayMs = 0;
    unsigned long closeAfter = 0;  // 0: never
    std::string logPath;
};

// The answer of a card that gets no GET RESPONSE data to give.
const Bytes kNothingPending{0x6F, 0x00};

// The card never speaks more than a short APDU, and pcscd carries at most 33 ATR bytes.
constexpr std::size_t kMaxAtr = 33;
constexpr std::size_t kMaxShortData = 256;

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

struct ParseError {
    int line;
    std::string message;
};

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
            const auto equals = rest.find('=');
            if (equals == std::string::npos) {
                return fail("answer needs COMMAND = RESPONSE");
            }
            Rule rule;
            std::string response = Trim(rest.substr(equals + 1));
            const auto lastBlank = response.find_last_of(" \t");
            const std::string lastWord = LowerCase(
                lastBlank == std::string::npos ? response : response.substr(lastBlank + 1));
            if (lastWord == "via61" || lastWord == "via6c") {
                rule.mode = lastWord == "via61" ? Mode::via61 : Mode::via6C;
                response = lastBlank == std::string::npos ? "" : response.substr(0, lastBlank);
            }
            auto command = support::ParseHex(rest.substr(0, equals));
            auto answer = support::ParseHex(response);
            if (!command || !answer) {
                return fail("bad hex in answer");
            }
            if (command->size() < 4) {
                return fail("answer COMMAND needs at least CLA INS P1 P2");
            }
            if (answer->size() < 2) {
                return fail("answer RESPONSE needs at least SW1 SW2");
            }
            const std::size_t dataLength = answer->size() - 2;
            if (rule.mode == Mode::via61 && (dataLength == 0 || dataLength > kMaxShortData)) {
                return fail("via61 needs 1 to 256 data bytes before the SW");
            }
            if (rule.mode == Mode::via6C && dataLength > kMaxShortData) {
                return fail("via6C needs at most 256 data bytes before the SW");
            }
            rule.command = *command;
            rule.response = *answer;
            config.rules.push_back(rule);
        } else if (directive == "default") {
            auto answer = support::ParseHex(rest);
            if (!answer || answer->size() < 2) {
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
        } else {
            return fail("unknown directive '" + directive + "'");
        }
    }
    if (!haveAtr) {
        return ParseError{lineNo, "no atr line"};
    }
    return std::nullopt;
}

class Card {
  public:
    explicit Card(const Config& config) : config_(config) {}

    void Reset() {
        pending_.clear();
        pendingSw_.clear();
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
        for (const Rule& rule : config_.rules) {
            if (Matches(rule, command)) {
                return Apply(rule, command);
            }
        }
        if (IsGetResponse(command)) {
            return kNothingPending;
        }
        return config_.defaultResponse;
    }

  private:
    static bool IsGetResponse(const Bytes& command) {
        return command.size() == 5 && command[0] == 0x00 && command[1] == 0xC0 &&
               command[2] == 0x00 && command[3] == 0x00;
    }

    static std::uint8_t LengthByte(std::size_t length) {
        return static_cast<std::uint8_t>(length & 0xFF);  // 256 travels as 00
    }

    static bool Matches(const Rule& rule, const Bytes& command) {
        if (rule.mode == Mode::via6C) {
            return command.size() >= 4 &&
                   std::equal(rule.command.begin(), rule.command.begin() + 4, command.begin());
        }
        return command == rule.command;
    }

    Bytes Apply(const Rule& rule, const Bytes& command) {
        const std::size_t dataLength = rule.response.size() - 2;
        switch (rule.mode) {
            case Mode::plain:
                return rule.response;
            case Mode::via61:
                pending_.assign(rule.response.begin(), rule.response.end() - 2);
                pendingSw_.assign(rule.response.end() - 2, rule.response.end());
                return {0x61, LengthByte(dataLength)};
            case Mode::via6C: {
                // A command without P3 expects no data.
                const bool lengthRight =
                    command.size() > 4 ? command[4] == LengthByte(dataLength) : dataLength == 0;
                if (!lengthRight) {
                    return {0x6C, LengthByte(dataLength)};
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
            return {0x6C, left};
        }
        Bytes answer(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(wanted));
        if (wanted < pending.size()) {
            pending_.assign(pending.begin() + static_cast<std::ptrdiff_t>(wanted), pending.end());
            pendingSw_ = std::move(sw);
            answer.push_back(0x61);
            answer.push_back(LengthByte(pending_.size()));
        } else {
            answer.insert(answer.end(), sw.begin(), sw.end());
        }
        return answer;
    }

    const Config& config_;
    Bytes pending_;
    Bytes pendingSw_;
};

// --- vpcd connection -----------------------------------------------------------------------

void QuickAck(int fd) {
    // vpcd writes length and payload separately; without these each exchange waits for a
    // delayed ACK (~40 ms). QUICKACK is not sticky, so it is set again after every read.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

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
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        // vpcd opens its port only once pcscd has loaded the driver.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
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

void LogCommand(int logFd, const Bytes& command) {
    if (logFd < 0) {
        return;
    }
    std::string line;
    char hex[4];
    for (std::size_t i = 0; i < command.size(); ++i) {
        std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : " %02X", command[i]);
        line += hex;
    }
    line += '\n';
    // One write per line with O_APPEND: the line is on disk for the test at once, whole.
    if (write(logFd, line.data(), line.size()) < 0) {
        std::perror("nuvar-vcard: log");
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

    const int fd = ConnectWithRetry(host, port, connectTimeoutMs);
    if (fd < 0) {
        return 1;
    }

    Card card(config);
    unsigned long commands = 0;
    for (;;) {
        std::uint8_t header[2];
        if (!ReadAll(fd, header, sizeof header)) {
            break;
        }
        Bytes payload(static_cast<std::size_t>(header[0] << 8 | header[1]));
        if (!ReadAll(fd, payload.data(), payload.size())) {
            break;
        }
        if (payload.size() == 1) {
            switch (payload[0]) {
                case 0x00:  // power off
                case 0x01:  // power on
                case 0x02:  // reset
                    card.Reset();
                    break;
                case 0x04:
                    if (!SendMessage(fd, config.atr)) {
                        close(fd);
                        return 0;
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
        LogCommand(logFd, payload);
        if (config.closeAfter != 0 && commands >= config.closeAfter) {
            break;  // the card is pulled out in the middle of this command
        }
        if (config.delayMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(config.delayMs));
        }
        if (!SendMessage(fd, card.Answer(payload))) {
            break;
        }
    }
    close(fd);
    return 0;
}
