/*
 * Parses small argument lists with ParseCommandLine and then asks FindKey, HasKey and GetKeyValue
 * about one key. The cases pin down that a key starts with one slash or dash, is matched by its
 * beginning and with its case, and that the text after the match is its value. The parsed list is
 * state of the harness that outlives a test, so it is reset before each parse.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/harness.hpp"
#include "harness/testing.hpp"
#include "tests/support/cases.hpp"

namespace {

struct KeyCase {
    const char* name;
    std::vector<const char*> vector;
    const char* key;
    size_t position;  // FindKey's answer: the list's size when the key is absent
    bool present;
    std::string value;
};

// Shows in CTest's list and in failures as its name.
void PrintTo(const KeyCase& c, std::ostream* out) {
    *out << c.name;
}

class KeyTest : public ::testing::TestWithParam<KeyCase> {
  protected:
    void SetUp() override { ResetHarnessForTests(); }
};

TEST_P(KeyTest, FindsKeyAndValue) {
    const KeyCase& c = GetParam();
    ParseCommandLine(static_cast<int>(c.vector.size()), c.vector.data());
    EXPECT_EQ(FindKey(c.key), c.position);
    EXPECT_EQ(HasKey(c.key), c.present);
    EXPECT_EQ(GetKeyValue(c.key), c.value);
}

// Positions count stored entries, not the arguments as passed: with "prog", "", null, "", "/aX"
// the empty and null ones are dropped and the key stands at 1. An absent key gives the number of
// stored entries, so "prog", "a", "log" answers 3.
const KeyCase kKeyCases[] = {
    {"SlashValueGlued", {"prog", "/aReader 1"}, "a", 1, true, "Reader 1"},
    {"DashSameAsSlash", {"prog", "-aReader"}, "a", 1, true, "Reader"},
    {"EqualsSignIsPartOfValue", {"prog", "/a=R"}, "a", 1, true, "=R"},
    {"BareKeyHasEmptyValue", {"prog", "/a"}, "a", 1, true, ""},
    {"PrefixMatches", {"prog", "/logfile"}, "log", 1, true, "file"},
    {"LongerKeyByPrefix", {"prog", "/pauseonerrors"}, "pauseonerror", 1, true, "s"},
    {"TextShorterThanKey", {"prog", "/lo"}, "log", 2, false, ""},
    {"CaseMatters", {"prog", "/A"}, "a", 2, false, ""},
    {"DoubleDashIsNotLog", {"prog", "--log"}, "log", 2, false, ""},
    {"DoubleDashKeepsOneDash", {"prog", "--log"}, "-log", 1, true, ""},
    {"PlainArgumentIsNoKey", {"prog", "a", "log"}, "a", 3, false, ""},
    {"FirstOccurrenceWins", {"prog", "/aX", "/aY"}, "a", 1, true, "X"},
    {"LaterKeyFound", {"prog", "/b2", "/aX"}, "a", 2, true, "X"},
    {"EmptyAndNullSkipped", {"prog", "", nullptr, "", "/aX"}, "a", 1, true, "X"},
    {"ProgramNameIsClassified", {"/a/prog", "/aX"}, "a", 0, true, "/prog"},
    {"ProgramNameAsPlainEntry", {"./prog", "-pauseonerror"}, "pauseonerror", 1, true, ""},
    {"NoEntries", {}, "a", 0, false, ""},
};

INSTANTIATE_TEST_SUITE_P(Keys, KeyTest, ::testing::ValuesIn(kKeyCases), support::CaseName{});

TEST(ArgumentListTest, ParsesOnlyTheCountGiven) {
    ResetHarnessForTests();
    const char* vector[] = {"prog", "/aX", "/bY"};
    // The count of 2 leaves "/bY" unread although the array holds it, so two entries are stored
    // and the absent key b answers 2.
    ParseCommandLine(2, vector);
    EXPECT_TRUE(HasKey("a"));
    EXPECT_FALSE(HasKey("b"));
    EXPECT_EQ(FindKey("b"), 2u);
}

}  // namespace
