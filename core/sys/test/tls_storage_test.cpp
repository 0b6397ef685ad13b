/*
 * Tests per-thread storage: a receive timestamp for each thread, and typed slots that create an
 * item on demand and delete it at thread end or on Reset. Tracked counts its live instances, so a
 * leaked item shows up as a count other than 0.
 */
#include "core/sys/tls_storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/sys/sys_thread.h"

namespace kx_coreutils_ns {
namespace {

TEST(ThreadStorage, EachThreadGetsItsOwnReceiveTimestampStartingAtZero) {
  uint64_t* mine = GetThreadReceiveTimestamp();
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(*mine, 0u);
  *mine = 77;
  EXPECT_EQ(GetThreadReceiveTimestamp(), mine);

  uint64_t* theirs = nullptr;
  // Starts at 1 so that the 0 expected below must have been read from the other thread's storage.
  uint64_t theirValue = 1;
  std::thread([&] {
    theirs = GetThreadReceiveTimestamp();
    theirValue = *theirs;
  }).join();
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(theirValue, 0u);
  EXPECT_EQ(*mine, 77u);
}

struct Tracked {
  static std::atomic<int> live;
  Tracked() { ++live; }
  ~Tracked() { --live; }
  int value = 0;
};
std::atomic<int> Tracked::live{0};

// Gives 5 when the slot created and initialised its item, and 0 when GetOrCreate failed.
uint32_t UseTracked(void*) {
  Tracked* item = nullptr;
  return NTLSStorage::TLSSlot<Tracked>::Instance().GetOrCreate(item,
                                                               [](Tracked& t) {
                                                                 t.value = 5;
                                                                 return true;
                                                               })
             ? static_cast<uint32_t>(item->value)
             : 0u;
}

TEST(ThreadStorage, ItemIsDeletedBeforeTheThreadCountsAsEnded) {
  SysThread thread;
  ASSERT_EQ(SysThreadCreate(&thread, &UseTracked, nullptr, "tls", false, "f", 1), 0);
  uint32_t code = 0;
  ASSERT_EQ(SysThreadJoinAndClose(&thread, &code, -1), SYS_THREAD_JOIN_ENDED);
  EXPECT_EQ(code, 5u);
  // Checked straight after the join: the item has to be gone by the time the join reports the end.
  EXPECT_EQ(Tracked::live, 0);
}

TEST(ThreadStorage, RefusedInitialiserDeletesTheItemAndStoresNothing) {
  auto& slot = NTLSStorage::TLSSlot<Tracked>::Instance();
  Tracked* item = nullptr;
  EXPECT_FALSE(slot.GetOrCreate(item, [](Tracked&) { return false; }));
  EXPECT_EQ(item, nullptr);
  EXPECT_EQ(slot.Get(), nullptr);
  EXPECT_EQ(Tracked::live, 0);
  ASSERT_TRUE(slot.GetOrCreate(item, [](Tracked&) { return true; }));
  EXPECT_EQ(slot.Get(), item);
  // This thread goes on running, so the item is deleted explicitly to bring the shared count back
  // to 0.
  slot.Reset();
  EXPECT_EQ(Tracked::live, 0);
}

}  // namespace
}  // namespace kx_coreutils_ns
