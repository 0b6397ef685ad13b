/*
 * Checks a collection that maps integer values to names, first on its own and then through the
 * named, shared holders that hand it out. The direct tests fill a collection with run-time names
 * and static rows, then read it back by position in value order, including while several threads
 * write to it. The updater and accessor tests compare raw collection pointers to show that the
 * same name leads to the same object, before and after a commit. Committed names stay registered
 * for the rest of the process, so the commit test needs a fresh name.
 */
#include "config/brisko_enum_collection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace BriskoNS {
namespace {

constexpr EnumTableRow kRows[] = {{-1, "MINUS"}, {0, "ZERO"}, {4, "FOUR"}, {9, "NINE"}};

// The counter gives each call its own suffix, such as test_committed_1, so entries left in the
// registry under an earlier name cannot show up in a later test.
std::string UniqueName(const char* base) {
  static std::atomic<int> n{0};
  return std::string("test_") + base + "_" + std::to_string(++n);
}

std::vector<int32_t> Values(RuntimeBriskoEnumCollection& c) {
  std::vector<int32_t> out;
  auto access = c.SortedEntries();
  for (const Entry& e : access.Entries()) out.push_back(e.value);
  return out;
}

TEST(RuntimeBriskoEnumCollection, SetNameAddsRenamesAndClears) {
  RuntimeBriskoEnumCollection c;
  EXPECT_FALSE(c.IsLoaded());

  EXPECT_TRUE(c.SetName(7, ""));  // a new value without a name
  EXPECT_TRUE(c.IsLoaded());
  EXPECT_EQ(c.NameAt(0), "");
  EXPECT_EQ(c.NameCount(), 0u);

  EXPECT_TRUE(c.SetName(7, "SEVEN"));   // a nameless entry gets a name
  EXPECT_TRUE(c.SetName(7, "SIEBEN"));  // renamed in place
  EXPECT_EQ(c.NameAt(0), "SIEBEN");
  EXPECT_EQ(c.NameCount(), 1u);

  EXPECT_TRUE(c.SetName(7, nullptr));  // an existing run-time name is emptied, not removed
  EXPECT_EQ(c.NameAt(0), "");
  // The emptied name still occupies its slot, which the next text for the value takes over, so the
  // count stays at 1 below.
  EXPECT_EQ(c.NameCount(), 1u);
  EXPECT_TRUE(c.SetName(7, "AGAIN"));
  EXPECT_EQ(c.NameAt(0), "AGAIN");
  EXPECT_EQ(c.NameCount(), 1u);

  // NameAt counts positions in value order, not in order of insertion: adding 3 moves 7 from
  // position 0 to position 1, and 2 is then one past the end.
  EXPECT_TRUE(c.SetName(3, "THREE"));
  EXPECT_EQ(Values(c), (std::vector<int32_t>{3, 7}));
  EXPECT_THROW((void)c.NameAt(2), std::out_of_range);
}

TEST(RuntimeBriskoEnumCollection, MergeAddsMissingRowsAndStaticEntriesNameTheirRow) {
  RuntimeBriskoEnumCollection c;
  (void)c.SetName(4, "CONFIGURED");
  (void)c.SetName(2, "TWO");
  EXPECT_FALSE(c.IsMerged());
  // Of the four rows only -1, 0 and 9 are new. Value 4 is already present and 2 has no row, which
  // makes five entries.
  EXPECT_TRUE(c.MergeStaticValues(kRows));
  EXPECT_TRUE(c.IsMerged());
  EXPECT_EQ(Values(c), (std::vector<int32_t>{-1, 0, 2, 4, 9}));

  const std::vector<std::string> names = {"MINUS", "ZERO", "TWO", "CONFIGURED", "NINE"};
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(c.NameAt(i), names[i]) << i;
  {
    auto access = c.SortedEntries();
    EXPECT_TRUE(access[0].isStatic);
    EXPECT_FALSE(access[3].isStatic);  // the configured name was kept
  }

  // False here means that no row was added, not that the merge failed.
  EXPECT_FALSE(c.MergeStaticValues(kRows));  // nothing left to add

  // An empty text on a static entry changes nothing; a text makes it a run-time entry.
  EXPECT_FALSE(c.SetName(9, ""));
  EXPECT_EQ(c.NameAt(4), "NINE");
  EXPECT_TRUE(c.SortedEntries()[4].isStatic);
  EXPECT_TRUE(c.SetName(9, "NEUN"));
  EXPECT_EQ(c.NameAt(4), "NEUN");
  EXPECT_FALSE(c.SortedEntries()[4].isStatic);
}

TEST(RuntimeBriskoEnumCollection, MergeThatAddsNothingLeavesCollectionUnmerged) {
  RuntimeBriskoEnumCollection c;
  // With every row's value already named at run time, the merge finds nothing to add, and IsMerged
  // reports rows added rather than a call made.
  for (const auto& r : kRows) (void)c.SetName(r.value, "X");
  EXPECT_FALSE(c.MergeStaticValues(kRows));
  EXPECT_FALSE(c.IsMerged());
  EXPECT_EQ(Values(c).size(), 4u);
}

TEST(RuntimeBriskoEnumCollection, ConcurrentWritersAndReadersKeepEntriesUniqueAndSorted) {
  RuntimeBriskoEnumCollection c;
  constexpr int kWriters = 4;
  constexpr int kValues = 100;
  std::atomic<bool> done{false};
  std::atomic<bool> orderBroken{false};
  // A starting gate: writers spin until all four of them and the reader have counted themselves
  // in, so that their work overlaps.
  std::atomic<int> started{0};
  std::thread reader([&] {
    ++started;
    while (!done) {
      {
        auto access = c.SortedEntries();
        for (size_t i = 1; i < access.Count(); ++i)
          if (access[i - 1].value >= access[i].value) orderBroken = true;
      }
      // The inner block has ended the access by now, so the reader does not hold it while
      // yielding.
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      ++started;
      while (started < kWriters + 1) std::this_thread::yield();
      // Every writer sets every value, so each value is looked up while others add it.
      std::string name = "N";
      name += std::to_string(w);
      // Since 7 and 100 share no factor, each writer reaches every value once, in a scattered
      // order. Writer 1 goes 1, 8, 15 and so on up to 99, then 6.
      for (int v = 0; v < kValues; ++v) (void)c.SetName((v * 7 + w) % kValues, name);
    });
  }
  // The writers are joined before done is set, so the reader keeps checking the order for as long
  // as anything is being added.
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_FALSE(orderBroken);
  std::vector<int32_t> values = Values(c);
  ASSERT_EQ(values.size(), static_cast<size_t>(kValues));
  for (int v = 0; v < kValues; ++v) EXPECT_EQ(values[v], v);
  EXPECT_LE(c.NameCount(), static_cast<size_t>(kValues));  // renames reuse the name slot
}

TEST(BriskoUpdater, RefusesAnEmptyName) {
  // The cast is needed because a bare nullptr and a string literal would not deduce one element
  // type for the list.
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
    try {
      BriskoUpdater u(name);
      FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Invalid name passed to BriskoUpdater c-tor()");
    }
  }
}

TEST(BriskoUpdater, CommittedCollectionOutlivesItsUpdaters) {
  const std::string name = UniqueName("committed");
  RuntimeBriskoEnumCollection* first = nullptr;
  {
    BriskoUpdater a(name);
    BriskoUpdater b(name);
    first = a.Collection();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(b.Collection(), first);
    (void)first->SetName(1, "ONE");
    EXPECT_EQ(b.NameAt(0), "ONE");

    // The order of commits matters: the first puts the shared collection into the registry, which
    // keeps the pointer in first valid once both updaters are gone.
    a.Commit();  // joins the registry
    EXPECT_EQ(a.Collection(), nullptr);
    b.Commit();  // the name is registered: this holder is released
    EXPECT_EQ(b.Collection(), nullptr);
    EXPECT_THROW(b.NameAt(0), std::out_of_range);
  }
  BriskoUpdater later(name);
  EXPECT_EQ(later.Collection(), first);
  EXPECT_EQ(later.NameAt(0), "ONE");
}

TEST(NamedCollections, AccessorsShareTheCollectionsOfUpdaters) {
  EnumCollectionHolder* services = GetServicesCollection();
  ASSERT_NE(services, nullptr);
  EXPECT_EQ(GetServicesCollection(), services);
  EXPECT_NE(GetProdIDsCollection()->Instance(), services->Instance());
  BriskoUpdater u("Services");
  EXPECT_EQ(u.Collection(), services->Instance());

  // Dropping the accessor's holder leaves the collection to the updater; a new holder finds it.
  RuntimeBriskoEnumCollection* before = services->Instance();
  // The updater u must still be alive here, as it keeps the collection in existence between the
  // two calls. The holder pointer in services is not used after this point.
  EXPECT_EQ(GetServicesCollection(false), nullptr);
  EXPECT_EQ(GetServicesCollection()->Instance(), before);
}

}  // namespace
}  // namespace BriskoNS
