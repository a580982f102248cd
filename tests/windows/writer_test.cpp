// The Windows writers under Wine: report and plan files (plain disk files only, bytes as they
// are), the spool of --append (appended to only, refused as they are), the program's base name
// after either separator, and the Windows-1251 conversion for standard output by code page.
#include <windows.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "output/identity.hpp"
#include "output/output.hpp"
#include "output/sink.hpp"
#include "output/spool.hpp"
#include "output/writer.hpp"
#include "tests/support/cases.hpp"
#include "tests/support/scratch.hpp"

namespace {

// "Ошибка" in Windows-1251 and in code page 866.
constexpr char kErrorWord1251[] = "\xce\xf8\xe8\xe1\xea\xe0";
constexpr char kErrorWord866[] = "\x8e\xe8\xa8\xa1\xaa\xa0";

// One way to prepare the report path, with what the writer must then do. A row with usable true
// may leave unchanged null, because the test calls it only for refused places.
struct PlaceCase {
    const char* name;
    // Prepares the path before the writer opens it. False means the preparation itself failed, and
    // the test stops there.
    bool (*place)(const std::string& path);
    bool usable;
    // For a refused place: what stood there is as it was.
    bool (*unchanged)(const std::string& path);
    // An empty string means that nothing was lost. For null the test asks only that some reason is
    // given.
    const char* failure;  // what the writer says it lost; null: the system's own words
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in messages instead
// of its raw bytes.
void PrintTo(const PlaceCase& row, std::ostream* out) {
    *out << row.name;
}

constexpr char kVictimText[] = "precious\r\n";

std::string VictimOf(const std::string& path) {
    return path + ".victim";
}

bool PlaceNothing(const std::string&) {
    return true;
}
// The old text is 48 bytes and the new one 16, so a file that was overwritten without being
// emptied first would keep a tail and fail the comparison.
bool PlaceOldReport(const std::string& path) {
    support::WriteFile(path, "an older run's report, longer than the new one\r\n");
    return true;
}
bool PlaceDirectory(const std::string& path) {
    return std::filesystem::create_directory(path);
}
bool DirectoryUnchanged(const std::string& path) {
    return std::filesystem::is_directory(path);
}
// A second name of another user's file.
bool PlaceHardLink(const std::string& path) {
    // The victim has to exist first: CreateHardLinkA takes the new name, then the existing file.
    support::WriteFile(VictimOf(path), kVictimText);
    return CreateHardLinkA(path.c_str(), VictimOf(path).c_str(), nullptr) != 0;
}
// The file's names, as the system counts them (the C++ library's count is always 1 here).
DWORD LinkCount(const std::string& path) {
    // OPEN_EXISTING keeps the check from creating a missing file, which would then count one link.
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    BY_HANDLE_FILE_INFORMATION information{};
    const bool known =
        handle != INVALID_HANDLE_VALUE && GetFileInformationByHandle(handle, &information) != 0;
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
    }
    // Zero stands for a failed query. An open file has at least one name, so zero cannot pass for
    // the expected count of 2.
    return known ? information.nNumberOfLinks : 0;
}
bool HardLinkUnchanged(const std::string& path) {
    // The text alone would not show that the path was deleted and made anew: the victim would keep
    // its text, but its count would drop to 1.
    return support::ReadFile(VictimOf(path)) == kVictimText && LinkCount(path) == 2;
}

class PlacedReportTest : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(PlacedReportTest, OnlyAPlainFileTakesTheBytesUnchanged) {
    support::ScratchDirectory directory;
    const std::string path = directory.File("nuvar-read-num.rep.txt");
    ASSERT_TRUE(GetParam().place(path));
    // A refused place still yields an object, whose state tells of the refusal. The test owns it
    // and deletes it below.
    OutputWriter* writer = OutputWriter::OpenFile(path);
    EXPECT_EQ(writer->IsUsable(), GetParam().usable);
    // Written for refused places too, so that Write and Close are also exercised on an unusable
    // writer.
    writer->Write(std::string(kErrorWord1251) + "\nline two\n");
    writer->Close();
    if (GetParam().failure != nullptr) {
        EXPECT_EQ(writer->Failure(), GetParam().failure);
    } else {
        EXPECT_FALSE(writer->Failure().empty());
    }
    delete writer;
    if (GetParam().usable) {
        // The line feeds must come back without added carriage returns, and the Windows-1251 bytes
        // without conversion.
        EXPECT_EQ(support::ReadFile(path), std::string(kErrorWord1251) + "\nline two\n");
    } else {
        EXPECT_TRUE(GetParam().unchanged(path));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, PlacedReportTest,
    ::testing::Values(PlaceCase{"NewFile", PlaceNothing, true, nullptr, ""},
                      PlaceCase{"OlderReportEmptied", PlaceOldReport, true, nullptr, ""},
                      // CreateFileA itself refuses a directory, in the system's words.
                      PlaceCase{"DirectoryRefused", PlaceDirectory, false, DirectoryUnchanged,
                                nullptr},
                      PlaceCase{"HardLinkRefused", PlaceHardLink, false, HardLinkUnchanged,
                                "Has more than one link"}),
    support::CaseName{});

TEST(WindowsFiles, DeviceNameIsNoReportFile) {
    std::string reason;
    // NUL can be opened for writing like a file, so success in opening is not enough to accept a
    // name.
    EXPECT_EQ(OpenRegularFileForWriting("NUL", &reason), -1);
    EXPECT_EQ(reason, "Not a regular file");
}

// What settles a closed standard descriptor: the C runtime's _dup2 answers 0, not the target.
TEST(WindowsDescriptors, MoveDescriptorPutsTheFileOnTheTargetAndClosesTheSource) {
    support::ScratchDirectory directory;
    const std::string moved = directory.File("moved");
    const std::string replaced = directory.File("replaced");
    const int from = _open(moved.c_str(), _O_WRONLY | _O_CREAT | _O_BINARY, 0600);
    const int to = _open(replaced.c_str(), _O_WRONLY | _O_CREAT | _O_BINARY, 0600);
    ASSERT_GE(from, 0);
    ASSERT_GE(to, 0);
    EXPECT_TRUE(MoveDescriptor(from, to));
    EXPECT_FALSE(IsOpenDescriptor(from));
    // The target number now leads to the file opened as the source, so these bytes belong in
    // "moved".
    EXPECT_EQ(_write(to, "bytes", 5), 5);
    _close(to);
    EXPECT_EQ(support::ReadFile(moved), "bytes");
    // The target's former file was let go before the write and stays empty.
    EXPECT_EQ(support::ReadFile(replaced), "");
}

struct BaseNameCase {
    const char* name;
    const char* path;
    const char* base;
};

void PrintTo(const BaseNameCase& row, std::ostream* out) {
    *out << row.name;
}

class WindowsBaseNameTest : public ::testing::TestWithParam<BaseNameCase> {};

// The dot counts only after the last separator: "C:\v1.2\tool" gives "tool", though its only dot
// is in the directory. Only the last extension goes, so "reader.v2.exe" gives "reader.v2".
TEST_P(WindowsBaseNameTest, AfterTheLastSeparatorBeforeTheLastDot) {
    EXPECT_EQ(BaseNameOfPath(GetParam().path), GetParam().base);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, WindowsBaseNameTest,
    ::testing::Values(BaseNameCase{"Backslashes", "C:\\Tools\\nuvar-read-num.exe",
                                   "nuvar-read-num"},
                      BaseNameCase{"Slashes", "C:/Tools/reader.v2.exe", "reader.v2"},
                      BaseNameCase{"MixedLastIsSlash", "C:\\Tools/sub\\x/name.exe", "name"},
                      BaseNameCase{"DotInDirectoryOnly", "C:\\v1.2\\tool", "tool"}),
    support::CaseName{});

// Holds only while the test executable itself is named windows_test.
TEST(WindowsProgramFile, BaseNameIsTheModulesOwn) {
    EXPECT_EQ(ProgramBaseName(), "windows_test");
}

struct CodePageCase {
    const char* name;
    const char* codeset;
    std::string converted;
};

void PrintTo(const CodePageCase& row, std::ostream* out) {
    *out << row.name;
}

class CodePageTest : public ::testing::TestWithParam<CodePageCase> {};

TEST_P(CodePageTest, Windows1251TextBecomesTheCodePagesBytes) {
    CharsetConverter converter(GetParam().codeset);
    // The ASCII tail must survive under each code page. The six letters become six bytes in 866,
    // twelve in UTF-8, and six question marks where the page lacks them or is unknown.
    EXPECT_EQ(converter.Convert(std::string(kErrorWord1251) + " 9000\n"), GetParam().converted);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, CodePageTest,
    ::testing::Values(
        CodePageCase{"Ansi1251Unchanged", "CP1251", std::string(kErrorWord1251) + " 9000\n"},
        CodePageCase{"Oem866", "CP866", std::string(kErrorWord866) + " 9000\n"},
        CodePageCase{"Utf8", "CP65001", "\xd0\x9e\xd1\x88\xd0\xb8\xd0\xb1\xd0\xba\xd0\xb0 9000\n"},
        CodePageCase{"Latin1252HasNoCyrillic", "CP1252", "?????? 9000\n"},
        CodePageCase{"UnknownPageKeepsAscii", "nonsense", "?????? 9000\n"}),
    support::CaseName{});

// The spool refuses what the report files refuse, and leaves it as it was.
TEST(WindowsSpool, RefusesAHardLinkAndADirectory) {
    support::ScratchDirectory directory;
    const std::string linked = directory.File("linked.jsonl");
    const std::string folder = directory.File("folder.jsonl");
    ASSERT_TRUE(PlaceHardLink(linked));
    ASSERT_TRUE(PlaceDirectory(folder));
    std::string reason;
    EXPECT_EQ(Spool::Open(linked, &reason), nullptr);
    EXPECT_EQ(reason, "Has more than one link");
    EXPECT_TRUE(HardLinkUnchanged(linked));
    EXPECT_EQ(Spool::Open(folder, &reason), nullptr);
    EXPECT_TRUE(DirectoryUnchanged(folder));
    EXPECT_EQ(Spool::Open("NUL", &reason), nullptr);
}

// Appended to only: what was there stays, another writer's line in between is not written
// over, a cut line at the end is followed by a line of its own.
TEST(WindowsSpool, AppendsOnlyAfterWhatIsThere) {
    support::ScratchDirectory directory;
    const std::string path = directory.File("reads.jsonl");
    support::WriteFile(path, "{\"a\":1}\n{\"cut");
    std::string reason;
    std::unique_ptr<Spool> first = Spool::Open(path, &reason);
    std::unique_ptr<Spool> second = Spool::Open(path, &reason);
    ASSERT_NE(first, nullptr) << reason;
    ASSERT_NE(second, nullptr) << reason;
    EXPECT_FALSE(first->WasEmpty());
    std::string failure;
    EXPECT_TRUE(first->Append("{\"b\":2}\n", &failure)) << failure;
    EXPECT_TRUE(second->Append("{\"c\":3}\n", &failure)) << failure;
    EXPECT_TRUE(first->Append("{\"d\":4}\n", &failure)) << failure;
    first.reset();
    second.reset();
    // The second spool opened when the file still ended inside a line.
    EXPECT_EQ(support::ReadFile(path), "{\"a\":1}\n{\"cut\n{\"b\":2}\n\n{\"c\":3}\n{\"d\":4}\n");
    std::unique_ptr<Spool> fresh = Spool::Open(directory.File("new.jsonl"), &reason);
    ASSERT_NE(fresh, nullptr) << reason;
    EXPECT_TRUE(fresh->WasEmpty());
}

// Two writers at once with long lines, each on a file description of its own as two watches
// have: every line whole.
TEST(WindowsSpool, TwoWritersNeverMixALine) {
    support::ScratchDirectory directory;
    const std::string path = directory.File("reads.jsonl");
    constexpr int kLines = 100;
    constexpr size_t kLength = 200000;
    auto write = [&path](char letter) {
        std::string reason;
        std::unique_ptr<Spool> spool = Spool::Open(path, &reason);
        for (int i = 0; spool != nullptr && i < kLines; ++i) {
            std::string failure;
            spool->Append(std::string(kLength, letter) + "\n", &failure);
        }
    };
    std::thread a(write, 'a');
    std::thread b(write, 'b');
    a.join();
    b.join();
    std::istringstream lines(support::ReadFile(path).value_or(""));
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        ASSERT_EQ(line.size(), kLength);
        ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "line " << count;
    }
    EXPECT_EQ(count, 2 * kLines);
}

// The read's id from BCryptGenRandom, loaded from the system folder: version 4, unique.
TEST(WindowsIdentity, IdsComeFromTheSystemsGenerator) {
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::optional<std::string> id = NewUuid();
        ASSERT_TRUE(id.has_value());
        ASSERT_TRUE(std::regex_match(*id, form)) << *id;
        EXPECT_TRUE(seen.insert(*id).second) << *id;
    }
}

// The station's name is the computer's DNS host name: under Wine, the host's own name, as the
// Linux kernel keeps it (the host's root is a drive of Wine's).
TEST(WindowsIdentity, StationIsTheDnsHostName) {
    std::optional<std::string> host = support::ReadFile("Z:\\proc\\sys\\kernel\\hostname");
    ASSERT_TRUE(host.has_value());
    if (!host->empty() && host->back() == '\n') {
        host->pop_back();
    }
    EXPECT_EQ(HostName(), host);
}

}  // namespace
