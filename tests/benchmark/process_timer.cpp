// nuvar-process-timer: times whole processes for tools/benchmark, paired and interleaved, and
// prints the table of wall time, CPU time and peak resident memory.
//
// Usage: nuvar-process-timer [--seed N] RUNS OUTPUT_DIR COMMANDS_FILE [PER [SETTLE_MS]]
//   COMMANDS_FILE holds one command a line: its name, then the program and its arguments,
//   separated by tabs. The first command is the one under test (A), the others are the ones it
//   is compared with (B...). Each command runs once as warm-up, its standard output kept in
//   OUTPUT_DIR/NAME.out; then RUNS rounds follow, each running every command once in an order
//   of its own, drawn from the seed N (by default one of the system's random numbers; the
//   table names it, so that the same order can be run again), their output discarded. A fixed
//   order would give the first command of every round whatever the one before it leaves behind
//   (a cache warmed, pcscd busy): two identical commands came out 0.94 apart in a fixed order.
//   Every command runs in a session of its own, without a controlling terminal and with /dev/null
//   as standard input, so none of them draws on a terminal that the benchmark may have been started
//   from. With PER, every process does PER cards (a watch): the times are shown per card. SETTLE_MS
//   is slept before every run, outside its timing, so that the stack settles after the one before
//   (a virtual card that left as the last run ended still shows as present for a moment).
// Exit: 0 when every run ended with exit code 0, 1 when one did not (the table is printed
// anyway), 2 on usage errors.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double kNanosecondsPerMillisecond = 1e6;
constexpr double kMicrosecondsPerMillisecond = 1e3;
constexpr int kExecFailed = 127;

struct Command {
    std::string name;
    std::vector<std::string> arguments;
    std::vector<double> wallMs;
    std::vector<double> cpuMs;
    long peakRssKiB = 0;
    int failures = 0;
};

struct Sample {
    double wallMs = 0;
    double cpuMs = 0;
    long maxRssKiB = 0;
    bool succeeded = false;
};

double Milliseconds(const timespec& from, const timespec& to) {
    return static_cast<double>(to.tv_sec - from.tv_sec) * 1e3 +
           static_cast<double>(to.tv_nsec - from.tv_nsec) / kNanosecondsPerMillisecond;
}

double Milliseconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) * 1e3 +
           static_cast<double>(time.tv_usec) / kMicrosecondsPerMillisecond;
}

[[noreturn]] void ExecChild(const Command& command, const std::string& output) {
    setsid();
    const int input = open("/dev/null", O_RDONLY);
    const int out = output.empty() ? open("/dev/null", O_WRONLY)
                                   : open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (input < 0 || out < 0 || dup2(input, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0) {
        _exit(kExecFailed);
    }
    std::vector<char*> argv;
    for (const auto& argument : command.arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    std::perror(argv[0]);
    _exit(kExecFailed);
}

Sample Run(const Command& command, const std::string& output) {
    Sample sample;
    timespec start{};
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t child = fork();
    if (child == 0) {
        ExecChild(command, output);
    }
    if (child < 0) {
        std::perror("fork");
        return sample;
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child) {
        std::perror("wait4");
        return sample;
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    sample.wallMs = Milliseconds(start, end);
    sample.cpuMs = Milliseconds(usage.ru_utime) + Milliseconds(usage.ru_stime);
    sample.maxRssKiB = usage.ru_maxrss;
    sample.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return sample;
}

double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Median of the per-round ratios first / other.
double MedianRatio(const std::vector<double>& first, const std::vector<double>& other) {
    std::vector<double> ratios;
    for (size_t i = 0; i < first.size() && i < other.size(); ++i) {
        if (other[i] > 0) {
            ratios.push_back(first[i] / other[i]);
        }
    }
    return Median(ratios);
}

bool ReadCommands(const char* path, std::vector<Command>& commands) {
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        if (line.empty()) {
            continue;
        }
        Command command;
        size_t start = 0;
        for (;;) {
            const size_t tab = line.find('\t', start);
            const std::string field = line.substr(start, tab - start);
            if (command.name.empty()) {
                command.name = field;
            } else {
                command.arguments.push_back(field);
            }
            if (tab == std::string::npos) {
                break;
            }
            start = tab + 1;
        }
        if (command.arguments.empty()) {
            return false;
        }
        commands.push_back(command);
    }
    return !commands.empty();
}

void Record(Command& command, const Sample& sample, int per) {
    command.wallMs.push_back(sample.wallMs / per);
    command.cpuMs.push_back(sample.cpuMs / per);
    command.peakRssKiB = std::max(command.peakRssKiB, sample.maxRssKiB);
    if (!sample.succeeded) {
        ++command.failures;
    }
}

// The order of one round: a Fisher-Yates shuffle on the generator's raw numbers, so that a seed
// gives the same orders with every standard library.
std::vector<size_t> RoundOrder(size_t count, std::mt19937_64& random) {
    std::vector<size_t> order(count);
    std::iota(order.begin(), order.end(), size_t{0});
    for (size_t i = count; i > 1; --i) {
        std::swap(order[i - 1], order[random() % i]);
    }
    return order;
}

void PrintTable(const std::vector<Command>& commands, int runs, int per, uint64_t seed) {
    std::printf("%-4s %8s %8s %8s  %8s %8s %8s  %9s  %-13s %s\n", "cmd", "wall", "min", "max",
                "cpu", "min", "max", "peak RSS", "A/cmd wall", "A/cmd cpu");
    std::printf("%-4s %8s %8s %8s  %8s %8s %8s  %9s\n", "", "ms", "ms", "ms", "ms", "ms", "ms",
                "KiB");
    const Command& a = commands.front();
    for (const Command& command : commands) {
        const auto [wallMin, wallMax] =
            std::minmax_element(command.wallMs.begin(), command.wallMs.end());
        const auto [cpuMin, cpuMax] =
            std::minmax_element(command.cpuMs.begin(), command.cpuMs.end());
        std::printf("%-4s %8.3f %8.3f %8.3f  %8.3f %8.3f %8.3f  %9ld", command.name.c_str(),
                    Median(command.wallMs), *wallMin, *wallMax, Median(command.cpuMs), *cpuMin,
                    *cpuMax, command.peakRssKiB);
        if (&command != &a) {
            std::printf("  %-13.3f %.3f", MedianRatio(a.wallMs, command.wallMs),
                        MedianRatio(a.cpuMs, command.cpuMs));
        }
        std::printf("\n");
    }
    std::printf(
        "(%d rounds after one warm-up run of each, every round in a new random order, seed %llu; "
        "ratios are medians of the per-round ratios)\n",
        runs, static_cast<unsigned long long>(seed));
    if (per > 1) {
        std::printf("(times per card: each process read %d)\n", per);
    }
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t seed = std::random_device{}();
    if (argc >= 3 && std::strcmp(argv[1], "--seed") == 0) {
        char* end = nullptr;
        seed = std::strtoull(argv[2], &end, 10);
        if (end == argv[2] || *end != '\0') {
            argc = 0;  // a usage error below
        } else {
            argc -= 2;
            argv += 2;
        }
    }
    if (argc < 4 || argc > 6 || std::atoi(argv[1]) < 1 || (argc >= 5 && std::atoi(argv[4]) < 1) ||
        (argc == 6 && std::atoi(argv[5]) < 0)) {
        std::fprintf(stderr,
                     "usage: nuvar-process-timer [--seed N] RUNS OUTPUT_DIR COMMANDS_FILE [PER "
                     "[SETTLE_MS]]\n");
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    const int per = argc >= 5 ? std::atoi(argv[4]) : 1;
    const std::chrono::milliseconds settle(argc == 6 ? std::atoi(argv[5]) : 0);
    const auto run = [settle](const Command& command, const std::string& output) {
        std::this_thread::sleep_for(settle);
        return Run(command, output);
    };
    const std::string outputDir = argv[2];
    std::vector<Command> commands;
    if (!ReadCommands(argv[3], commands)) {
        std::fprintf(stderr, "nuvar-process-timer: no usable commands in '%s'\n", argv[3]);
        return 2;
    }
    int failures = 0;
    for (const Command& command : commands) {
        if (!run(command, outputDir + "/" + command.name + ".out").succeeded) {
            std::fprintf(stderr, "nuvar-process-timer: warm-up run of %s failed\n",
                         command.name.c_str());
            ++failures;
        }
    }
    std::mt19937_64 random(seed);
    for (int round = 0; round < runs; ++round) {
        for (const size_t index : RoundOrder(commands.size(), random)) {
            Record(commands[index], run(commands[index], ""), per);
        }
    }
    PrintTable(commands, runs, per, seed);
    for (const Command& command : commands) {
        if (command.failures > 0) {
            std::fprintf(stderr, "nuvar-process-timer: %s failed %d of %d runs\n",
                         command.name.c_str(), command.failures, runs);
            failures += command.failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
