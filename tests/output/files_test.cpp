// The report, plan and log files of a run, and the spool of --append, never reach anything but
// a regular file of their own:
// whatever another user planted in their place (a symbolic or a hard link, a FIFO, a directory,
// a device) is neither followed nor written, nothing blocks, and the run goes on as when the
// file cannot be created.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <tuple>

#include "output/output.hpp"
#include "output/registration.hpp"
#include "output/sink.hpp"
#include "output/spool.hpp"
#include "output/writer.hpp"
#include "tests/support/cases.hpp"
#include "tests/support/child.hpp"
#include "tests/support/scratch.hpp"

namespace {

using support::ReadFile;
using TempDir = support::ScratchDirectory;

const std::string kClosing = "\x1b[0m \n";
constexpr const char* kVictim = "victim";
constexpr const char* kVictimText = "precious\n";
constexpr const char* kAbsent = "absent";
// The controlling terminal's own device numbers: a node of them is the run's terminal, so a
// write into it would show on the console.
const dev_t kTerminalDevice = makedev(5, 0);
constexpr uid_t kNobody = 65534;

// Exit codes of a child run besides 0.
constexpr int kPlantFailed = 10;
constexpr int kPlantedChanged = 11;
constexpr int kOtherFileWrong = 12;
constexpr int kLogOpened = 13;
constexpr int kSpoolOpened = 14;
constexpr int kOtherReason = 15;

int fifoHandle = -1;  // the child's own end of a planted FIFO

bool IsKind(const std::string& file, mode_t kind) {
    struct stat info {};
    return lstat(file.c_str(), &info) == 0 && (info.st_mode & S_IFMT) == kind;
}

bool Absent(const std::string& file) {
    struct stat info {};
    return lstat(file.c_str(), &info) != 0 && errno == ENOENT;
}

bool WriteVictim() {
    const int victim = open(kVictim, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const bool written = victim >= 0 && write(victim, kVictimText, strlen(kVictimText)) ==
                                            static_cast<ssize_t>(strlen(kVictimText));
    close(victim);
    return written;
}

bool PlantLinkToFile(const std::string& file) {
    return WriteVictim() && symlink(kVictim, file.c_str()) == 0;
}
bool LinkTargetUnchanged(const std::string& file) {
    return IsKind(file, S_IFLNK) && ReadFile(kVictim) == kVictimText;
}

// A second name of another file: the victim's content, two links.
bool PlantHardLink(const std::string& file) {
    return WriteVictim() && link(kVictim, file.c_str()) == 0;
}
bool HardLinkUnchanged(const std::string& file) {
    struct stat info {};
    return lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 2 &&
           ReadFile(kVictim) == kVictimText;
}

bool PlantDanglingLink(const std::string& file) {
    return symlink(kAbsent, file.c_str()) == 0;
}
bool DanglingLinkUnchanged(const std::string& file) {
    return IsKind(file, S_IFLNK) && Absent(kAbsent);
}

// The child keeps the FIFO open itself, so that anything written into it stays there to be
// found.
bool PlantFifo(const std::string& file) {
    if (mkfifo(file.c_str(), 0666) != 0) {
        return false;
    }
    fifoHandle = open(file.c_str(), O_RDWR | O_NONBLOCK);
    return fifoHandle >= 0;
}
bool FifoUnchanged(const std::string& file) {
    char byte = 0;
    return IsKind(file, S_IFIFO) && read(fifoHandle, &byte, 1) < 0 && errno == EAGAIN;
}

bool PlantDirectory(const std::string& file) {
    return mkdir(file.c_str(), 0777) == 0;
}
bool DirectoryUnchanged(const std::string& file) {
    return IsKind(file, S_IFDIR) && rmdir(file.c_str()) == 0;  // still empty
}

// A node of the controlling terminal; where device nodes may not be made, the terminal mounted
// over a file of that name in a mount namespace of the child's own.
bool PlantDevice(const std::string& file) {
    if (mknod(file.c_str(), S_IFCHR | 0666, kTerminalDevice) == 0) {
        return true;
    }
    const int placeholder = open(file.c_str(), O_WRONLY | O_CREAT, 0666);
    if (placeholder < 0) {
        return false;
    }
    close(placeholder);
    return unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("/dev/tty", file.c_str(), nullptr, MS_BIND, nullptr) == 0;
}
bool DeviceUnchanged(const std::string& file) {
    struct stat info {};
    return stat(file.c_str(), &info) == 0 && S_ISCHR(info.st_mode);
}

// The working directory cannot be written; root, who could write anyway, runs as nobody.
bool PlantUnwritableDirectory(const std::string& /*file*/) {
    if (chmod(".", 0555) != 0) {
        return false;
    }
    return geteuid() != 0 || (setgid(kNobody) == 0 && setuid(kNobody) == 0);
}
bool NothingCreated(const std::string& file) {
    return Absent(file);
}

struct PlantCase {
    const char* name;
    bool (*plant)(const std::string& file);
    bool (*unchanged)(const std::string& file);
    bool othersWritable;  // the run's other files can still be created
    const char* reason;   // why the run says its file could not be written
};

const PlantCase kPlantCases[] = {
    {"LinkToFile", PlantLinkToFile, LinkTargetUnchanged, true, "Is a symbolic link"},
    {"DanglingLink", PlantDanglingLink, DanglingLinkUnchanged, true, "Is a symbolic link"},
    {"HardLink", PlantHardLink, HardLinkUnchanged, true, "Has more than one link"},
    {"Fifo", PlantFifo, FifoUnchanged, true, "Not a regular file"},
    {"Directory", PlantDirectory, DirectoryUnchanged, true, "Is a directory"},
    {"Device", PlantDevice, DeviceUnchanged, true, "Not a regular file"},
    {"UnwritableDirectory", PlantUnwritableDirectory, NothingCreated, false, "Permission denied"},
};

enum class RunFile { Report, Plan, Log, Spool };

const char* RunFileName(RunFile file) {
    static const char* const kNames[] = {"Report", "Plan", "Log", "Spool"};
    return kNames[static_cast<int>(file)];
}

std::string Suffix(RunFile file) {
    static const char* const kSuffixes[] = {".rep.txt", ".plan.txt", ".log", ".jsonl"};
    return kSuffixes[static_cast<int>(file)];
}

void PrintTo(const PlantCase& plantCase, std::ostream* out) {
    *out << plantCase.name;
}
void PrintTo(RunFile file, std::ostream* out) {
    *out << RunFileName(file);
}

using PlantParam = std::tuple<PlantCase, RunFile>;

std::string PlantCaseName(const testing::TestParamInfo<PlantParam>& info) {
    return std::string(std::get<0>(info.param).name) + RunFileName(std::get<1>(info.param));
}

// The sink's run: one message shown and reported, one for the plan only.
int SinkRun(const PlantCase& plantCase, RunFile file) {
    const std::string name = ProgramBaseName() + Suffix(file);
    if (!plantCase.plant(name)) {
        return kPlantFailed;
    }
    RegisterOutputAtStartUp();
    OutputSink(0, "shown\n", kHarnessMessage, kInfo);
    OutputSink(0, "planned\n", kRoutedMessage, kToPlanFile);
    OutputCleanUpAtExit();
    if (!plantCase.unchanged(name)) {
        return kPlantedChanged;
    }
    const bool report = file == RunFile::Plan;
    const std::string other = ProgramBaseName() + (report ? ".rep.txt" : ".plan.txt");
    const auto expected = plantCase.othersWritable
                              ? std::optional<std::string>(report ? "shown\n" : "planned\n")
                              : std::nullopt;
    return ReadFile(other) == expected ? 0 : kOtherFileWrong;
}

// The fallback sink's run: the text on standard output, then the log cannot be opened.
int FallbackRun(const PlantCase& plantCase) {
    const std::string name = ProgramBaseName() + ".log";
    if (!plantCase.plant(name)) {
        return kPlantFailed;
    }
    try {
        FallbackSink(0, "logged\n", kHarnessMessage, kInfo);
        return kLogOpened;
    } catch (long value) {
        if (value != 2) {
            return kLogOpened;
        }
    }
    return plantCase.unchanged(name) ? 0 : kPlantedChanged;
}

// The spool is refused when it opens, for the reason that the run's files give.
int SpoolRun(const PlantCase& plantCase) {
    const std::string name = ProgramBaseName() + Suffix(RunFile::Spool);
    if (!plantCase.plant(name)) {
        return kPlantFailed;
    }
    std::string reason;
    if (Spool::Open(name, &reason) != nullptr) {
        return kSpoolOpened;
    }
    if (reason != plantCase.reason) {
        return kOtherReason;
    }
    return plantCase.unchanged(name) ? 0 : kPlantedChanged;
}

// The line on standard error for a file of the sink's run that lost its text.
std::string Notice(RunFile file, const char* reason) {
    return "nuvar-read-num: the " + std::string(file == RunFile::Plan ? "plan" : "report") +
           " file " + ProgramBaseName() + Suffix(file) + " could not be written: " + reason + "\n";
}

class PlantedFileTest : public testing::TestWithParam<PlantParam> {};

TEST_P(PlantedFileTest, IsNeitherFollowedNorWrittenAndTheRunGoesOn) {
    const PlantCase& plantCase = std::get<0>(GetParam());
    const RunFile file = std::get<1>(GetParam());
    TempDir dir;
    const support::ChildRun run = support::RunOnTerminal(dir.path(), "C.UTF-8", [&] {
        switch (file) {
            case RunFile::Log:
                return FallbackRun(plantCase);
            case RunFile::Spool:
                return SpoolRun(plantCase);
            default:
                return SinkRun(plantCase, file);
        }
    });
    EXPECT_EQ(run.exitCode, 0) << "10: not planted, 11: planted thing changed, 12: other file "
                                  "wrong, 13: log opened, 14: spool opened, 15: another reason";
    // Shown once: nothing reached the terminal through a planted node of it. The file that
    // lost its text is said on standard error (the same terminal here) after the console's
    // closing text, the plan before the report.
    std::string expected = "shown\n" + kClosing;
    if (!plantCase.othersWritable || file == RunFile::Plan) {
        expected += Notice(RunFile::Plan, plantCase.reason);
    }
    if (!plantCase.othersWritable || file == RunFile::Report) {
        expected += Notice(RunFile::Report, plantCase.reason);
    }
    EXPECT_EQ(run.console, file == RunFile::Log     ? "logged\n"
                           : file == RunFile::Spool ? ""
                                                    : expected);
}

// A report that fills up its room in the middle of a write (a short write, then a failure) or
// with its first byte: the console shows every message, the report keeps what fitted, and the
// loss is said once, however many writes failed. A file size limit stands for the full disk.
struct FullCase {
    const char* name;
    rlim_t room;  // bytes a file may grow to
    std::string report;
};

void PrintTo(const FullCase& fullCase, std::ostream* out) {
    *out << fullCase.name;
}

class FullReportTest : public testing::TestWithParam<FullCase> {};

TEST_P(FullReportTest, IsSaidOnceAfterTheConsoleCloses) {
    TempDir dir;
    const support::ChildRun run = support::RunOnTerminal(dir.path(), "C.UTF-8", [&] {
        const rlimit limit = {GetParam().room, GetParam().room};
        if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            return kPlantFailed;
        }
        RegisterOutputAtStartUp();
        OutputSink(0, "first message\n", kHarnessMessage, kInfo);
        OutputSink(0, "second\n", kHarnessMessage, kInfo);
        OutputCleanUpAtExit();
        return 0;
    });
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.console,
              "first message\nsecond\n" + kClosing + Notice(RunFile::Report, "File too large"));
    EXPECT_EQ(ReadFile(dir.File(ProgramBaseName() + ".rep.txt")), GetParam().report);
    EXPECT_EQ(ReadFile(dir.File(ProgramBaseName() + ".plan.txt")), "");
}

INSTANTIATE_TEST_SUITE_P(Sink, FullReportTest,
                         testing::Values(FullCase{"ShortWriteThenFailure", 10, "first mess"},
                                         FullCase{"NoRoomAtAll", 0, ""}),
                         support::CaseName{});

INSTANTIATE_TEST_SUITE_P(Sink, PlantedFileTest,
                         testing::Combine(testing::ValuesIn(kPlantCases),
                                          testing::Values(RunFile::Report, RunFile::Plan,
                                                          RunFile::Log, RunFile::Spool)),
                         PlantCaseName);

}  // namespace
