/*
 * Checks the collection of number pairs on its own, then through the updater that fills it and the
 * reader that looks it up by name. Collections are shared by name: a committed one outlives its
 * updater, while one that only a reader created goes with that reader. The last test reads while
 * another thread adds.
 */
#include "config/enum_relationship.h"

#include "config/brisko_updater.h"

#include <gtest/gtest.h>

#include <thread>

using namespace BriskoNS;
using Pairs = std::vector<EnumRelationshipCollection::Pair>;

TEST(EnumRelationshipCollectionTest, RefusesDuplicatesAndSortsByLhsThenRhs) {
  EnumRelationshipCollection c;
  EXPECT_TRUE(c.Add(1, 2));
  EXPECT_FALSE(c.Add(1, 2));
  EXPECT_EQ(c.GetSorted(), (Pairs{{1, 2}}));

  c.Clear();
  EXPECT_TRUE(c.GetSorted().empty());
  // The pairs come in unsorted, with a shared left side of 1 and a negative one, so both sort keys
  // and signed order count.
  for (auto [l, r] : Pairs{{5, 1}, {1, 9}, {1, 3}, {-2, 7}}) EXPECT_TRUE(c.Add(l, r));
  EXPECT_EQ(c.GetSorted(), (Pairs{{-2, 7}, {1, 3}, {1, 9}, {5, 1}}));
  // An addition after a sorted read is placed by the next read.
  EXPECT_TRUE(c.Add(0, 0));
  EXPECT_EQ(c.GetSorted(), (Pairs{{-2, 7}, {0, 0}, {1, 3}, {1, 9}, {5, 1}}));
}

TEST(EnumRelationshipReaderTest, SeesCommittedCollectionsAndNothingForUnknownNames) {
  {
    BriskoUpdater<EnumRelationshipCollection> first("RelTest.Committed");
    (void)first.Collection()->Add(3, 4);
    (void)first.Collection()->Add(3, 1);
    first.Commit();
    // A second updater of the name works on the same collection and gives its hold back.
    BriskoUpdater<EnumRelationshipCollection> second("RelTest.Committed");
    // Refused because the pair is already there, which shows that both updaters share one
    // collection.
    EXPECT_FALSE(second.Collection()->Add(3, 4));
  }
  EnumRelationshipReader reader("RelTest.Committed");
  EXPECT_EQ(reader.Collection()->GetSorted(), (Pairs{{3, 1}, {3, 4}}));

  {
    EnumRelationshipReader unknown("RelTest.NeverDeclared");
    EXPECT_TRUE(unknown.Collection()->GetSorted().empty());
    (void)unknown.Collection()->Add(1, 1);
  }
  // The reader's collection went with its last holder.
  EnumRelationshipReader again("RelTest.NeverDeclared");
  EXPECT_TRUE(again.Collection()->GetSorted().empty());
}

TEST(EnumRelationshipCollectionTest, ReadersRacingTheLoaderAlwaysSeeASortedSnapshot) {
  EnumRelationshipCollection c;
  std::atomic<bool> done{false};
  std::thread loader([&] {
    // Each i is different, so no pair repeats and 2000 remain. The left sides run 2, 1, 0, 36, so
    // additions keep arriving out of order.
    for (int i = 2000; i > 0; --i) (void)c.Add(i % 37, i);
    done = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        const Pairs snap = c.GetSorted();
        ASSERT_TRUE(std::is_sorted(snap.begin(), snap.end()));
      }
    });
  }
  loader.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(c.GetSorted().size(), 2000u);
}
