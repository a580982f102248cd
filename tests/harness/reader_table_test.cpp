// The watch's reader table without a clock or PC/SC: lists and wait answers in, the readers due
// out. The states are PC/SC's bits, as cardio hands them over.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "harness/reader_table.hpp"
#include "tests/fakepcsc/pcsc_api.hpp"

namespace {

using cardio::ReaderStatus;
using cardio::ReaderWait;
using Names = std::vector<std::string>;

ReaderStatus Present(uint32_t events, uint32_t more = 0) {
    return ReaderStatus(SCARD_STATE_PRESENT | more | (events << 16));
}
ReaderStatus Empty(uint32_t events) {
    return ReaderStatus(SCARD_STATE_EMPTY | (events << 16));
}

// The table's own records with the states given, as a wait that was done reports them.
std::vector<ReaderWait> Reported(const ReaderTable& table, const std::vector<ReaderStatus>& now) {
    std::vector<ReaderWait> records = table.WaitRecords();
    for (size_t i = 0; i < records.size() && i < now.size(); ++i) {
        records[i].status = now[i];
    }
    return records;
}

TEST(ReaderTable, ReadersThatStayKeepWhatWasSeenAndTheListSaysWhatCameAndWent) {
    ReaderTable table(std::nullopt);
    ListChange change = table.Relist({"A", "B"});
    EXPECT_EQ(change.added, (Names{"A", "B"}));
    EXPECT_TRUE(change.removed.empty());
    EXPECT_TRUE(change.changed);
    table.Update(Reported(table, {Present(1), Empty(0)}));
    table.Serve("A");

    change = table.Relist({"C", "A"});
    EXPECT_EQ(change.added, Names{"C"});
    EXPECT_EQ(change.removed, Names{"B"});
    EXPECT_TRUE(change.changed);
    EXPECT_EQ(table.Names(), (Names{"C", "A"}));
    // A keeps its state and that it was read; C is unknown, as the next wait is told.
    EXPECT_EQ(table.StatusOf("A"), Present(1));
    EXPECT_TRUE(table.Due().empty());
    const std::vector<ReaderWait> records = table.WaitRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].name, "C");
    EXPECT_EQ(records[0].status, ReaderStatus{});
    EXPECT_EQ(table.StatusOf("B"), std::nullopt);

    change = table.Relist({"C", "A"});
    EXPECT_FALSE(change.changed);
    EXPECT_TRUE(change.added.empty() && change.removed.empty());
    // The same names in another order are another list.
    EXPECT_TRUE(table.Relist({"A", "C"}).changed);
}

TEST(ReaderTable, WatchesOnlyTheReaderNamed) {
    ReaderTable table(std::string("B"));
    EXPECT_EQ(table.Relist({"A", "B", "C"}).added, Names{"B"});
    EXPECT_EQ(table.Names(), Names{"B"});
    const ListChange change = table.Relist({"A"});
    EXPECT_TRUE(change.added.empty());
    EXPECT_EQ(change.removed, Names{"B"});
    EXPECT_TRUE(table.Empty());
}

// A card is due once: again only after it left (the reader seen empty) or, when the change came
// between two waits, once PC/SC's count of cards says another card is there.
TEST(ReaderTable, ACardIsDueOnceUntilAnotherComes) {
    ReaderTable table(std::nullopt);
    table.Relist({"A", "B"});
    StatusChange change = table.Update(Reported(table, {Present(0), Empty(0)}));
    EXPECT_TRUE(change.changed);
    EXPECT_EQ(table.Due(), Names{"A"});
    table.Serve("A");
    EXPECT_TRUE(table.Due().empty());

    // Our own read made the card busy: a change, but no new card.
    change = table.Update(Reported(table, {Present(0, SCARD_STATE_INUSE), Empty(0)}));
    EXPECT_TRUE(change.changed);
    EXPECT_TRUE(change.cardsOut.empty());
    EXPECT_TRUE(table.Due().empty());

    // Taken out and put in between two waits: the count of cards tells.
    table.Update(Reported(table, {Present(2), Empty(0)}));
    EXPECT_EQ(table.Due(), Names{"A"});
    table.Serve("A");

    change = table.Update(Reported(table, {Empty(3), Present(1)}));
    EXPECT_EQ(change.cardsOut, Names{"A"});
    EXPECT_EQ(table.Due(), Names{"B"});
    // Back in: due again, as it was seen empty.
    table.Update(Reported(table, {Present(4), Present(1)}));
    EXPECT_EQ(table.Due(), (Names{"A", "B"}));
    EXPECT_FALSE(table.Update(Reported(table, {Present(4), Present(1)})).changed);
}

TEST(ReaderTable, AMuteCardIsNoneToReadAndAReaderGoneAsksForTheList) {
    ReaderTable table(std::nullopt);
    table.Relist({"A", "B"});
    StatusChange change = table.Update(Reported(table, {Present(0, SCARD_STATE_MUTE), Present(0)}));
    EXPECT_FALSE(change.readerGone);
    EXPECT_EQ(table.Due(), Names{"B"});
    table.Serve("B");
    change = table.Update(
        Reported(table, {Present(0, SCARD_STATE_MUTE), ReaderStatus(SCARD_STATE_UNAVAILABLE)}));
    EXPECT_TRUE(change.readerGone);
    EXPECT_EQ(change.cardsOut, Names{"B"});
    // Back with its card: it was not seen empty, but a reader gone forgets what it read.
    table.Update(Reported(table, {Present(0, SCARD_STATE_MUTE), Present(0)}));
    EXPECT_EQ(table.Due(), Names{"B"});
}

TEST(ReaderTable, AStateSeenOutsideItsWaitsIsKept) {
    ReaderTable table(std::nullopt);
    table.Relist({"A"});
    table.Update(Reported(table, {Present(0, SCARD_STATE_EXCLUSIVE)}));
    EXPECT_TRUE(table.StatusOf("A")->HeldExclusively());
    table.Saw("A", Present(0));
    EXPECT_EQ(table.WaitRecords()[0].status, Present(0));
    table.Saw("Z", Present(0));  // not watched: nothing
    EXPECT_EQ(table.Names(), Names{"A"});
    table.Clear();
    EXPECT_TRUE(table.Empty());
    EXPECT_TRUE(table.WaitRecords().empty());
}

}  // namespace
