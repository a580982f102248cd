#include "tests/e2e/e2e_support.hpp"

#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

namespace e2e {

std::string ReadFile(const fs::path& path) {
    return support::ReadFile(path).value_or("");
}

void WriteFile(const fs::path& path, const std::string& text) {
    support::WriteFile(path, text);
}

std::string WithoutColours(const std::string& text) {
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            size_t end = i + 2;
            while (end < text.size() &&
                   (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == ';')) {
                ++end;
            }
            if (end < text.size() && text[end] == 'm') {
                i = end;
                continue;
            }
        }
        plain += text[i];
    }
    return plain;
}

// The lines of a card's log file, one received command each.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

Card T1Card() {
    Card card;
    card.atr = "3B 80 80 01 01";
    card.t1 = true;
    card.otp = "11 22 33 44 55 66 77 88 90 00";
    card.record08 = "02 03 41 42 43 90 00";
    card.record07 = "01 05 12 34 56 78 9A 90 00";
    return card;
}

Card With(Card card, std::string Card::*field, const std::string& value) {
    card.*field = value;
    return card;
}

Card ClosingAfter(int commands) {
    Card card;
    card.closeAfter = commands;
    return card;
}

Card Cycling(int cards, int pauseMs) {
    Card card;
    card.cycle = cards;
    card.pauseMs = pauseMs;
    return card;
}

Card PutInAgain(int times, int pauseMs) {
    Card card = Cycling(times, pauseMs);
    card.sameCard = true;
    return card;
}

RunSpec Spec(std::vector<std::optional<Card>> cards, std::vector<std::string> args,
             std::optional<std::string> ini, std::vector<std::string> rig) {
    RunSpec spec;
    spec.cards = std::move(cards);
    spec.args = std::move(args);
    spec.readersIni = std::move(ini);
    spec.rigOptions = std::move(rig);
    return spec;
}

std::vector<std::string> HoldingTheCard(int ms) {
    return {"bash",
            "-c",
            "client=$1 reader=$2 ms=$3; shift 3\n"
            "coproc hold { \"$client\" hold \"$reader\" \"$ms\"; }\n"
            "read -r line <&\"${hold[0]}\"\n"
            "env --default-signal=INT \"$@\" 0<&0\n"
            "code=$?; wait; exit $code",
            "-",
            NUVAR_RIG_CLIENT,
            kReader0,
            std::to_string(ms)};
}

constexpr const char* kSanitizerExitCode = "86";

std::vector<std::pair<std::string, std::string>> SanitizerOptions() {
    const std::string exitCode = std::string("exitcode=") + kSanitizerExitCode;
    return {
        {"ASAN_OPTIONS", "detect_leaks=1:" + exitCode},
        {"LSAN_OPTIONS",
         std::string("suppressions=") + NUVAR_LEAK_SUPPRESSIONS + ":print_suppressions=0"},
        {"UBSAN_OPTIONS", "print_stacktrace=1:" + exitCode},
    };
}

// The first sanitizer report in a run's standard error, or nothing.
std::string SanitizerReport(const std::string& stderrText) {
    for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
        const size_t at = stderrText.find(mark);
        if (at != std::string::npos) {
            return stderrText.substr(at);
        }
    }
    return "";
}

std::vector<std::string> AfterLogLine(const fs::path& log, const std::string& trigger,
                                      const std::string& act) {
    return {"bash",
            "-c",
            "log=$1 trigger=$2 act=$3; shift 3\n"
            "env --default-signal=INT \"$@\" 0<&0 & program=$!\n"
            "until grep -qx \"$trigger\" \"$log\" 2>/dev/null; do sleep 0.05; done\n"
            "eval \"$act\"\n"
            "wait \"$program\"",
            "-",
            log.string(),
            trigger,
            act};
}

pid_t FindProgram(pid_t session) {
    const fs::path program = fs::canonical(NUVAR_PROGRAM);
    std::map<pid_t, pid_t> parents;  // the program's processes in the session, and their parents
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code error;
        if (fs::read_symlink(entry.path() / "exe", error) != program) {
            continue;
        }
        const std::string stat = ReadFile(entry.path() / "stat");
        const size_t nameEnd = stat.rfind(')');
        if (nameEnd == std::string::npos || nameEnd + 2 > stat.size()) {
            continue;
        }
        std::istringstream fields(stat.substr(nameEnd + 2));
        std::string state;
        pid_t ppid = 0;
        pid_t pgrp = 0;
        pid_t sid = 0;
        fields >> state >> ppid >> pgrp >> sid;
        if (sid == session) {
            parents[static_cast<pid_t>(std::stol(name))] = ppid;
        }
    }
    // A watch's reads in processes of their own are the program's children; the watch is not.
    for (const auto& [pid, parent] : parents) {
        if (parents.count(parent) == 0) {
            return pid;
        }
    }
    return -1;
}

// The fields of /proc/PID/stat after the command's name: state, parent, ...
std::vector<std::string> StatFields(const fs::path& process) {
    const std::string stat = ReadFile(process / "stat");
    const size_t nameEnd = stat.rfind(')');
    std::vector<std::string> fields;
    if (nameEnd == std::string::npos || nameEnd + 2 > stat.size()) {
        return fields;
    }
    std::istringstream in(stat.substr(nameEnd + 2));
    for (std::string field; in >> field;) {
        fields.push_back(field);
    }
    return fields;
}

std::vector<pid_t> ChildrenOf(pid_t pid) {
    std::vector<pid_t> children;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::vector<std::string> fields = StatFields(it->path());
        if (fields.size() > 1 && fields[1] == std::to_string(pid)) {
            children.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return children;
}

std::vector<int> DescriptorsOf(pid_t pid) {
    std::vector<int> descriptors;
    std::error_code error;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error)) {
        descriptors.push_back(std::stoi(it->path().filename()));
    }
    std::sort(descriptors.begin(), descriptors.end());
    return descriptors;
}

bool ReadingStdin(pid_t pid) {
    // Any of its threads: a read runs on one of its own.
    std::error_code error;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
         !error && it != end; it.increment(error)) {
        std::istringstream syscall(ReadFile(it->path() / "syscall"));
        long number = -1;
        std::string fd;
        syscall >> number >> fd;
        if (number == SYS_read && fd == "0x0") {
            return true;
        }
    }
    return false;
}

int RigProbe() {
    static const int status = [] {
        const int result = std::system((std::string("'") + NUVAR_RUNNER + "' --probe").c_str());
        return WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    }();
    return status;
}

std::string UnknownReader(const std::string& name) {
    return "nuvar-read-num: cannot open reader \"" + name +
           "\": SCARD_E_UNKNOWN_READER (0x80100009) Unknown reader specified\n";
}

std::string CycledResult(unsigned long long card, const std::string& text) {
    char line[128];
    std::snprintf(line, sizeof line, "\nSerial Number: %010llX\nNUVAR: %s.%014llX\n",
                  0x123456789AULL + card - 1, text.c_str(), 0x11223344556677ULL + card - 1);
    return line;
}

std::string CycledResults(unsigned long long first, unsigned long long last) {
    std::string text;
    for (unsigned long long card = first; card <= last; ++card) {
        text += CycledResult(card);
    }
    return text;
}

size_t CardsServed(const std::vector<std::string>& log) {
    return static_cast<size_t>(std::count_if(log.begin(), log.end(), [](const std::string& line) {
        return line.size() > 4 && line.compare(line.size() - 4, 4, " out") == 0;
    }));
}

// How often each card of a cycle was sent SELECT MF: once each is one read each.
std::vector<size_t> ReadsPerCard(const std::vector<std::string>& log, size_t cards) {
    std::vector<size_t> reads(cards, 0);
    for (const std::string& line : log) {
        unsigned long card = 0;
        if (std::sscanf(line.c_str(), "card %lu: 00 A4 00 0C 02 3F 00", &card) == 1 &&
            line.find(": 00 A4 00 0C 02 3F 00") != std::string::npos && card >= 1 &&
            card <= cards) {
            ++reads[card - 1];
        }
    }
    return reads;
}

}  // namespace e2e
