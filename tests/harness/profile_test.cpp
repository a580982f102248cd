/*
 * Writes variants of readers.ini into a scratch working directory and checks what
 * ReadReaderSettings returns and leaves in ReaderContext: the two names, the current slot and no
 * open session. A second suite, not built on Windows, puts links, a directory and FIFOs in the
 * file's place and limits the time that reading may take. ReaderContext is global, so the fixtures
 * reset it before each case. The last test calls ReadProfileString directly to check its default
 * value and its cutting to the buffer.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <ostream>
#include <string>

#include "harness/harness.hpp"
#include "harness/profile.hpp"
#include "harness/testing.hpp"
#include "tests/harness/fixture.hpp"
#include "tests/support/cases.hpp"

namespace {

struct SettingsCase {
    const char* name;
    std::optional<std::string> file;  // none: no readers.ini at all
    // The number of names found, which is what ReadReaderSettings returns; an empty value does not
    // count.
    int count;
    std::string first;
    std::string second;
    // The second slot is current whenever a second name was found, in whatever order the keys
    // stand in the file; the first slot is current when its name is the only one.
    int current;  // index of the current slot, -1 for none
};

// Shows in CTest's list and in failures as its name.
void PrintTo(const SettingsCase& c, std::ostream* out) {
    *out << c.name;
}

std::string Repeat(char c, size_t n) {
    return std::string(n, c);
}

// Gives the same 4096 bytes on each run. The factor 167 is odd, so 256 consecutive steps go
// through all 256 byte values, and the block holds each of them 16 times, zero bytes and line
// feeds included.
std::string BinaryBytes() {
    std::string bytes;
    for (int i = 0; i < 4096; ++i) {
        bytes.push_back(static_cast<char>((i * 167 + 13) & 0xff));
    }
    return bytes;
}

class ReadersIniTest : public ::testing::TestWithParam<SettingsCase> {
  protected:
    void SetUp() override { ResetHarnessForTests(); }
};

TEST_P(ReadersIniTest, StoresTheNamesFound) {
    const SettingsCase& c = GetParam();
    ScratchDirectory directory;
    // An absent file and an empty one are different cases: without a value nothing is written,
    // while an empty string creates a file of no bytes.
    if (c.file) {
        directory.Write("readers.ini", *c.file);
    }
    EXPECT_EQ(ReadReaderSettings(), c.count);
    EXPECT_EQ(std::string(ReaderContext.slots[0].name), c.first);
    EXPECT_EQ(std::string(ReaderContext.slots[1].name), c.second);
    // The distance between the pointers is the index of the slot; null is mapped to -1 first,
    // because it cannot be subtracted.
    const int current = ReaderContext.current == nullptr
                            ? -1
                            : static_cast<int>(ReaderContext.current - ReaderContext.slots);
    EXPECT_EQ(current, c.current);
    // Reading the settings stores names and opens nothing.
    EXPECT_EQ(ReaderContext.slots[0].session, nullptr);
    EXPECT_EQ(ReaderContext.slots[1].session, nullptr);
}

// One pair of equal quotes is taken off, so "'B'" in double quotes keeps its single ones, and a
// lone quote stays. A second [Readers] section is ignored even for a key that the first one lacks.
// ZeroByteEndsValue needs its explicit length of 23, since the literal would otherwise end at the
// zero byte. In QuoteBeyondTheHeldPart the line is cut at 4352 bytes, so the opening quote has no
// partner and stays as the first of the 255 bytes stored, followed by 254 of the value.
const SettingsCase kSettingsCases[] = {
    {"NoFile", std::nullopt, 0, "", "", -1},
    {"EmptyFile", "", 0, "", "", -1},
    {"FirstOnly", "[Readers]\n#First=Reader A\n", 1, "Reader A", "", 0},
    {"SecondOnly", "[Readers]\n#Second=Reader B\n", 1, "", "Reader B", 1},
    {"Both", "[Readers]\n#First=A\n#Second=B\n", 2, "A", "B", 1},
    {"BothInOtherOrder", "[Readers]\n#Second=B\n#First=A\n", 2, "A", "B", 1},
    {"EmptyValuesAreAbsent", "[Readers]\n#First=\n#Second=   \n", 0, "", "", -1},
    {"KeyWithoutEquals", "[Readers]\n#First\n", 0, "", "", -1},
    {"EmptyQuotesAreAbsent", "[Readers]\n#First=\"\"\n", 0, "", "", -1},
    {"NamesIgnoreCase", "[rEADERS]\n#FIRST=A\n#second=B\n", 2, "A", "B", 1},
    {"ValueKeepsItsCase", "[Readers]\n#First=MiXeD\n", 1, "MiXeD", "", 0},
    {"DoubleQuotesDropped", "[Readers]\n#First=\"  Reader A  \"\n", 1, "  Reader A  ", "", 0},
    {"SingleQuotesDropped", "[Readers]\n#First='R'\n#Second=\"\'B\'\"\n", 2, "R", "'B'", 1},
    {"UnmatchedQuotesKept", "[Readers]\n#First=\"A'\n#Second=\"\n", 2, "\"A'", "\"", 1},
    {"InnerQuotesKept", "[Readers]\n#First=a \"b\" c\n", 1, "a \"b\" c", "", 0},
    {"BlanksAroundIgnored", "  [ Readers ]  \n\t #First \t=  Reader  A \t\n", 1, "Reader  A", "",
     0},
    {"EqualsInValueKept", "[Readers]\n#First=a=b\n", 1, "a=b", "", 0},
    {"CommentLines", "; [Readers]\n[Readers]\n;#First=X\n  ; #Second=Y\n#First=A\n", 1, "A", "", 0},
    {"HashIsNotAComment", "[Readers]\n#First=A\n#Second=#B\n", 2, "A", "#B", 1},
    {"FirstKeyWins", "[Readers]\n#First=A\n#First=B\n", 1, "A", "", 0},
    {"FirstSectionWins", "[Readers]\n#First=A\n[Readers]\n#First=C\n#Second=B\n", 1, "A", "", 0},
    {"OtherSectionsIgnored",
     "#First=X\n[Other]\n#First=Y\n[Readers]\n#Second=B\n[More]\n#First=Z\n", 1, "", "B", 1},
    {"SimilarSectionNames", "[Readers2]\n#First=X\n[Reader]\n#First=Y\n[Readers\n#First=Z\n", 0, "",
     "", -1},
    {"SimilarKeyNames", "[Readers]\nFirst=X\n#Firsts=Y\n# First=Z\n", 0, "", "", -1},
    {"OverlongValueCut", "[Readers]\n#First=" + Repeat('x', 300) + "\n", 1, Repeat('x', 255), "",
     0},
    {"ValueOf255Kept", "[Readers]\n#First=" + Repeat('y', 255) + "\n", 1, Repeat('y', 255), "", 0},
    {"HugeLines",
     Repeat('z', 100000) + "\n[Readers]\n;" + Repeat('c', 100000) +
         "\n#First=" + Repeat('v', 100000) + "\n#Second=B\n",
     2, Repeat('v', 255), "B", 1},
    {"CrLf", "[Readers]\r\n#First=A\r\n#Second=\"B\"\r\n", 2, "A", "B", 1},
    // As a Windows editor saves it in UTF-8; a mark anywhere else is part of its line.
    {"ByteOrderMark", "\xEF\xBB\xBF[Readers]\r\n#First=A\r\n#Second=B\r\n", 2, "A", "B", 1},
    {"ByteOrderMarkBeforeKey", "\xEF\xBB\xBF#First=X\n[Readers]\n\xEF\xBB\xBF#First=Y\n#Second=B\n",
     1, "", "B", 1},
    {"ByteOrderMarkOnly", "\xEF\xBB\xBF", 0, "", "", -1},
    {"ByteOrderMarkTwice", "\xEF\xBB\xBF\xEF\xBB\xBF[Readers]\n#First=A\n", 0, "", "", -1},
    {"ByteOrderMarkInValue",
     "\xEF\xBB\xBF[Readers]\n#First=\xEF\xBB\xBF"
     "A\n",
     1,
     "\xEF\xBB\xBF"
     "A",
     "", 0},
    {"NoFinalLineFeed", "[Readers]\n#First=A\n#Second=B", 2, "A", "B", 1},
    {"EightBitBytesKept", "[Readers]\n#First=\xc8\xec\xff \x80\n", 1, "\xc8\xec\xff \x80", "", 0},
    {"ZeroByteEndsValue", std::string("[Readers]\n#First=AB\0CD\n", 23), 1, "AB", "", 0},
    {"BinaryFile", BinaryBytes(), 0, "", "", -1},
    {"BinaryBeforeSection", BinaryBytes() + "\n[Readers]\n#First=A\n", 1, "A", "", 0},
    // Only the first 256 + 4096 bytes of a line are held: its closing quote lies beyond them.
    {"QuoteBeyondTheHeldPart", "[Readers]\n#First=\"" + Repeat('q', 5000) + "\"\n#Second=B\n", 2,
     "\"" + Repeat('q', 254), "B", 1},
};

INSTANTIATE_TEST_SUITE_P(Settings, ReadersIniTest, ::testing::ValuesIn(kSettingsCases),
                         support::CaseName{});

// What stands in the place of readers.ini when it is not a regular file, made in the scratch
// directory. A FIFO comes with a writer that holds it open and has written settings into it.
// Links, FIFOs and alarm() as Linux has them; the Windows writer has its own refusals.
#if !defined(_WIN32)
struct PlacedCase {
    const char* name;
    // Returns void because the ASSERT macros leave the function with a plain return. A failed one
    // ends the placing, not the test that called it.
    void (*place)();
    int count;  // names found
};

void PrintTo(const PlacedCase& placedCase, std::ostream* out) {
    *out << placedCase.name;
}

constexpr char kSettings[] = "[Readers]\n#First=A\n";
constexpr unsigned kHangLimitSeconds = 10;
// The writing end of the case's FIFO, or -1. It has to stay open during the read, so it is closed
// in TearDown and not where it is opened.
int fifoWriter = -1;

void PlaceLinkToRegularFile() {
    std::ofstream("settings.ini") << kSettings;
    ASSERT_EQ(symlink("settings.ini", "readers.ini"), 0);
}
void PlaceDanglingLink() {
    ASSERT_EQ(symlink("absent.ini", "readers.ini"), 0);
}
// The device delivers zero bytes without end and without a line feed, so a reader that looked for
// the end of the line or of the file would not come back.
void PlaceLinkToEndlessDevice() {
    ASSERT_EQ(symlink("/dev/zero", "readers.ini"), 0);
}
void PlaceDirectory() {
    ASSERT_EQ(mkdir("readers.ini", 0777), 0);
}
void PlaceFifo() {
    ASSERT_EQ(mkfifo("readers.ini", 0666), 0);
    // Linux opens a FIFO for reading and writing without waiting for another party, whereas
    // opening it for writing alone with O_NONBLOCK fails as long as nobody reads.
    fifoWriter = open("readers.ini", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fifoWriter, 0);
    // The terminating zero is left out. Valid settings now wait in the FIFO, so a count of 0 shows
    // that it was refused and not merely found empty.
    ASSERT_EQ(write(fifoWriter, kSettings, sizeof kSettings - 1),
              static_cast<ssize_t>(sizeof kSettings - 1));
}
// Without a writer, a plain open for reading would block; this case checks that the harness does
// not wait there.
void PlaceEmptyFifo() {
    ASSERT_EQ(mkfifo("readers.ini", 0666), 0);
}

class PlacedSettingsTest : public ::testing::TestWithParam<PlacedCase> {
  protected:
    void SetUp() override { ResetHarnessForTests(); }
    void TearDown() override {
        if (fifoWriter >= 0) {
            close(fifoWriter);
            fifoWriter = -1;
        }
    }
};

TEST_P(PlacedSettingsTest, OnlyARegularFileIsReadAndNothingWaits) {
    ScratchDirectory directory;
    GetParam().place();
    // A read that blocks or never ends fails the test instead of stalling the suite.
    alarm(kHangLimitSeconds);
    EXPECT_EQ(ReadReaderSettings(), GetParam().count);
    // Cancels the pending alarm, which would otherwise go off during a later test.
    alarm(0);
    EXPECT_EQ(std::string(ReaderContext.slots[0].name), GetParam().count == 1 ? "A" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Settings, PlacedSettingsTest,
    ::testing::Values(PlacedCase{"LinkToRegularFile", PlaceLinkToRegularFile, 1},
                      PlacedCase{"DanglingLink", PlaceDanglingLink, 0},
                      PlacedCase{"LinkToEndlessDevice", PlaceLinkToEndlessDevice, 0},
                      PlacedCase{"Directory", PlaceDirectory, 0}, PlacedCase{"Fifo", PlaceFifo, 0},
                      PlacedCase{"EmptyFifo", PlaceEmptyFifo, 0}),
    support::CaseName{});

#endif

TEST(ProfileTest, MissingKeyGivesDefaultAndValueFitsTheBuffer) {
    ScratchDirectory directory;
    directory.Write("p.ini", "[S]\nk=value\n");
    // Room for three characters and the terminating zero. The result is the length stored, so
    // "value" gives 3 and "val", and the default "dflt" is cut in the same way to "dfl".
    char buffer[4];
    EXPECT_EQ(ReadProfileString("./p.ini", "S", "k", "d", buffer, sizeof buffer), 3u);
    EXPECT_STREQ(buffer, "val");
    EXPECT_EQ(ReadProfileString("./p.ini", "S", "other", "dflt", buffer, sizeof buffer), 3u);
    EXPECT_STREQ(buffer, "dfl");
    // A file that does not exist acts like a missing key: the default is stored, here the empty
    // string with length 0.
    EXPECT_EQ(ReadProfileString("./none.ini", "S", "k", "", buffer, sizeof buffer), 0u);
    EXPECT_STREQ(buffer, "");
}

}  // namespace
