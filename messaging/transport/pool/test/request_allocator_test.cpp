/*
 * Checks how pool buffers are cut into equal slots that serve as typed records, and how those
 * records move between their users and an allocator's queue of free ones. A carve takes one
 * buffer, hands one slot to the caller and queues the others; Recycle queues a record again or
 * releases it, and Drain empties the queue so that its buffers can go back to the pool. Tests that
 * compare pool counts must therefore give back their records and drain before the second count.
 * The KXMPool tests cover the layer above, which opens a set of allocators on a named pool.
 */
#include "messaging/transport/pool/request_allocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "messaging/transport/pool/kxm_pool.h"
#include "messaging/transport/pool/pool_lists.h"
#include "messaging/transport/pool/pool_manager.h"
#include "messaging/transport/pool/shared_handle_ref.h"
#include "messaging/transport/pool/smq_queue.h"
#include "messaging/transport/pool/test/pool_fixture.h"
#include "messaging/transport/sys/test/captured_log.h"

namespace kx_smq_ns {
namespace {

using test::Params;
using test::TestPool;

struct PoolCounts {
  uint32_t buffers, entries;
  bool operator==(const PoolCounts&) const = default;
};
PoolCounts Counts(const TestPool& p) {
  return {lists::Count(p.pool->Bank0().FreeBufferList()),
          lists::Count(p.pool->Bank0().FreeEntryList())};
}

TEST(RequestTypes, SlotsLimitsAndNamesFollowTheRecordSize) {
  // A slot is the record plus 8 bytes, rounded up to a multiple of 8: 208 gives 216, and 8192 /
  // 216 leaves 37 whole slots. Likewise 1 + 8 = 9 becomes 16 and 12 + 8 = 20 becomes 24.
  EXPECT_EQ(SlotsPerBuffer(8192, 208), 37u);  // 37 x 216 = 7992
  EXPECT_EQ(AllocatorLimit(8192, 208), 113u);
  EXPECT_EQ(AllocatorLimit(8192, 16), 1024u);
  EXPECT_EQ(SlotsPerBuffer(1000, 48), 17u);  // tasks: 17 x 56 = 952
  EXPECT_EQ(SlotsPerBuffer(1000, 16), 41u);  // task handles
  EXPECT_EQ(SlotSize(1), 16u);
  EXPECT_EQ(SlotSize(12), 24u);
  // The type fills the upper 32 bits and the record size the next 16, so 0x601 with size 16 (0x10)
  // gives 00000601, 0010 and a closing 0001. The queue name is this key as 16 hex digits behind G
  // for global or L for local.
  EXPECT_EQ(RequestTypeKey(0x601, 16), 0x0000060100100001ull);
  EXPECT_EQ(AllocatorName(RequestTypeKey(0x601, 16), false), "G0000060100100001");
  EXPECT_EQ(AllocatorName(RequestTypeKey(0x804, 48), true), "L0000080400300001");
}

TEST(RequestAllocator, CarvesABufferIntoSlotsAndDrainsThemBack) {
  TestPool p("ra", Params(8, 64, 8, 8192, 1, true));
  ASSERT_TRUE(p.pool);
  const PoolCounts start = Counts(p);
  RequestAllocator a(request::kStopListen, 208);
  ASSERT_TRUE(a.Open(p.pool));
  EXPECT_EQ(a.Queue().Name(), "G0000060600d00001");
  EXPECT_EQ(a.Queue().State().Acquire(), kQueueGlobalAllocator);
  EXPECT_EQ(a.Limit(), 113u);

  sIPCMessagePtr record;
  ASSERT_TRUE(a.TakeOrCarve(record, 0));
  EXPECT_EQ(TypeKeyOf(record), RequestTypeKey(0x606, 208));
  // Free slots count as well as the one handed out: 36 queued and 1 held make 37, so the buffer
  // cannot go back while records of it wait in the queue.
  EXPECT_EQ(record.Buffer().RefCount().Acquire(), 37);
  EXPECT_EQ(a.Held(), 36u);
  EXPECT_EQ(SlotOffsetOf(record), 0u);

  sIPCMessagePtr second;
  ASSERT_TRUE(a.Take(second));
  EXPECT_NE(SlotOffsetOf(second), 0u);
  EXPECT_EQ(SlotOffsetOf(second) % 216, 0u);
  a.Recycle(second);
  a.Recycle(record);
  EXPECT_EQ(a.Held(), 37u);
  EXPECT_FALSE(record.IsValid());

  a.Drain();
  EXPECT_EQ(a.Held(), 0u);
  // The queue is still open here, so the match also shows that an open queue keeps nothing from
  // the two counted lists.
  EXPECT_EQ(Counts(p), start);
}

TEST(RequestAllocator, GlobalQueuesAreFoundByNameLocalOnesAreNew) {
  TestPool p("ra", Params(8, 64, 8, 4096));
  ASSERT_TRUE(p.pool);
  RequestAllocator first(0x601, 16), second(0x601, 16);
  ASSERT_TRUE(first.Open(p.pool));
  ASSERT_TRUE(second.Open(p.pool));
  // Type and size give both the same key and so the same queue name; the second Open joins the
  // queue that the first one made.
  EXPECT_EQ(first.Queue(), second.Queue());
  sIPCMessagePtr r;
  ASSERT_TRUE(first.Carve(r, 0));
  EXPECT_EQ(second.Held(), first.Held());  // free records are shared
  // The record was carved through the other allocator, but both push to and drain one queue, so
  // either may finish the work.
  second.Recycle(r);
  second.Drain();

  RequestAllocator l1(0x801, 16), l2(0x801, 16);
  ASSERT_TRUE(l1.OpenLocal(p.pool));
  ASSERT_TRUE(l2.OpenLocal(p.pool));
  EXPECT_NE(l1.Queue(), l2.Queue());
  EXPECT_EQ(l1.Queue().State().Acquire(), kQueueLocalAllocator);
  l1.CloseLocal();
  l2.CloseLocal();
}

TEST(RequestAllocator, RecordsBeyondTheLimitOrFromAnotherPoolAreReleased) {
  TestPool p("ra", Params(8, 64, 8, 512)), other("ra", Params(8, 64, 8, 512));
  ASSERT_TRUE(p.pool && other.pool);
  const PoolCounts start = Counts(p);
  RequestAllocator a(0x605, 216);  // two slots per 512-byte buffer, limit 7
  RequestAllocator foreign(0x605, 216);
  ASSERT_TRUE(a.Open(p.pool));
  ASSERT_TRUE(foreign.Open(other.pool));
  std::vector<sIPCMessagePtr> records(10);
  for (auto& r : records) ASSERT_TRUE(a.TakeOrCarve(r, 0));
  // Ten records at two slots a buffer use up five buffers exactly, which leaves no free slot in
  // the queue.
  EXPECT_EQ(a.Held(), 0u);
  foreign.Recycle(records[0]);  // pools differ: released
  EXPECT_EQ(foreign.Held(), 0u);
  // Nine records come back here, since the first was already released and its pointer is empty.
  // The queue takes them until it stands one above the limit; what comes after that is released.
  for (auto& r : records) a.Recycle(r);
  EXPECT_EQ(a.Held(), a.Limit() + 1);  // the limit check and the push are not one step
  a.Drain();
  EXPECT_EQ(Counts(p), start);
}

// A buffer is cut while few stack entries are free: only the slots that got an entry are
// records, and the buffer's reference count must equal its slots in use, so that it goes back
// with its last record and a count of the pool finds nothing lost. The buffer held a message
// before, whose bytes lie where the slots' usage counts go.
TEST(RequestAllocator, ACutShortOfEntriesCountsOnlyTheSlotsItCut) {
  TestPool p("ra", Params(8, 64, 8, 512));
  ASSERT_TRUE(p.pool);
  const PoolCounts start = Counts(p);
  uint32_t used = kNoHandle;
  {
    sIPCMessagePtr message;
    ASSERT_TRUE(p.pool->AllocateBuffer(message, 0));
    // A usage word made of these bytes reads as a positive count, so a slot that the cut left
    // untouched would look in use if the old text stayed there.
    std::memset(message.Buffer().Data(), 0x21, p.pool->DataSize());  // text
    // The handle must be read before the release, which empties the pointer.
    used = message.Entry().Buffer().Relaxed();
    message.Release();
  }
  RequestAllocator a(request::kDestination, 24);  // 16 slots of 32 bytes in a 512-byte buffer
  ASSERT_TRUE(a.Open(p.pool));
  std::vector<EntryRef> taken;
  // Takes the free stack entries until none is left; the three given back below then allow three
  // records out of the 16 slots.
  for (EntryRef entry; p.pool->AllocateStackEntry(entry);) taken.push_back(entry);
  ASSERT_GE(taken.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    p.pool->ReturnQueueEntry(taken.back());
    taken.pop_back();
  }

  sIPCMessagePtr record;
  ASSERT_TRUE(a.Carve(record, 0));
  const BufferSlot buffer = record.Buffer();
  ASSERT_EQ(record.Entry().Buffer().Relaxed(), used);  // the message's buffer, freed last
  // One of the three entries went to the record handed out, the other two to queued records.
  EXPECT_EQ(a.Held(), 2u);
  uint32_t inUse = 0;
  // Looks at all 16 slots, not just the three that were cut, because leftover bytes would show up
  // in the other 13.
  for (uint32_t k = 0; k < SlotsPerBuffer(p.pool->DataSize(), 24); ++k)
    if (buffer.SlotUsage(k * SlotSize(24)).Acquire() > 0) ++inUse;
  EXPECT_EQ(inUse, 3u);
  EXPECT_EQ(buffer.RefCount().Acquire(), 3);

  for (const EntryRef& entry : taken) p.pool->ReturnQueueEntry(entry);
  // Releasing drops one of the three buffer references and the drain drops the other two. With a
  // count of 16 the buffer would stay taken and the comparison below would fail.
  ReleaseRequest(record);
  a.Drain();
  EXPECT_EQ(Counts(p), start);
}

TEST(KXMPool, OpensItsAllocatorsAndReservesTheCriticalRecords) {
  TestPool p("kp", Params(32, 64, 16, 8192, 1, true));
  ASSERT_TRUE(p.pool);
  const PoolCounts start = Counts(p);
  {
    // The inner block ends the pool object before the counts are compared, as its reserved records
    // hold buffers until then.
    kxm::ipc::cKXMPool pool;
    ASSERT_TRUE(pool.Open(p.name, false));
    for (uint32_t type : kGlobalOpenOrder) EXPECT_TRUE(pool.Allocator(type)->IsOpen()) << type;
    // One whole buffer has been cut in advance: 37 slots of 216 bytes, all of them waiting in the
    // queue.
    EXPECT_EQ(pool.Allocator(0x606)->Held(), 37u);
    EXPECT_GT(pool.Allocator(0x504)->Held(), 0u);
    EXPECT_GT(pool.Allocator(0x607)->Held(), 0u);
    EXPECT_EQ(pool.Allocator(0x501), nullptr);
  }
  EXPECT_EQ(Counts(p), start);
}

TEST(KXMPool, ConnectFailsWhenCriticalRecordsCannotBeCut) {
  TestPool p("kp", Params(32, 64, 16, 200, 1, true));  // below one 216-byte slot
  ASSERT_TRUE(p.pool);
  kxm::sys::testing::CapturedLog log;
  EXPECT_FALSE(kxm::ipc::cPoolManager::Instance()->Connect(p.name, false));
  // The reservation failure is logged first and the failed connect after it. An absent pool ends
  // in the same second id, so the first entry is what tells the two cases apart.
  EXPECT_EQ(log.ids(), (std::vector<uint32_t>{10118618, 10118605}));
  EXPECT_EQ(log.lines()[0].text, "Failed to reserve all critical buffers for KXMPool");

  log.clear();
  EXPECT_FALSE(kxm::ipc::cPoolManager::Instance()->Connect(p.name + "absent", false));
  ASSERT_EQ(log.ids(), (std::vector<uint32_t>{10118617, 10118605}));
  EXPECT_NE(log.lines()[0].text.find("Unable to connect to IPC pool named " + p.name + "absent;"),
            std::string::npos);
}

TEST(KXMPool, ConnectMakesANewPoolCurrentAndTheOldOneLivesWithItsHolders) {
  TestPool a("kp", Params(32, 64, 16, 8192, 1, true)), b("kp", Params(32, 64, 16, 8192));
  ASSERT_TRUE(a.pool && b.pool);
  auto* manager = kxm::ipc::cPoolManager::Instance();
  kxm::sys::testing::CapturedLog log;
  ASSERT_TRUE(manager->Connect(a.name, false));
  ASSERT_EQ(log.ids(), std::vector<uint32_t>{10118606});
  EXPECT_NE(log.lines()[0].text.find("Successfully Connected to IPC Pool with name " + a.name +
                                     " and 1 data bank(s) in "),
            std::string::npos);
  EXPECT_NE(log.lines()[0].text.find("SMQApiVersion=0x2040100 SMQMemoryVersion=0x2040100"),
            std::string::npos);
  // This pointer keeps the first pool object usable after the next Connect has replaced it as the
  // current one.
  auto held = manager->GetPool();
  ASSERT_TRUE(manager->Connect(b.name, false));
  EXPECT_NE(manager->GetPool(), held);
  EXPECT_EQ(held->Pool()->Name(), a.name);
  EXPECT_EQ(manager->GetExecutionRequestManager()->GetPool()->Name(), b.name);

  // A record of the old pool given back to the new pool's allocator is released normally.
  const PoolCounts before = Counts(a);
  sIPCMessagePtr old;
  ASSERT_TRUE(held->Allocator(0x601)->TakeOrCarve(old, 0));
  manager->GetPool()->Allocator(0x601)->Recycle(old);
  EXPECT_FALSE(old.IsValid());
  // The carve also queued the buffer's other slots with the old pool's allocator; the buffer is
  // free again once these are drained too.
  held->Allocator(0x601)->Drain();
  EXPECT_EQ(Counts(a), before);
}

}  // namespace
}  // namespace kx_smq_ns
