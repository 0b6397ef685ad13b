/*
 * Exercises named blocks through which holders in one process share a single counted instance. The
 * first holder of a name creates the object, later ones raise the count, and the release that
 * brings the count to zero destroys it. Counted records constructions and destructions in static
 * counters, which the fixture resets before each test, and a fresh name per test keeps blocks
 * apart. Further tests cover type separation, mapping names, a constructor that throws and eight
 * threads racing to be first.
 */
#include "config/mm_shared_pointer_block.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kx_core_ns {
namespace {

// Counts constructions and destructions; can be told to fail its construction.
struct Counted {
  // The counters are static because the block creates the object itself; the tests see only
  // totals. They are atomic because the race test constructs from several threads.
  static inline std::atomic<int> created{0};
  static inline std::atomic<int> destroyed{0};
  static inline std::atomic<bool> failNext{false};
  static inline std::atomic<int> spin{0};
  Counted() {
    // The flag clears itself as it fires, so just one construction fails. The throw comes before
    // the count is raised, and no destructor runs for such an object, so neither total moves.
    if (failNext.exchange(false)) throw std::bad_alloc();
    // Widen the window between raising the count and storing the address.
    for (int i = 0; i < 20000; ++i) spin.fetch_add(1, std::memory_order_relaxed);
    ++created;
  }
  ~Counted() { ++destroyed; }
  int payload = 7;
};

// A second C++ type, used to ask for a block that already belongs to Counted and for blocks whose
// mapping name alone matters.
struct Other {
  int value = 0;
};

class MMSharedPointerBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Counted::created = 0;
    Counted::destroyed = 0;
    Counted::failNext = false;
  }
  // A name no other test uses.
  static std::string Unique(const char* base) {
    // Counts on through the whole process, so two tests that pass the same base still get
    // different names.
    static int n = 0;
    return std::string(base) + "_" + std::to_string(++n);
  }
};

TEST_F(MMSharedPointerBlockTest, HoldersOfOneNameShareOneInstanceUntilTheLastRelease) {
  const std::string name = Unique("shared");
  // The holders live on the heap because ReleaseAndDelete also deletes the holder it is given.
  auto* a = new MMSharedPointerBlock<Counted>(name.c_str());
  auto* b = new MMSharedPointerBlock<Counted>(name.c_str());
  ASSERT_NE(a->Instance(), nullptr);
  EXPECT_EQ(a->Instance(), b->Instance());
  EXPECT_EQ(a->ReferenceCount(), 2);
  EXPECT_EQ(Counted::created, 1);

  ReleaseAndDelete(a);
  EXPECT_EQ(Counted::destroyed, 0);
  // Reading the payload through the second holder shows that the object outlives the first one.
  EXPECT_EQ(b->Instance()->payload, 7);
  EXPECT_EQ(b->ReferenceCount(), 1);
  ReleaseAndDelete(b);
  EXPECT_EQ(Counted::destroyed, 1);
}

TEST_F(MMSharedPointerBlockTest, LastReleaseClearsTheBlockAndTheNextHolderStartsAfresh) {
  const std::string name = Unique("fresh");
  MMSharedPointerBlock<Counted> keepOpen(name.c_str());  // keeps the block while others come and go
  keepOpen.Release();
  EXPECT_EQ(keepOpen.ReferenceCount(), 0);
  EXPECT_EQ(keepOpen.Instance(), nullptr);
  EXPECT_EQ(Counted::destroyed, 1);
  keepOpen.Release();  // a release without attachment changes nothing
  EXPECT_EQ(keepOpen.ReferenceCount(), 0);

  // The block is still open but holds no object, so this holder must construct a second one
  // instead of reusing the destroyed address.
  MMSharedPointerBlock<Counted> next(name.c_str());
  EXPECT_EQ(Counted::created, 2);
  EXPECT_EQ(next.ReferenceCount(), 1);
  // The released holder sees the new object too, so Instance reads the shared block and not an
  // address remembered from its own attachment.
  EXPECT_EQ(keepOpen.Instance(), next.Instance());
  next.Release();
}

TEST_F(MMSharedPointerBlockTest, TypeNameSeparatesBlocksAndAnotherTypeNeverSharesOne) {
  const std::string name = Unique("typed");
  MMSharedPointerBlock<Counted> a(name.c_str(), "TypeA");
  MMSharedPointerBlock<Counted> b(name.c_str(), "TypeB");
  EXPECT_NE(a.Instance(), b.Instance());
  EXPECT_EQ(Counted::created, 2);

  // The same mapping name for another C++ type: refused rather than handing out a wrong type.
  MMSharedPointerBlock<Other> wrong(name.c_str(), "TypeA");
  EXPECT_EQ(wrong.Instance(), nullptr);
  // The refused holder was not counted, and its release below must not take away the reference
  // that a still holds.
  EXPECT_EQ(a.ReferenceCount(), 1);
  wrong.Release();
  a.Release();
  b.Release();
  EXPECT_EQ(Counted::destroyed, 2);
}

TEST_F(MMSharedPointerBlockTest, MappingNameCarriesProcessTypeAndObjectName) {
  EXPECT_EQ(GetMMSPBPrefix(), "KX_MMSPB" + std::to_string(::getpid()) + "_");
  MMSharedPointerBlock<Other> typed("ExchIds", "Coll");
  EXPECT_EQ(typed.MappingName(), GetMMSPBPrefix() + "Coll_ExchIds");
  // An empty type name drops its underscore as well, giving prefix plus "Store".
  MMSharedPointerBlock<Other> untyped("Store", "");
  EXPECT_EQ(untyped.MappingName(), GetMMSPBPrefix() + "Store");
  typed.Release();
  untyped.Release();
}

TEST_F(MMSharedPointerBlockTest, FailedCreationThrowsAndLeavesTheBlockUnclaimed) {
  const std::string name = Unique("failing");
  Counted::failNext = true;
  try {
    MMSharedPointerBlock<Counted> h(name.c_str());
    FAIL() << "no exception";
  } catch (const std::bad_alloc& e) {
    // The standard library on this platform gives a plain std::bad_alloc another text, so the
    // expected one comes from an exception derived from it.
    EXPECT_STREQ(e.what(), "bad allocation");
  }
  MMSharedPointerBlock<Counted> h(name.c_str());
  ASSERT_NE(h.Instance(), nullptr);
  // A count of 1 shows that the failed attempt left no reference behind; otherwise this holder
  // would be the second.
  EXPECT_EQ(h.ReferenceCount(), 1);
  h.Release();
}

TEST_F(MMSharedPointerBlockTest, ConcurrentFirstUsersAllSeeTheOneInstance) {
  for (int round = 0; round < 20; ++round) {
    const std::string name = Unique("race");
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<Counted*> seen(kThreads);
    std::vector<MMSharedPointerBlock<Counted>*> holders(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread reports in and waits for the other seven, so that the constructors start as
        // close together as possible.
        ++ready;
        while (ready < kThreads) std::this_thread::yield();
        // Every thread writes only its own slot of the two vectors, which therefore need no lock;
        // they are read after the joins.
        holders[t] = new MMSharedPointerBlock<Counted>(name.c_str());
        seen[t] = holders[t]->Instance();
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
      // A null here would mean that a thread saw the raised count before the creator had stored
      // the address.
      ASSERT_NE(seen[t], nullptr) << "round " << round << " thread " << t;
      EXPECT_EQ(seen[t], seen[0]);
    }
    EXPECT_EQ(holders[0]->ReferenceCount(), kThreads);
    for (auto* h : holders) ReleaseAndDelete(h);
  }
  // Twenty rounds with one construction each, however many threads took part.
  EXPECT_EQ(Counted::created, 20);
  EXPECT_EQ(Counted::destroyed, 20);
}

}  // namespace
}  // namespace kx_core_ns
