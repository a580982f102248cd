// The serial numbers a watch keeps to tell a card read before: the first read's sequence, and the
// bound, beyond which the card read longest ago is forgotten first.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "harness/read_before.hpp"

namespace {

TEST(SerialsRead, GivesTheFirstReadOfACardReadBefore) {
    SerialsRead serials;
    EXPECT_EQ(serials.Read("0471220935", 1), std::nullopt);
    EXPECT_EQ(serials.Read("0471220936", 2), std::nullopt);
    EXPECT_EQ(serials.Read("0471220935", 3), 1u);
    // Still the first read, however often it comes again.
    EXPECT_EQ(serials.Read("0471220935", 7), 1u);
    EXPECT_EQ(serials.Kept(), 2u);
}

// Three kept: a fourth card forgets the one read longest ago, and a card read again counts as
// read latest.
TEST(SerialsRead, ForgetsTheCardReadLongestAgoBeyondItsBound) {
    SerialsRead serials(3);
    serials.Read("A", 1);
    serials.Read("B", 2);
    serials.Read("C", 3);
    EXPECT_EQ(serials.Read("A", 4), 1u);  // A is now the latest, B the oldest
    EXPECT_EQ(serials.Read("D", 5), std::nullopt);
    EXPECT_EQ(serials.Kept(), 3u);
    EXPECT_EQ(serials.Read("A", 6), 1u);
    EXPECT_EQ(serials.Read("C", 7), 3u);
    EXPECT_EQ(serials.Read("B", 8), std::nullopt);  // forgotten: a first read again
    EXPECT_EQ(serials.Read("D", 9), std::nullopt);  // and it pushed D, the oldest then, out
    EXPECT_EQ(serials.Kept(), 3u);
}

// The whole bound of a watch: the first card is forgotten by the 100,001st other.
TEST(SerialsRead, KeepsTheLastHundredThousand) {
    SerialsRead serials;
    for (uint32_t i = 0; i < kSerialsKept; ++i) {
        ASSERT_EQ(serials.Read(std::to_string(i), i + 1), std::nullopt);
    }
    EXPECT_EQ(serials.Read("0", kSerialsKept + 1), 1u);
    EXPECT_EQ(serials.Read("new", kSerialsKept + 2), std::nullopt);
    EXPECT_EQ(serials.Kept(), kSerialsKept);
    EXPECT_EQ(serials.Read("1", kSerialsKept + 3), std::nullopt);  // the oldest then
    EXPECT_EQ(serials.Read("0", kSerialsKept + 4), 1u);
}

}  // namespace
