// --exec: the hook gets the record as data (standard input and environment), never through a
// shell; its output reaches the tool's standard error; it cannot hang the tool, is ended with
// whatever it started at its time limit, and reports how it ended; the queue runs each
// reader's hooks in order without holding up another reader's. The same on Linux and under
// Wine.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "harness/hook.hpp"
#include "tests/support/cases.hpp"
#include "tests/support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Json = nlohmann::ordered_json;

constexpr milliseconds kPlentyOfTime{30000};
constexpr milliseconds kShortLimit{500};
constexpr auto kEndWait = std::chrono::seconds(10);
constexpr auto kStep = std::chrono::milliseconds(20);

#if defined(_WIN32)
constexpr char kProbeName[] = "hook probe.exe";
#else
constexpr char kProbeName[] = "hook probe";
#endif

// The probe copied into a folder whose name, like its own, has a blank in it.
std::string ProbeIn(const support::ScratchDirectory& directory) {
    const fs::path folder = fs::path(directory.path()) / "hooks with blanks";
    fs::create_directories(folder);
    const fs::path probe = folder / kProbeName;
    fs::copy_file(HOOK_PROBE, probe, fs::copy_options::overwrite_existing);
    fs::permissions(probe, fs::perms::owner_all);
    return probe.string();
}

void SetVariable(const std::string& name, const std::string& value) {
#if defined(_WIN32)
    SetEnvironmentVariableA(name.c_str(), value.c_str());
#else
    setenv(name.c_str(), value.c_str(), 1);
#endif
}

// The tool's standard error into a file while it lives.
class StandardErrorCapture {
  public:
    explicit StandardErrorCapture(const std::string& path) : path_(path) {
        std::fflush(stderr);
#if defined(_WIN32)
        previous_ = GetStdHandle(STD_ERROR_HANDLE);
        file_ = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, CREATE_ALWAYS, 0, nullptr);
        SetStdHandle(STD_ERROR_HANDLE, file_);
#else
        previous_ = dup(STDERR_FILENO);
        const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(file, STDERR_FILENO);
        close(file);
#endif
    }
    ~StandardErrorCapture() {
        Release();
    }
    StandardErrorCapture(const StandardErrorCapture&) = delete;
    StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

    std::string Text() {
        Release();
        return support::ReadFile(path_).value_or("");
    }

  private:
    void Release() {
#if defined(_WIN32)
        if (file_ != nullptr) {
            SetStdHandle(STD_ERROR_HANDLE, previous_);
            CloseHandle(file_);
            file_ = nullptr;
        }
#else
        if (previous_ >= 0) {
            dup2(previous_, STDERR_FILENO);
            close(previous_);
            previous_ = -1;
        }
#endif
    }

    std::string path_;
#if defined(_WIN32)
    HANDLE previous_ = nullptr;
    HANDLE file_ = nullptr;
#else
    int previous_ = -1;
#endif
};

std::map<std::string, std::string> RecordedEnvironment(const std::string& path) {
    std::map<std::string, std::string> variables;
    const std::string bytes = support::ReadFile(path).value_or("");
    std::istringstream entries(bytes);
    for (std::string entry; std::getline(entries, entry, '\0');) {
        const size_t equals = entry.find('=');
        variables[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    return variables;
}

// Whether the process has ended (a zombie counts) within a few seconds.
bool ProcessEnds(const std::string& pidText) {
    if (pidText.empty()) {
        return false;
    }
#if defined(_WIN32)
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, std::stoul(pidText));
    if (process == nullptr) {
        return true;
    }
    const bool ended =
        WaitForSingleObject(process,
                            static_cast<DWORD>(std::chrono::milliseconds(kEndWait).count())) ==
        WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
#else
    const auto until = std::chrono::steady_clock::now() + kEndWait;
    while (std::chrono::steady_clock::now() < until) {
        const std::optional<std::string> stat = support::ReadFile("/proc/" + pidText + "/stat");
        if (!stat || stat->find(") Z ") != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(kStep);
    }
    return false;
#endif
}

std::string Record(const std::string& reader, int sequence, const std::string& text = "T") {
    Json record;
    record["schema_version"] = "1.1";
    record["sequence"] = sequence;
    record["reader"] = reader;
    record["serial_number"] = "0471220935";
    record["text"] = text;
    record["outcome"] = "read";
    record["exit_code"] = 0;
    return record.dump() + "\n";
}

// ---- The record as the hook's variables, and the line for a failed hook.

struct EnvironmentCase {
    const char* name;
    std::string record;
    std::map<std::string, std::string> expected;  // the variables that are not empty
};

void PrintTo(const EnvironmentCase& row, std::ostream* out) {
    *out << row.name;
}

class HookEnvironmentTest : public ::testing::TestWithParam<EnvironmentCase> {};

// Every variable is set, empty when its field is null, absent or the record is no JSON.
TEST_P(HookEnvironmentTest, EveryVariableFromItsField) {
    const Environment environment = HookEnvironment(GetParam().record);
    ASSERT_EQ(environment.size(), std::size(kHookVariables));
    for (size_t i = 0; i < environment.size(); ++i) {
        EXPECT_EQ(environment[i].first, kHookVariables[i].name);
        const auto expected = GetParam().expected.find(environment[i].first);
        EXPECT_EQ(environment[i].second,
                  expected == GetParam().expected.end() ? "" : expected->second)
            << environment[i].first;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hook, HookEnvironmentTest,
    ::testing::Values(
        EnvironmentCase{
            "AllFields",
            R"({"schema_version":"1.3","sequence":12,"time":"2027-01-03T10:20:30.123Z",)"
            R"("station":"desk-3","id":"0b7e4c56-8a5f-4a5e-9d2b-5e1f3c9a7b10",)"
            R"("reader":"Virtual PCD 00 00","serial_number":"0471220935","text":"NV-DEMO",)"
            R"("chip_serial":"04A13C5E77108B","outcome":"read","exit_code":0,)"
            R"("duplicate":true,"first_sequence":3})",
            {{"NUVAR_SEQUENCE", "12"},
             {"NUVAR_DUPLICATE", "true"},
             {"NUVAR_FIRST_SEQUENCE", "3"},
             {"NUVAR_STATION", "desk-3"},
             {"NUVAR_ID", "0b7e4c56-8a5f-4a5e-9d2b-5e1f3c9a7b10"},
             {"NUVAR_READER", "Virtual PCD 00 00"},
             {"NUVAR_SERIAL_NUMBER", "0471220935"},
             {"NUVAR_TEXT", "NV-DEMO"},
             {"NUVAR_CHIP_SERIAL", "04A13C5E77108B"},
             {"NUVAR_OUTCOME", "read"},
             {"NUVAR_EXIT_CODE", "0"}}},
        EnvironmentCase{"FailedReadNulls",
                        R"({"reader":"R","serial_number":null,"text":null,"chip_serial":null,)"
                        R"("outcome":"cannot_open_reader","exit_code":2})",
                        {{"NUVAR_READER", "R"},
                         {"NUVAR_OUTCOME", "cannot_open_reader"},
                         {"NUVAR_EXIT_CODE", "2"}}},
        EnvironmentCase{
            "TextUpToAZeroCharacter", R"({"text":"ab\u0000cd"})", {{"NUVAR_TEXT", "ab"}}},
        EnvironmentCase{
            "Utf8Text", "{\"text\":\"\xD0\x9E\xD1\x88\"}", {{"NUVAR_TEXT", "\xD0\x9E\xD1\x88"}}},
        EnvironmentCase{"NoJson", "Serial Number: 0471220935\n", {}}),
    support::CaseName{});

// Plain texts, no std::string: GCC 12 at -O3 takes the strings of a copied table row for
// uninitialised in the name generator.
struct OutcomeRow {
    HookEnd end;
    long long code;
    const char* reason;
    milliseconds limit;

    HookOutcome Outcome() const { return {end, code, reason, limit}; }
};

struct LineCase {
    const char* name;
    const char* record;
    OutcomeRow outcome;
    const char* line;
};

void PrintTo(const LineCase& row, std::ostream* out) {
    *out << row.name;
}

class HookFailureLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(HookFailureLineTest, SaysHowTheHookEnded) {
    EXPECT_EQ(
        HookFailureLine("/opt/hooks/register", GetParam().record, GetParam().outcome.Outcome()),
        GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Hook, HookFailureLineTest,
    ::testing::Values(LineCase{"ExitCode",
                               R"({"sequence":3})",
                               {HookEnd::kExited, 3, "", milliseconds(10000)},
                               "--exec /opt/hooks/register (read 3) exited with code 3"},
                      LineCase{"Signal",
                               R"({"sequence":4})",
                               {HookEnd::kSignal, 9, "signal 9 (Killed)", milliseconds(10000)},
                               "--exec /opt/hooks/register (read 4) was ended by signal 9 "
                               "(Killed)"},
                      LineCase{"TimeLimit",
                               R"({"sequence":5})",
                               {HookEnd::kTimeLimit, 15, "", milliseconds(10000)},
                               "--exec /opt/hooks/register (read 5) did not end within 10 s "
                               "and was ended"},
                      LineCase{"FractionOfASecond",
                               R"({"sequence":5})",
                               {HookEnd::kTimeLimit, 15, "", milliseconds(2500)},
                               "--exec /opt/hooks/register (read 5) did not end within 2.5 s "
                               "and was ended"},
                      LineCase{"Stopped",
                               R"({"sequence":6})",
                               {HookEnd::kStopped, 15, "", milliseconds(10000)},
                               "--exec /opt/hooks/register (read 6) was ended when the run "
                               "ended"},
                      LineCase{"NotStartedOneShot",
                               R"({"schema_version":"1.0"})",
                               {HookEnd::kNotStarted, 0, "No such file or directory",
                                milliseconds(10000)},
                               "--exec /opt/hooks/register could not be started: No such "
                               "file or directory"}),
    support::CaseName{});

// ---- Hooks run for real.

// A record that would do harm if any shell stood between: it arrives byte for byte on standard
// input and in the variables, and nothing of it is run. The hook and its folder have blanks
// in their names, and so does its argument. Its output and error reach the tool's standard
// error.
TEST(RunHook, RecordArrivesAsDataWithoutAShell) {
    support::ScratchDirectory directory;
    const std::string probe = ProbeIn(directory);
    const std::string pwned = directory.File("pwned");
    const std::string text = "\"quoted\" 'single' $(touch " + pwned + ") `touch " + pwned +
                             "`; touch " + pwned + " & | > " + pwned + "\nsecond line\\";
    const std::string record = Record("Reader; $(touch " + pwned + ")", 7, text);
    SetVariable("NUVAR_TEXT", "inherited, to be replaced");
    const std::string folder = directory.File("out folder");
    fs::create_directories(folder);

    StandardErrorCapture errors(directory.File("stderr"));
    const HookOutcome outcome =
        RunHook({{probe, "record", folder}, record, HookEnvironment(record), kPlentyOfTime});
    const std::string written = errors.Text();

    EXPECT_EQ(outcome.end, HookEnd::kExited);
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(support::ReadFile(folder + "/stdin"), record);
    const std::map<std::string, std::string> variables = RecordedEnvironment(folder + "/env");
    EXPECT_EQ(variables.size(), std::size(kHookVariables));
    EXPECT_EQ(variables.at("NUVAR_TEXT"), text);
    EXPECT_EQ(variables.at("NUVAR_READER"), "Reader; $(touch " + pwned + ")");
    EXPECT_EQ(variables.at("NUVAR_SEQUENCE"), "7");
    EXPECT_EQ(variables.at("NUVAR_STATION"), "");
    EXPECT_FALSE(fs::exists(pwned));
    EXPECT_NE(written.find("probe out\n"), std::string::npos) << written;
    EXPECT_NE(written.find("probe err\n"), std::string::npos) << written;
}

// Descriptors (handles) of the tool that may be inherited are not: the hook holds its three
// standard ones only.
TEST(RunHook, InheritsOnlyTheStandardDescriptors) {
    support::ScratchDirectory directory;
    const std::string probe = ProbeIn(directory);
#if defined(_WIN32)
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE open = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
    const std::string handle = std::to_string(reinterpret_cast<uintptr_t>(open));
    const HookOutcome outcome =
        RunHook({{probe, "descriptors", directory.path(), handle}, "", {}, kPlentyOfTime});
    CloseHandle(open);
    const char* expected = "absent";
#else
    const int open = ::open("/dev/null", O_RDONLY);  // inherited unless the start prevents it
    const HookOutcome outcome =
        RunHook({{probe, "descriptors", directory.path()}, "", {}, kPlentyOfTime});
    close(open);
    const char* expected = "";
#endif
    EXPECT_TRUE(outcome.Succeeded());
    EXPECT_EQ(support::ReadFile(directory.File("descriptors")), expected);
}

struct EndCase {
    const char* name;
    std::string mode;
    size_t inputSize;  // bytes of standard input, beyond what a pipe holds when large
    milliseconds limit;
    HookEnd end;
    long long code;
    bool childStarted;  // the hook started a process of its own, ended with it
};

void PrintTo(const EndCase& row, std::ostream* out) {
    *out << row.name;
}

class HookEndTest : public ::testing::TestWithParam<EndCase> {};

// How the hook ended, typed; a hook that does not read its input neither blocks the tool nor
// (on Linux) ends it with SIGPIPE; one that hangs is ended at its limit with what it started.
TEST_P(HookEndTest, EndsAsItShould) {
    support::ScratchDirectory directory;
    const std::string probe = ProbeIn(directory);
    const std::string input(GetParam().inputSize, 'x');
    const HookOutcome outcome =
        RunHook({{probe, GetParam().mode, directory.path()}, input, {}, GetParam().limit});
    EXPECT_EQ(outcome.end, GetParam().end) << HookEndName(outcome.end) << " " << outcome.reason;
    if (GetParam().end == HookEnd::kExited || GetParam().end == HookEnd::kSignal) {
        EXPECT_EQ(outcome.code, GetParam().code);
    }
    EXPECT_EQ(outcome.limit, GetParam().limit);
    if (GetParam().childStarted) {
        EXPECT_TRUE(ProcessEnds(support::ReadFile(directory.File("child")).value_or("")));
    }
}

constexpr size_t kLargeInput = 4 << 20;

#if defined(_WIN32)
constexpr long long kSignalCode = 0xC0000409;
#else
constexpr long long kSignalCode = 9;
#endif

INSTANTIATE_TEST_SUITE_P(Hook, HookEndTest,
                         ::testing::Values(EndCase{"KilledBySignal", "signal", 100, kPlentyOfTime,
                                                   HookEnd::kSignal, kSignalCode, false},
                                           EndCase{"NeverReadsItsInput", "ignore-input",
                                                   kLargeInput, kPlentyOfTime, HookEnd::kExited, 0,
                                                   false},
                                           EndCase{"HangsUntilItsLimit", "hang", kLargeInput,
                                                   kShortLimit, HookEnd::kTimeLimit, 0, false},
                                           EndCase{"EndedWithWhatItStarted", "hang-with-child", 100,
                                                   kShortLimit, HookEnd::kTimeLimit, 0, true}),
                         support::CaseName{});

TEST(RunHook, ExitCodeIsTheHooks) {
    support::ScratchDirectory directory;
    const std::string probe = ProbeIn(directory);
    const HookOutcome outcome = RunHook({{probe, "exit", "3"}, "input", {}, kPlentyOfTime});
    EXPECT_EQ(outcome.end, HookEnd::kExited);
    EXPECT_EQ(outcome.code, 3);
    EXPECT_FALSE(outcome.Succeeded());
}

TEST(RunHook, ProgramThatDoesNotExistIsNotStarted) {
    support::ScratchDirectory directory;
    const HookOutcome outcome =
        RunHook({{directory.File("hooks with blanks/no such hook")}, "input", {}, kPlentyOfTime});
    EXPECT_EQ(outcome.end, HookEnd::kNotStarted);
    EXPECT_FALSE(outcome.reason.empty());
}

#if !defined(_WIN32)
// As a user writes a hook on Linux: a shell script of its own, in a folder with a blank; the
// record's text reaches it as the data it is.
TEST(RunHook, ShellScriptHookGetsTheTextAsData) {
    support::ScratchDirectory directory;
    const std::string folder = directory.File("my hooks");
    fs::create_directories(folder);
    const std::string script = folder + "/on read.sh";
    support::WriteFile(script,
                       "#!/bin/sh\ncat > \"$HOOK_PROBE_DIR/stdin\"\n"
                       "printf '%s' \"$NUVAR_TEXT\" > \"$HOOK_PROBE_DIR/text\"\n");
    fs::permissions(script, fs::perms::owner_all);
    SetVariable("HOOK_PROBE_DIR", folder);
    const std::string text = "$(touch pwned) `touch pwned`; \"'\n";
    const std::string record = Record("R", 1, text);
    const HookOutcome outcome = RunHook({{script}, record, HookEnvironment(record), kPlentyOfTime});
    EXPECT_TRUE(outcome.Succeeded()) << HookEndName(outcome.end) << " " << outcome.reason;
    EXPECT_EQ(support::ReadFile(folder + "/stdin"), record);
    EXPECT_EQ(support::ReadFile(folder + "/text"), text);
    EXPECT_FALSE(fs::exists(folder + "/pwned"));
}
#endif

// ---- The queue.

struct Ended {
    std::string record;
    HookOutcome outcome;
};

class EndRecorder {
  public:
    HookQueue::EndHandler Handler() {
        return [this](const std::string& record, const HookOutcome& outcome) {
            const std::lock_guard<std::mutex> lock(mutex_);
            ended_.push_back({record, outcome});
        };
    }
    std::vector<Ended> Taken() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return ended_;
    }

  private:
    std::mutex mutex_;
    std::vector<Ended> ended_;
};

std::vector<std::string> LogLines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream text(support::ReadFile(path).value_or(""));
    for (std::string line; std::getline(text, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Reads of two readers, interleaved: each reader's hooks run one at a time in the order of
// its reads, and reader A's first hook, held until the test lets it go, holds up neither the
// adding nor reader B's hooks.
TEST(HookQueue, EachReaderInOrderNoneHeldUpByAnother) {
    support::ScratchDirectory directory;
    const std::string probe = ProbeIn(directory);
    SetVariable("HOOK_PROBE_MODE", "log");
    SetVariable("HOOK_PROBE_DIR", directory.path());
    EndRecorder recorder;
    HookQueue queue(probe, kPlentyOfTime, recorder.Handler());
    constexpr int kReads = 3;
    for (int sequence = 1; sequence <= kReads; ++sequence) {
        queue.Add("A", Record("A", sequence));
        queue.Add("B", Record("B", sequence));
    }
    const auto until = std::chrono::steady_clock::now() + kPlentyOfTime;
    std::vector<std::string> lines;
    while (std::chrono::steady_clock::now() < until) {
        lines = LogLines(directory.File("log"));
        if (std::find(lines.begin(), lines.end(), "B 3 end") != lines.end()) {
            break;
        }
        std::this_thread::sleep_for(kStep);
    }
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "A 1 end"), 0)
        << "reader B's hooks waited for reader A's";
    support::WriteFile(directory.File("gate"), "");
    EXPECT_TRUE(queue.Drain(kPlentyOfTime));

    lines = LogLines(directory.File("log"));
    for (const char* reader : {"A", "B"}) {
        std::vector<std::string> own;
        for (const std::string& line : lines) {
            if (line.rfind(reader, 0) == 0) {
                own.push_back(line);
            }
        }
        std::vector<std::string> expected;
        for (int sequence = 1; sequence <= kReads; ++sequence) {
            expected.push_back(std::string(reader) + " " + std::to_string(sequence) + " start");
            expected.push_back(std::string(reader) + " " + std::to_string(sequence) + " end");
        }
        EXPECT_EQ(own, expected);
    }
    const std::vector<Ended> ended = recorder.Taken();
    ASSERT_EQ(ended.size(), 2U * kReads);
    for (const Ended& one : ended) {
        EXPECT_TRUE(one.outcome.Succeeded()) << one.record;
    }
}

// At the watch's end the queue is drained within its bound: the hook that still runs is ended
// (with what it started), the one waiting behind it is not started, both are told, and a hook
// added afterwards is refused at once.
TEST(HookQueue, DrainEndsWhatIsLeftWithinItsBound) {
    support::ScratchDirectory directory;
    const std::string probe = ProbeIn(directory);
    SetVariable("HOOK_PROBE_MODE", "hang-with-child");
    SetVariable("HOOK_PROBE_DIR", directory.path());
    EndRecorder recorder;
    HookQueue queue(probe, kPlentyOfTime, recorder.Handler());
    queue.Add("A", Record("A", 1));
    queue.Add("A", Record("A", 2));
    const auto until = std::chrono::steady_clock::now() + kPlentyOfTime;
    while (!fs::exists(directory.File("child")) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(kStep);
    }
    EXPECT_FALSE(queue.Drain(kShortLimit));
    queue.Add("A", Record("A", 3));

    std::vector<Ended> ended = recorder.Taken();
    ASSERT_EQ(ended.size(), 3U);
    EXPECT_EQ(ended[0].record, Record("A", 1));
    EXPECT_EQ(ended[0].outcome.end, HookEnd::kStopped);
    for (size_t i = 1; i < ended.size(); ++i) {
        EXPECT_EQ(ended[i].record, Record("A", static_cast<int>(i + 1)));
        EXPECT_EQ(ended[i].outcome.end, HookEnd::kNotStarted);
        EXPECT_EQ(ended[i].outcome.reason, kHookStoppedFirst);
    }
    EXPECT_TRUE(ProcessEnds(support::ReadFile(directory.File("child")).value_or("")));
}

}  // namespace
