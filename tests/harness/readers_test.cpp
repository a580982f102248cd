/*
 * Checks how a reader is chosen, how the card's status is asked for, and how names and sessions
 * are kept in the slots, all over the fake PC/SC. ChooseReader reads standard input, so it runs in
 * a child process, and its outcome comes back as one text that the cases compare whole. The status
 * tests run in the test process itself: they open a session in slot 0, then change the card or
 * inject a result code and look at what IsCardActive returns, throws and reports.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/harness.hpp"
#include "harness/testing.hpp"
#include "tests/harness/fixture.hpp"
#include "tests/support/cases.hpp"

namespace {

std::string CurrentSlot() {
    if (ReaderContext.current == nullptr) {
        return "none";
    }
    return std::to_string(ReaderContext.current - ReaderContext.slots);
}

// ChooseReader in a child that reads `input`; the outcome in one line per aspect.
std::string ChooseWithInput(const std::string& input) {
    // The slots, the recorded messages and the counted calls are read inside the child, where
    // ChooseReader has changed them. An int that it throws becomes part of the text, so refusals
    // are compared like any other outcome.
    return RunInChild(input, [] {
        std::string outcome = "returned";
        try {
            ChooseReader();
        } catch (int value) {
            outcome = "threw " + std::to_string(value);
        }
        return outcome + "\n" + HarnessLines() + "name=" + ReaderContext.slots[0].name +
               "\ncurrent=" + CurrentSlot() + "\nlisting session kept=" +
               std::to_string(ReaderContext.slots[0].session != nullptr &&
                              CountOf("SCardReleaseContext") == 0) +
               "\nlist calls=" + std::to_string(CountOf("SCardListReaders")) +
               "\nrest=" + RestOfInput();
    });
}

struct ChoiceCase {
    const char* name;
    std::vector<std::string> readers;
    std::string input;
    std::string expected;
};

// Shows in CTest's list and in failures as its name.
void PrintTo(const ChoiceCase& c, std::ostream* out) {
    *out << c.name;
}

class ChooseReaderTest : public HarnessTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(ChooseReaderTest, ListsAsksAndTakes) {
    const ChoiceCase& c = GetParam();
    // The order of adding is the order of the list, and so decides which number stands for which
    // reader.
    for (const std::string& reader : c.readers) {
        fake::AddReader(reader);
    }
    EXPECT_EQ(ChooseWithInput(c.input), c.expected);
}

// The strings and the table below are initialised in the order of their definition and use one
// another, so this one has to stay above them.
const std::string kListed = "I:1. Found reader: Reader A.\nI:2. Found reader: Reader B.\n";
// A refusal makes two list calls, for the length and for the names. It leaves the slot unnamed and
// none current, but the listing session stays open.
const std::string kRefused = "threw -1\n" + kListed + "E:Incorrect choise!\nname=\ncurrent=none\n" +
                             "listing session kept=1\nlist calls=2\n";

// An accepted number makes four list calls, because the list is fetched again after the answer and
// the name is taken from that second list.
std::string Chosen(const std::string& name, const std::string& rest) {
    return "returned\n" + kListed + "I:Using " + name + ".\nname=" + name +
           "\ncurrent=0\nlisting session kept=1\nlist calls=4\nrest=" + rest;
}

// At most two characters of the answer are read, and a line feed counts as one. "2\n" is used up,
// "+2\n" leaves the line feed, and "123\n" is read as 12, refused as above the list, with "3\n"
// left over. Text after the digit does no harm: "2x" chooses reader 2. With one reader there is no
// question, so the input stays untouched.
const ChoiceCase kChoiceCases[] = {
    {"OneReaderNoQuestion",
     {"Reader A"},
     "9\n",
     "returned\nI:1. Found reader: Reader A.\nI:Using Reader A.\nname=Reader A\ncurrent=0\n"
     "listing session kept=1\nlist calls=4\nrest=9\n"},
    {"Second", {"Reader A", "Reader B"}, "2\n", Chosen("Reader B", "")},
    {"First", {"Reader A", "Reader B"}, "1\n", Chosen("Reader A", "")},
    {"NoLineFeed", {"Reader A", "Reader B"}, "2", Chosen("Reader B", "")},
    {"LeadingBlank", {"Reader A", "Reader B"}, " 2\n", Chosen("Reader B", "\n")},
    {"PlusSign", {"Reader A", "Reader B"}, "+2\n", Chosen("Reader B", "\n")},
    {"TrailingText", {"Reader A", "Reader B"}, "2x\nmore\n", Chosen("Reader B", "\nmore\n")},
    {"AboveTheList", {"Reader A", "Reader B"}, "3\n", kRefused + "rest="},
    {"Zero", {"Reader A", "Reader B"}, "0\n", kRefused + "rest="},
    {"Negative", {"Reader A", "Reader B"}, "-1\n", kRefused + "rest=\n"},
    {"Letter", {"Reader A", "Reader B"}, "x\n", kRefused + "rest="},
    {"EmptyLine", {"Reader A", "Reader B"}, "\n", kRefused + "rest="},
    {"EndOfInput", {"Reader A", "Reader B"}, "", kRefused + "rest="},
    {"OnlyTwoCharactersCount", {"Reader A", "Reader B"}, "123\n", kRefused + "rest=3\n"},
    {"NoReader",
     {},
     "1\n",
     "threw -1\nE:No readers found!\nname=\ncurrent=none\nlisting session kept=1\n"
     "list calls=1\nrest=1\n"},
};

INSTANTIATE_TEST_SUITE_P(Choice, ChooseReaderTest, ::testing::ValuesIn(kChoiceCases),
                         support::CaseName{});

// The number applies to the list as fetched again; when that list no longer holds it, the slot
// keeps the name it had.
using ChooseAgainTest = HarnessTest;

TEST_F(ChooseAgainTest, ListGoneBeforeTheAnswer) {
    fake::AddReader("Reader A");
    fake::AddReader("Reader B");
    // The third list call is the length query of the second fetch. It fails, so no call for the
    // names follows and the count ends at 3.
    fake::Inject("SCardListReaders", SCARD_E_NO_READERS_AVAILABLE, 3);
    // Gives the slot a name beforehand, so that the test can tell a name that was kept from one
    // that was never set.
    SelectFirstReader("Kept");
    EXPECT_EQ(ChooseWithInput("2\n"),
              "returned\n" + kListed +
                  "I:Using Kept.\nname=Kept\ncurrent=0\nlisting session kept=1\nlist calls=3\n"
                  "rest=");
}

// "Using" names the reader as listed; only the slot holds at most 255 bytes of it.
TEST_F(ChooseAgainTest, LongNameIsShownWholeAndStoredCut) {
    const std::string name(300, 'R');
    fake::AddReader(name);
    // One reader is taken without a question, so empty input is enough. The message shows all 300
    // characters, while the slot holds the first 255.
    EXPECT_EQ(ChooseWithInput(""), "returned\nI:1. Found reader: " + name + ".\nI:Using " + name +
                                       ".\nname=" + name.substr(0, 255) +
                                       "\ncurrent=0\nlisting session kept=1\nlist calls=4\nrest=");
}

class CardStatusTest : public HarnessTest {
  protected:
    // Opens a session with a card in slot 0 and makes that slot current, as IsCardActive expects.
    // The session is left to the fixture's TearDown to close.
    void Connect() {
        fake::AddReader("R", fake::Card{});
        SelectFirstReader("R");
        ASSERT_EQ(CIOOpenA("R", nullptr, 3, 2, nullptr, &ReaderContext.slots[0].session), 0);
    }
    // The outcome of IsCardActive: "true", "false" or "threw N".
    static std::string Status() {
        try {
            return IsCardActive() ? "true" : "false";
        } catch (int value) {
            return "threw " + std::to_string(value);
        }
    }
};

// Without a session, or without a current slot at all, the answer is false, and neither PC/SC nor
// the messages see anything of it.
TEST_F(CardStatusTest, NoSessionMeansInactiveWithoutAsking) {
    SelectFirstReader("R");
    EXPECT_EQ(Status(), "false");
    ReaderContext.current = nullptr;
    EXPECT_EQ(Status(), "false");
    EXPECT_TRUE(fake::Calls().empty());
    EXPECT_EQ(HarnessLines(), "");
}

TEST_F(CardStatusTest, AsksForTheInterfaceStatus) {
    Connect();
    EXPECT_EQ(Status(), "true");
    const std::vector<fake::Call> calls = fake::CallsOf("SCardGetAttrib");
    ASSERT_FALSE(calls.empty());
    // The last call is the one that IsCardActive made; opening the session has asked for an
    // attribute before it. The answer is a single byte, hence the buffer length of 1.
    EXPECT_EQ(calls.back().attribute, 0x90301u);
    EXPECT_EQ(calls.back().bufferLength, 1u);
    // The session stays open while the card loses power, so the second answer must come from a new
    // question and not from a remembered one.
    fake::CardIn("R").powered = false;
    EXPECT_EQ(Status(), "false");
    EXPECT_EQ(HarnessLines(), "");
}

struct StatusCase {
    const char* name;
    LONG injected;
    std::string expected;
    std::string lines;
};

// Shows in CTest's list and in failures as its name.
void PrintTo(const StatusCase& c, std::ostream* out) {
    *out << c.name;
}

class CardStatusCodeTest : public CardStatusTest,
                           public ::testing::WithParamInterface<StatusCase> {};

TEST_P(CardStatusCodeTest, TellsWarningsFromFailures) {
    const StatusCase& c = GetParam();
    Connect();
    // The first SCardGetAttrib of the session read the ATR when it was opened.
    fake::Inject("SCardGetAttrib", c.injected, 2);
    EXPECT_EQ(Status(), c.expected);
    EXPECT_EQ(HarnessLines(), c.lines);
}

// Two warnings, an unpowered and a removed card, simply mean that the card is not active. Another
// warning, such as a reset card, is treated like a failure: it is reported and -1 is thrown.
const StatusCase kStatusCases[] = {
    {"Unpowered", static_cast<LONG>(SCARD_W_UNPOWERED_CARD), "false", ""},
    {"Removed", static_cast<LONG>(SCARD_W_REMOVED_CARD), "false", ""},
    {"OtherWarning", static_cast<LONG>(SCARD_W_RESET_CARD), "threw -1",
     "E:Can not get card status"},
    {"Failure", static_cast<LONG>(SCARD_E_NO_SERVICE), "threw -1", "E:Can not get card status"},
};

INSTANTIATE_TEST_SUITE_P(Codes, CardStatusCodeTest, ::testing::ValuesIn(kStatusCases),
                         support::CaseName{});

TEST_F(CardStatusTest, RemovedCardIsInactive) {
    Connect();
    // Here the fake itself takes the card out, in contrast to the injected code above, and the
    // result must be the same.
    fake::RemoveCard("R");
    EXPECT_EQ(Status(), "false");
    EXPECT_EQ(HarnessLines(), "");
}

// A listing session has no card connection: the library refuses with -1 before PC/SC.
TEST_F(CardStatusTest, ListingSessionCannotTell) {
    // Null makes slot 0 current without naming a reader. The session opened next is not null, so
    // this case gets past the check that answers false for a slot without a session.
    SelectFirstReader(nullptr);
    ASSERT_EQ(CIOOpenA(nullptr, nullptr, 1, 2, nullptr, &ReaderContext.slots[0].session), 0);
    EXPECT_EQ(Status(), "threw -1");
    EXPECT_EQ(HarnessLines(), "E:Can not get card status");
    EXPECT_EQ(CountOf("SCardGetAttrib"), 0u);
}

TEST_F(CardStatusTest, CloseReleasesTheCurrentSessionAndKeepsTheName) {
    Connect();
    CloseReader();
    // The pointer must be cleared, or TearDown would close the same session a second time.
    EXPECT_EQ(ReaderContext.slots[0].session, nullptr);
    EXPECT_STREQ(ReaderContext.slots[0].name, "R");
    EXPECT_EQ(CountOf("SCardDisconnect"), 1u);
    EXPECT_EQ(CountOf("SCardReleaseContext"), 1u);
}

TEST(ReaderNameTest, CutTo255BytesInEitherSlot) {
    // This test has no fixture, so it resets the shared slots itself.
    ResetHarnessForTests();
    const std::string longName(300, 'n');
    SelectSecondReader(longName.c_str());
    EXPECT_EQ(std::string(ReaderContext.slots[1].name), longName.substr(0, 255));
    EXPECT_EQ(ReaderContext.current, &ReaderContext.slots[1]);
    SelectFirstReader(longName.c_str());
    EXPECT_EQ(std::string(ReaderContext.slots[0].name), longName.substr(0, 255));
    // A short name stored over 255 bytes must end after its own last character, with nothing of
    // the longer one showing behind it.
    SelectFirstReader("short");
    EXPECT_STREQ(ReaderContext.slots[0].name, "short");
    // Null keeps the stored name and still makes the slot current.
    SelectFirstReader(nullptr);
    EXPECT_STREQ(ReaderContext.slots[0].name, "short");
    EXPECT_EQ(ReaderContext.current, &ReaderContext.slots[0]);
}

}  // namespace
