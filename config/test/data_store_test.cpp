#include "config/data_store.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

using namespace BriskoNS;

namespace {

class DataStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    IntTypeSpec limited;
    limited.SetMinLimit(1);
    limited.SetMaxLimit(10);
    ASSERT_TRUE(m_store.AddIntType("Cofrax.Int", "spec text", true, limited));
    ASSERT_TRUE(m_store.AddStringType("Cofrax.Str", "", false, StringTypeSpec()));
    ASSERT_TRUE(m_store.AddBoolType("Cofrax.Bool", "", false, BoolTypeSpec()));
    ASSERT_TRUE(m_store.SetValue("Cofrax.Int", 0, 5));
  }

  // Best level and its value, or -1 and nothing.
  std::pair<std::int32_t, TypedValue> Best(const char* name) {
    TypedValue v;
    std::int32_t level = 99;
    bool first = false;
    (void)m_store.GetBest(name, v, level, first);
    return {level, v};
  }

  DataStore m_store;
};

}  // namespace

TEST_F(DataStoreTest, DeclaringANameTwiceKeepsTheFirst) {
  EXPECT_FALSE(m_store.AddStringType("Cofrax.Int", "other", false, StringTypeSpec()));
  EXPECT_FALSE(m_store.AddEntry("", "", false, std::make_shared<BoolTypeSpec>()));
  EXPECT_FALSE(m_store.AddEntry("Cofrax.Null", "", false, nullptr));
  std::string specText;
  bool global = false;
  DataStore::SpecPtr spec;
  ASSERT_TRUE(m_store.GetInfo("Cofrax.Int", specText, global, spec));
  EXPECT_EQ(specText, "spec text");
  EXPECT_TRUE(global);
  EXPECT_EQ(spec->TypeCode(), 0);
  EXPECT_FALSE(m_store.GetInfo("Cofrax.Missing", specText, global, spec));
}

TEST_F(DataStoreTest, ReadsReturnTheHighestLevelHoldingAValue) {
  EXPECT_EQ(Best("Cofrax.Int"), std::make_pair(0, TypedValue(5)));
  EXPECT_TRUE(m_store.SetFromText("Cofrax.Int", 1, "7"));
  EXPECT_EQ(Best("Cofrax.Int"), std::make_pair(1, TypedValue(7)));
  EXPECT_TRUE(m_store.SetValue("Cofrax.Int", 2, 9));
  EXPECT_EQ(Best("Cofrax.Int"), std::make_pair(2, TypedValue(9)));

  // Each level stays readable on its own.
  TypedValue v;
  bool first = true;
  ASSERT_TRUE(m_store.GetAt("Cofrax.Int", 0, v, first));
  EXPECT_EQ(v, TypedValue(5));
  EXPECT_FALSE(first);  // GetBest above already reported
  EXPECT_FALSE(m_store.GetAt("Cofrax.Int", -1, v, first));
  EXPECT_FALSE(m_store.GetAt("Cofrax.Int", 3, v, first));
  EXPECT_FALSE(m_store.GetAt("Cofrax.Missing", 0, v, first));
}

TEST_F(DataStoreTest, LevelRulesOfSetAndClear) {
  ASSERT_TRUE(m_store.SetValue("Cofrax.Int", 1, 6));
  ASSERT_TRUE(m_store.SetValue("Cofrax.Int", 2, 8));
  // Below a level that holds a value: refused.
  EXPECT_FALSE(m_store.SetValue("Cofrax.Int", 1, 3));
  EXPECT_FALSE(m_store.SetValue("Cofrax.Int", 0, 3));
  EXPECT_FALSE(m_store.SetValue("Cofrax.Int", -1, 3));
  EXPECT_FALSE(m_store.SetValue("Cofrax.Int", 3, 3));
  ASSERT_TRUE(m_store.ClearValue("Cofrax.Int", 2));
  EXPECT_TRUE(m_store.SetValue("Cofrax.Int", 1, 3));
  EXPECT_EQ(Best("Cofrax.Int"), std::make_pair(1, TypedValue(3)));

  // Above the best level: refused. Clearing 1 over a default leaves the default best.
  EXPECT_FALSE(m_store.ClearValue("Cofrax.Int", 2));
  ASSERT_TRUE(m_store.ClearValue("Cofrax.Int", 1));
  EXPECT_EQ(Best("Cofrax.Int"), std::make_pair(0, TypedValue(5)));

  // Clearing the default under a run-time value leaves the run-time value best.
  ASSERT_TRUE(m_store.SetValue("Cofrax.Int", 2, 4));
  ASSERT_TRUE(m_store.ClearValue("Cofrax.Int", 0));
  EXPECT_EQ(Best("Cofrax.Int"), std::make_pair(2, TypedValue(4)));
  ASSERT_TRUE(m_store.ClearValue("Cofrax.Int", 2));
  EXPECT_EQ(Best("Cofrax.Int").first, -1);  // no value at all; GetBest gives false
  TypedValue v;
  std::int32_t level = 0;
  bool first = false;
  EXPECT_FALSE(m_store.GetBest("Cofrax.Int", v, level, first));
  EXPECT_EQ(level, -1);
}

TEST_F(DataStoreTest, RefusedValuesChangeNothing) {
  EXPECT_FALSE(m_store.SetValue("Cofrax.Int", 1, 11));
  EXPECT_FALSE(m_store.SetValue("Cofrax.Int", 1, true));
  EXPECT_FALSE(m_store.SetFromText("Cofrax.Int", 1, "abc"));
  EXPECT_FALSE(m_store.SetFromText("Cofrax.Int", 1, "0"));  // below the minimum
  EXPECT_FALSE(m_store.SetValue("Cofrax.Str", 2, 1));
  EXPECT_FALSE(m_store.SetValue("Cofrax.Missing", 2, 1));
  EXPECT_EQ(Best("Cofrax.Int"), std::make_pair(0, TypedValue(5)));
  EXPECT_TRUE(m_store.SetFromText("Cofrax.Bool", 1, "Yes"));
  EXPECT_EQ(Best("Cofrax.Bool"), std::make_pair(1, TypedValue(true)));
}

TEST_F(DataStoreTest, ExactlyOneReadOfAKeyIsFirst) {
  TypedValue v;
  bool first = false;
  // A read of an empty level uses up the report too.
  ASSERT_TRUE(m_store.GetAt("Cofrax.Str", 1, v, first));
  EXPECT_TRUE(first);
  EXPECT_TRUE(IsEmptyValue(v));
  ASSERT_TRUE(m_store.GetAt("Cofrax.Str", 1, v, first));
  EXPECT_FALSE(first);

  // Many threads racing for a fresh key's first read: one winner.
  std::atomic<int> firsts{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 16; ++t) {
    readers.emplace_back([&] {
      TypedValue value;
      std::int32_t level = 0;
      bool f = false;
      if (m_store.GetBest("Cofrax.Int", value, level, f) && f) ++firsts;
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(firsts.load(), 1);
}

TEST_F(DataStoreTest, ClearLoadedKeepsDefaultsAndReports) {
  ASSERT_TRUE(m_store.SetValue("Cofrax.Int", 2, 9));
  ASSERT_TRUE(m_store.SetValue("Cofrax.Str", 1, std::string("f")));
  EXPECT_EQ(Best("Cofrax.Int").first, 2);
  ASSERT_TRUE(m_store.ClearLoaded());
  EXPECT_EQ(Best("Cofrax.Int"), std::make_pair(0, TypedValue(5)));
  EXPECT_EQ(Best("Cofrax.Str").first, -1);
  TypedValue v;
  bool first = true;
  ASSERT_TRUE(m_store.GetAt("Cofrax.Int", 0, v, first));
  EXPECT_FALSE(first);  // the report survived
}

TEST_F(DataStoreTest, AliasesNamesAndRemoval) {
  EXPECT_FALSE(m_store.AddAlias("Cofrax.Missing", "Cofrax.Alias"));
  EXPECT_FALSE(m_store.AddAlias("Cofrax.Int", ""));
  TypedValue v;
  std::int32_t level = 0;
  bool first = false;
  ASSERT_TRUE(m_store.GetBest("Cofrax.Int", v, level, first));
  ASSERT_TRUE(m_store.AddAlias("Cofrax.Int", "Cofrax.Alias"));
  ASSERT_TRUE(m_store.GetBest("Cofrax.Alias", v, level, first));
  EXPECT_TRUE(first);  // its own first read
  EXPECT_EQ(v, TypedValue(5));
  // The alias is an entry of its own: changes do not travel between the two.
  ASSERT_TRUE(m_store.SetValue("Cofrax.Alias", 2, 2));
  EXPECT_EQ(Best("Cofrax.Int"), std::make_pair(0, TypedValue(5)));
  // Onto a filed name: true, nothing changes.
  EXPECT_TRUE(m_store.AddAlias("Cofrax.Str", "Cofrax.Alias"));
  EXPECT_EQ(Best("Cofrax.Alias"), std::make_pair(2, TypedValue(2)));

  std::vector<std::string> names{"kept"};
  EXPECT_FALSE(m_store.ListNamesContaining("", names));
  EXPECT_EQ(names.size(), 1u);
  ASSERT_TRUE(m_store.ListNamesContaining("Int", names));
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "Cofrax.Int"}));

  EXPECT_TRUE(m_store.Remove("Cofrax.Alias"));
  EXPECT_TRUE(m_store.Remove("Cofrax.Alias"));
  EXPECT_FALSE(m_store.GetBest("Cofrax.Alias", v, level, first));
  EXPECT_FALSE(m_store.IsEmpty());
  EXPECT_TRUE(DataStore().IsEmpty());
}

TEST(DataStoreInstanceTest, EveryCallerSeesTheSameStore) {
  ASSERT_NE(GetDataStore(), nullptr);
  EXPECT_EQ(GetDataStore(), GetDataStore());
  ASSERT_TRUE(GetDataStore()->AddBoolType("Cofrax.Test.Shared", "", false, BoolTypeSpec()));
  EXPECT_FALSE(GetDataStore()->AddBoolType("Cofrax.Test.Shared", "", false, BoolTypeSpec()));
  (void)GetDataStore()->Remove("Cofrax.Test.Shared");
}

// 50 readers and a writer: every read sees one whole change. The writer sets a long run-time
// text of one repeated letter and clears it again, alternating with file values; a torn change
// would show a level without its value or a text of mixed letters.
TEST(DataStoreStressTest, ReadersNeverSeeAHalfAppliedChange) {
  DataStore store;
  ASSERT_TRUE(store.AddStringType("Cofrax.S", "", false, StringTypeSpec()));
  ASSERT_TRUE(store.SetValue("Cofrax.S", 0, std::string(500, 'd')));
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 50; ++r) {
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        TypedValue v;
        std::int32_t level = -1;
        bool first = false;
        if (!store.GetBest("Cofrax.S", v, level, first)) {
          ++bad;
          continue;
        }
        const auto* s = std::get_if<std::string>(&v);
        const bool whole = s != nullptr && s->size() == 500 &&
                           std::all_of(s->begin(), s->end(), [&](char c) { return c == (*s)[0]; });
        const bool levelMatches =
            whole && ((level == 0 && (*s)[0] == 'd') || (level == 1 && (*s)[0] == 'f') ||
                      (level == 2 && (*s)[0] >= 'g'));
        if (!levelMatches) ++bad;
        ++reads;
      }
    });
  }
  // Changes go on until the readers have read while they ran: on a loaded machine the readers
  // may not be scheduled before the first 400 are done.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; (i < 400 || reads.load() < 1000) && std::chrono::steady_clock::now() < deadline;
       ++i) {
    const char letter = static_cast<char>('g' + i % 20);
    ASSERT_TRUE(store.SetValue("Cofrax.S", 2, std::string(500, letter)));
    ASSERT_TRUE(store.ClearValue("Cofrax.S", 2));
    if (i % 2 == 0) {
      ASSERT_TRUE(store.SetValue("Cofrax.S", 1, std::string(500, 'f')));
    } else {
      ASSERT_TRUE(store.ClearValue("Cofrax.S", 1));
    }
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

TEST(DataStoreLockTest, ExclusiveHoldIsNotStarvedByReadersThatComeBack) {
  // Readers that give their unit back and take one again at once must not keep a waiting
  // writer from ever collecting all units. On one processor the woken writer always finds the
  // unit taken again unless readers wait for it.
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &saved)) {
      CPU_SET(c, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  DataStoreLock lock;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < DataStoreLock::kUnits; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        DataStoreLock::SharedHold hold(lock);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  std::atomic<int> done{0};
  std::thread writer([&] {
    for (int i = 0; i < 20; ++i) {
      DataStoreLock::ExclusiveHold hold(lock);
      ++done;
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (done.load() < 20 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const int reached = done.load();
  stop = true;
  for (auto& r : readers) r.join();
  writer.join();
  ::sched_setaffinity(0, sizeof saved, &saved);
  EXPECT_EQ(reached, 20);
}
