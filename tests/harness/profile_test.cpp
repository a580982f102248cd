#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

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

// The text in UTF-16 as Windows writes "Unicode": the byte-order mark (unless `mark` is false),
// then each code unit, little-endian unless `bigEndian`.
std::string Utf16(std::u16string_view text, bool bigEndian = false, bool mark = true) {
    std::string bytes;
    const auto put = [&](char16_t unit) {
        const auto high = static_cast<char>(unit >> 8);
        const auto low = static_cast<char>(unit & 0xff);
        bytes += bigEndian ? high : low;
        bytes += bigEndian ? low : high;
    };
    if (mark) {
        put(u'\uFEFF');
    }
    for (const char16_t unit : text) {
        put(unit);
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
    // Notepad's "Unicode" and PowerShell 5's ">": UTF-16 with its mark, in either byte order.
    {"Utf16LittleEndian", Utf16(u"[Readers]\r\n#First=Reader A\r\n#Second=\"B\"\r\n"), 2,
     "Reader A", "B", 1},
    {"Utf16BigEndian", Utf16(u"[readers]\n  #FIRST = Reader A\n#Second=B", true), 2, "Reader A",
     "B", 1},
    {"Utf16WithoutMarkIsBytes", Utf16(u"[Readers]\n#First=A\n", false, false), 0, "", "", -1},
    {"Utf16MarkOnly", Utf16(u""), 0, "", "", -1},
    {"Utf16OddLastByteDropped", Utf16(u"[Readers]\n#First=AB") + "C", 1, "AB", "", 0},
    {"Utf16ZeroEndsValue", Utf16(std::u16string(u"[Readers]\n#First=AB\0CD\n", 20)), 1, "AB", "",
     0},
    {"Utf16OverlongValueCut",
     Utf16(u"[Readers]\n#First=" + std::u16string(300, u'w') + u"\n#Second=B\n"), 2,
     Repeat('w', 255), "B", 1},
    {"Utf16MarkOfUtf8Kept", Utf16(u"[Readers]\n#First=\uFEFFA\n"), 1, "?A", "", 0},
    {"Utf16HugeLines",
     Utf16(u";" + std::u16string(70000, u'c') + u"\n[Readers]\n#First=" +
           std::u16string(40000, u'v') + u"\n#Second=B\n"),
     2, Repeat('v', 255), "B", 1},
    // Only the first 256 + 4096 bytes of a line are held: its closing quote lies beyond them.
    {"QuoteBeyondTheHeldPart", "[Readers]\n#First=\"" + Repeat('q', 5000) + "\"\n#Second=B\n", 2,
     "\"" + Repeat('q', 254), "B", 1},
};

INSTANTIATE_TEST_SUITE_P(Settings, ReadersIniTest, ::testing::ValuesIn(kSettingsCases),
                         support::CaseName{});

// On Linux UTF-16 text becomes the program's Windows-1251; what the code page lacks, "?" (one
// for a character beyond U+FFFF, in two code units). On Windows it is the system's ANSI code
// page, which the tests do not fix.
#if !defined(_WIN32)
// A surrogate pair (U+1F600) whose halves lie in two reads of the file: the value line ends
// "A" at the end of the first 64 KiB, the pair follows, then "B".
std::string PairAcrossReads() {
    std::u16string head = u"[Readers]\n;";
    const std::u16string value = u"\n#First=A";
    constexpr size_t kRead = 65536;
    head.append((kRead - 2) / 2 - 1 - head.size() - value.size(), u'x');
    return Utf16(head + value + u"\U0001F600B\n#Second=C\n");
}

const SettingsCase kWindows1251Cases[] = {
    {"Utf16Cyrillic", Utf16(u"[Readers]\n#First=\u0421\u0447\u0451\u0442 \u2116 1\n"), 1,
     "\xd1\xf7\xb8\xf2 \xb9 1", "", 0},
    {"Utf16OutsideTheCodePage", Utf16(u"[Readers]\n#First=\u00e9\u4e2d\U0001F600x\n"), 1, "???x",
     "", 0},
    {"Utf16LoneSurrogates",
     Utf16(u"[Readers]\n#First=\xdc00"
           u"a\xd800\n#Second=\xd800"),
     2, "?a?", "?", 1},
    {"Utf16PairAcrossReads", PairAcrossReads(), 2, "A?B", "C", 1},
};

INSTANTIATE_TEST_SUITE_P(Windows1251, ReadersIniTest, ::testing::ValuesIn(kWindows1251Cases),
                         support::CaseName{});
#endif

// What stands in the place of readers.ini when it is not a regular file, made in the scratch
// directory. A FIFO comes with a writer that holds it open and has written settings into it.
// Links, FIFOs and alarm() as Linux has them; the Windows writer has its own refusals.
#if !defined(_WIN32)
struct PlacedCase {
    const char* name;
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
