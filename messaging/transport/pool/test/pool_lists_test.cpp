#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "messaging/transport/pool/mm_shared_pool.h"
#include "messaging/transport/pool/shared_atomic.h"
#include "messaging/transport/pool/shared_handle_ref.h"
#include "messaging/transport/pool/shared_object_ref.h"
#include "messaging/transport/pool/test/pool_fixture.h"

namespace kx_smq_ns {
namespace {

using test::Params;
using test::TestPool;

uint32_t FreeBuffers(TestPool& tp) { return lists::Count(tp.owner->Bank0().FreeBufferList()); }
uint32_t FreeEntries(TestPool& tp) { return lists::Count(tp.owner->Bank0().FreeEntryList()); }

TEST(PoolLists, PushReportsThresholdAndTagsWrapWithExactCount) {
  TestPool tp("lists", Params(0, 2, 0, 64));
  ASSERT_TRUE(tp.pool);
  alignas(8) uint8_t head_bytes[16];
  const ListHead head(head_bytes);
  head.Init();
  EntryRef a, b;
  ASSERT_TRUE(tp.pool->AllocateStackEntry(a));
  ASSERT_TRUE(tp.pool->AllocateStackEntry(b));
  EXPECT_EQ(lists::Push(head, kNoHandle, a.m_entry), SMQ_INVALID_ENTRY);
  EXPECT_EQ(lists::Push(head, a.m_handle, a.m_entry), SMQ_THRESHOLD_MET);  // empty -> 1
  EXPECT_EQ(lists::Push(head, b.m_handle, b.m_entry), SMQ_OK);
  EntryRef out;
  ASSERT_TRUE(tp.pool->ListPop(head, out));
  EXPECT_EQ(out.m_handle, b.m_handle);  // last in, first out
  EXPECT_EQ(out.m_entry.Next().Acquire(), kNoHandle);
  ASSERT_TRUE(tp.pool->ListPop(head, out));
  EXPECT_FALSE(tp.pool->ListPop(head, out));

  // 65536 push/pop pairs move the tag by 3 each: it wraps within bits 18..31, the count stays.
  ASSERT_EQ(lists::Push(head, a.m_handle, a.m_entry), SMQ_THRESHOLD_MET);
  const uint32_t start_tag = head.CountTag().Acquire() >> 18;
  for (int i = 0; i < 65536; ++i) {
    ASSERT_EQ(lists::Push(head, b.m_handle, b.m_entry), SMQ_OK);
    ASSERT_TRUE(tp.pool->ListPop(head, out));
    ASSERT_EQ(lists::Count(head), 1u);
  }
  const uint32_t end_tag = head.CountTag().Acquire() >> 18;
  EXPECT_EQ(end_tag, (start_tag + 3 * 65536) & 0x3FFF);
  uint64_t old = 0;
  ASSERT_TRUE(lists::TakeAll(head, old));
  EXPECT_EQ(static_cast<uint32_t>(old) & kCountMask, 1u);
  EXPECT_EQ(lists::Count(head), 0u);
  EXPECT_FALSE(lists::TakeAll(head, old));
}

TEST(PoolBuffers, DuplicatesRecycleWithTheLastReference) {
  TestPool tp("dup", Params(0, 4, 2, 64));
  ASSERT_TRUE(tp.pool);
  const uint32_t buffers = FreeBuffers(tp), entries = FreeEntries(tp);
  sIPCMessagePtr m1, m2, m3;
  ASSERT_TRUE(tp.pool->AllocateBuffer(m1, 0));
  EXPECT_EQ(m1.Buffer().RefCount().Acquire(), 1);
  ASSERT_TRUE(m1.Duplicate(m2));
  ASSERT_TRUE(m1.Duplicate(m3));
  EXPECT_EQ(m2.Buffer(), m1.Buffer());
  EXPECT_EQ(m1.Buffer().RefCount().Acquire(), 3);
  EXPECT_EQ(FreeEntries(tp), entries - 2);
  m1.Release();
  m2.Release();
  EXPECT_EQ(FreeBuffers(tp), buffers - 1);  // only the entries came back
  EXPECT_EQ(FreeEntries(tp), entries);
  m3.Release();
  EXPECT_EQ(FreeBuffers(tp), buffers);
  EXPECT_FALSE(m3.IsValid());
}

TEST(PoolBuffers, ReleasingTheFirstOfAChainReturnsAll) {
  TestPool tp("chain", Params(0, 0, 4, 64));
  ASSERT_TRUE(tp.pool);
  sIPCMessagePtr m[3];
  for (auto& p : m) ASSERT_TRUE(tp.pool->AllocateBuffer(p, 0));
  EXPECT_EQ(FreeBuffers(tp), 1u);
  // Link buffer 0 -> 1 -> 2 through the entries of the following buffers.
  m[0].Buffer().Chain().Release(m[1].Handle());
  m[1].Buffer().Chain().Release(m[2].Handle());
  m[1].Detach();
  m[2].Detach();
  m[0].Release();
  EXPECT_EQ(FreeBuffers(tp), 4u);
  // Every buffer came back with a fresh header.
  std::set<uint8_t*> seen;  // buffer addresses
  for (int i = 0; i < 4; ++i) {
    sIPCMessagePtr p;
    ASSERT_TRUE(tp.pool->AllocateBuffer(p, 0));
    EXPECT_EQ(p.Buffer().Chain().Acquire(), kNoHandle);
    EXPECT_EQ(p.Buffer().RefCount().Acquire(), 1);
    seen.insert(p.Buffer().Address());
    p.Detach();
  }
  EXPECT_EQ(seen.size(), 4u);
}

TEST(PoolBuffers, ExhaustionAndWaitingForBuffers) {
  TestPool tp("exh", Params(0, 4, 1, 64));
  ASSERT_TRUE(tp.pool);
  sIPCMessagePtr a, b;
  ASSERT_TRUE(tp.pool->AllocateBuffer(a, 0));
  EXPECT_FALSE(tp.pool->AllocateBuffer(b, 0));   // one-bank pool: no expansion
  EXPECT_FALSE(tp.pool->AllocateBuffer(b, 20));  // times out
  a.Release();
  // With a waiter of a running process counted and expansion off, the no-wait form leaves the
  // free buffer alone.
  const WaiterSlot slot = tp.owner->Bank0().WaiterSlotAt(0);
  slot.Pid().Release(static_cast<uint32_t>(getpid()));
  slot.Count().Add(1);
  EXPECT_FALSE(tp.pool->AllocateBuffer(b, 0));
  slot.Count().Sub(1);
  slot.Pid().Release(0);
  EXPECT_TRUE(tp.pool->AllocateBuffer(b, 0));
  // Returning a buffer known only by its handle.
  const uint32_t handle = b.Entry().Buffer().Acquire();
  const BufferSlot buf = b.Buffer();
  tp.pool->ReturnQueueEntry(EntryRef{b.Entry(), b.Handle()});
  b.Detach();
  EXPECT_EQ(FreeBuffers(tp), 0u);
  tp.pool->FreeBufferByHandle(buf, handle);
  EXPECT_EQ(FreeBuffers(tp), 1u);
}

TEST(PoolBuffers, FreeBufferEntryWithABadHandleIsDroppedNotSpunOn) {
  // A free-buffer entry whose buffer handle names no buffer sits at the head of the list.
  TestPool tp("badfree", Params(0, 4, 2, 64));
  ASSERT_TRUE(tp.pool);
  sIPCMessagePtr m;
  ASSERT_TRUE(tp.pool->AllocateBuffer(m, 0));
  m.Entry().Buffer().Release(MakeHandle(0, 9999));
  tp.pool->RecycleBuffer(m.Buffer(), EntryRef{m.Entry(), m.Handle()});
  m.Detach();
  const uint32_t entries = FreeEntries(tp);
  // In a child, so that a spinning allocation cannot hang the test run.
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(10);
    sIPCMessagePtr a, b;
    if (!tp.pool->AllocateBuffer(a, 1000)) _exit(1);  // the good buffer behind the bad entry
    _exit(tp.pool->AllocateBuffer(b, 0) ? 2 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The bad entry went to the free stack entries without its handle.
  EXPECT_EQ(FreeEntries(tp), entries + 1);
  EXPECT_EQ(FreeBuffers(tp), 0u);
}

TEST(PoolBuffers, ExhaustionAddsABankWhenAllowed) {
  TestPool tp("exp", Params(0, 0, 2, 64, 3), true);
  ASSERT_TRUE(tp.pool);
  std::vector<sIPCMessagePtr> held(5);
  for (auto& p : held) ASSERT_TRUE(tp.pool->AllocateBuffer(p, 0));
  EXPECT_EQ(tp.pool->MappedBanks(), 3u);
  EXPECT_EQ(HandleBank(held[4].Entry().Buffer().Acquire()), 2u);
  sIPCMessagePtr more;
  ASSERT_TRUE(tp.pool->AllocateBuffer(more, 0));
  sIPCMessagePtr none;
  EXPECT_FALSE(tp.pool->AllocateBuffer(none, 0));  // all three banks used up
}

// Sets the wait of the claims made while it lives.
class ClaimWait {
 public:
  explicit ClaimWait(std::chrono::milliseconds wait)
      : m_previous(SharedCounter::SetClaimWait(wait)) {}
  ~ClaimWait() { SharedCounter::SetClaimWait(m_previous); }

 private:
  std::chrono::milliseconds m_previous;
};

// A pool of two buffers, one of them held through a slot reference alone (its queue entry given
// back), the reference stored with the given access count and slot offset.
struct BufferHeldBySlot {
  BufferHeldBySlot(const char* tag, int16_t access, uint16_t offset)
      : tp(tag, Params(0, 8, 2, 100)) {
    sIPCMessagePtr m;
    if (!tp.pool || !tp.pool->AllocateBuffer(m, 0)) return;
    handle = m.Entry().Buffer().Acquire();
    tp.pool->ReturnQueueEntry(EntryRef{m.Entry(), m.Handle()});
    m.Detach();
    SharedCounter::Store(shared, SharedHandle{access, offset, handle});
  }
  bool Held() const { return handle != kNoHandle; }
  uint64_t Word() const {
    uint64_t word;
    std::memcpy(&word, shared, sizeof word);
    return word;
  }
  TestPool tp;
  uint32_t handle = kNoHandle;
  alignas(8) uint8_t shared[8] = {};
};

// A reader killed while it resolved the reference never gives its access back: a claim (the
// daemon's release of that process among them) waits a bounded time, then leaves the reference in
// place, its buffer held, instead of waiting for good.
TEST(PoolBuffers, AClaimGivesUpOnAReaderThatNeverFinishes) {
  BufferHeldBySlot held("claim2", 1, 0);
  ASSERT_TRUE(held.Held());
  TestPool& tp = held.tp;
  SharedHandle claimed;
  EXPECT_FALSE(SharedCounter::TryClaim(held.shared, claimed));
  EXPECT_TRUE(claimed.Empty());
  EXPECT_EQ(SharedCounter::Load(held.shared).m_buffer, held.handle);
  EXPECT_EQ(FreeBuffers(tp), 1u);
  SharedCounter::Store(held.shared, SharedHandle{0, 0, held.handle});
  ASSERT_TRUE(SharedCounter::TryClaim(held.shared, claimed));
  tp.pool->ReleaseClaimed(claimed);
  EXPECT_EQ(FreeBuffers(tp), 2u);
}

// A reader stopped or descheduled inside its read past the wait of a claim that releases: the
// claim goes on without it, no reader takes the value any more, and the reader that leaves last
// releases it, so that nothing stays held (it stayed held for good).
TEST(PoolBuffers, AReleaseThatGaveUpOnAStoppedReaderIsDoneWhenTheLastReaderLeaves) {
  const ClaimWait shortWait(std::chrono::milliseconds(1));
  BufferHeldBySlot held("claim3", 0, 0);
  ASSERT_TRUE(held.Held());
  TestPool& tp = held.tp;
  const SharedHandleRef place(held.shared);
  ASSERT_TRUE(place.EnterRead());  // a reader resolving it is stopped here
  SharedObjectRef::ClaimAndRelease(*tp.pool, place);
  EXPECT_EQ(FreeBuffers(tp), 1u);
  ASSERT_TRUE(place.EnterRead());  // a second reader comes, finds nothing to take, and stays
  EXPECT_TRUE(place.Empty());
  SharedHandle claimed;
  EXPECT_FALSE(SharedCounter::TryClaim(held.shared, claimed));
  place.LeaveRead(*tp.pool);  // the stopped reader runs again
  EXPECT_EQ(FreeBuffers(tp), 1u);
  place.LeaveRead(*tp.pool);
  EXPECT_EQ(FreeBuffers(tp), 2u);
  EXPECT_EQ(held.Word(), uint64_t{kNoHandle} << 32);  // empty, no reader and no mark left
}

// Readers killed inside their reads leave their access counts behind: at the top of the count's
// 15 bits a further reader is refused, so that the count is never carried into the release mark
// (a reader leaving then released the reference under the others still reading) or into the
// slot offset.
TEST(PoolBuffers, AReferenceAtTheTopOfItsAccessCountRefusesFurtherReaders) {
  BufferHeldBySlot held("claim4", 0x7FFE, 8);
  ASSERT_TRUE(held.Held());
  TestPool& tp = held.tp;
  const uint64_t before = held.Word();
  const SharedHandleRef place(held.shared);
  ASSERT_TRUE(place.EnterRead());  // the last reader the count takes
  int entered = 0;
  for (int i = 0; i < 2; ++i) entered += place.EnterRead() ? 1 : 0;
  EXPECT_EQ(entered, 0);
  sIPCMessagePtr copy;
  EXPECT_FALSE(CopyFromHandle(copy, tp.pool, place));
  for (int i = 0; i < entered; ++i) place.LeaveRead(*tp.pool);
  place.LeaveRead(*tp.pool);
  EXPECT_EQ(FreeBuffers(tp), 1u);  // still held by the reference
  EXPECT_EQ(held.Word(), before);
}

}  // namespace
}  // namespace kx_smq_ns

namespace kx_smq_ns {
namespace {

// Cuts the buffer of `m` into slots of 16 bytes for 8-byte records, slot 1 (offset 16) in use
// once, and points `m`'s entry at slot offset `slot`.
BufferSlot Slice(sIPCMessagePtr& m, uint32_t slot) {
  const BufferSlot buf = m.Buffer();
  buf.Kind().Release((8u << 16) | 1);
  buf.Type().Release(0x1234);
  m.Entry().Word1().Release(slot);
  buf.SlotUsage(16).Release(1);
  return buf;
}

TEST(PoolBuffers, SlicedBufferReturnsWithItsLastSlot) {
  TestPool tp("slice", Params(0, 8, 2, 100));
  ASSERT_TRUE(tp.pool);
  sIPCMessagePtr a, b;
  ASSERT_TRUE(tp.pool->AllocateBuffer(a, 0));
  const BufferSlot buf = Slice(a, 16);
  ASSERT_TRUE(a.Duplicate(b));
  EXPECT_EQ(buf.SlotUsage(16).Acquire(), 2);  // the slot's usage count, not the buffer's
  EXPECT_EQ(buf.RefCount().Acquire(), 1);
  a.Release();
  EXPECT_EQ(FreeBuffers(tp), 1u);
  b.Release();
  EXPECT_EQ(FreeBuffers(tp), 2u);
  EXPECT_EQ(buf.Kind().Acquire(), kPlainKind);
}

TEST(PoolBuffers, MisalignedSlotOffsetsFromSharedMemoryTouchNothing) {
  // A slot offset that is not a multiple of 4 would make a usage count straddle other fields
  // (and perhaps a cache line), so it is treated like an offset beyond the buffer.
  TestPool tp("slotalign", Params(0, 8, 2, 100));
  ASSERT_TRUE(tp.pool);
  sIPCMessagePtr a, b;
  ASSERT_TRUE(tp.pool->AllocateBuffer(a, 0));
  uint8_t* buf = Slice(a, 18).Address();
  uint8_t before[64];
  std::memcpy(before, buf, sizeof before);
  EXPECT_FALSE(a.Duplicate(b));
  SharedHandle claimed{0, 18, a.Entry().Buffer().Acquire()};
  tp.pool->ReleaseClaimed(claimed);
  a.Release();
  EXPECT_EQ(std::memcmp(before, buf, sizeof before), 0);
  EXPECT_EQ(FreeBuffers(tp), 1u);  // the entry came back, the buffer stays held
}

TEST(PoolBuffers, ClaimingASlotReferenceWaitsForItsReader) {
  // The claim's bound is not what this test shows: a loaded machine may keep the test's thread
  // from finishing the reader for longer than the bound.
  const ClaimWait longWait(std::chrono::minutes(10));
  BufferHeldBySlot held("claim", 1, 0);  // a reader is resolving it
  ASSERT_TRUE(held.Held());
  TestPool& tp = held.tp;
  uint8_t* shared = held.shared;
  const uint32_t handle = held.handle;
  SharedHandle claimed;
  std::atomic<bool> done{false};
  std::thread claimer([&] { done = SharedCounter::TryClaim(shared, claimed); });
  for (int i = 0; i < 1000 && !done; ++i) std::this_thread::yield();
  EXPECT_FALSE(done.load());
  SharedCounter::Store(shared, SharedHandle{0, 0, handle});  // the reader finished
  claimer.join();
  ASSERT_TRUE(done.load());
  EXPECT_EQ(claimed.m_buffer, handle);
  EXPECT_TRUE(SharedCounter::Load(shared).Empty());
  SharedHandle again;
  EXPECT_FALSE(SharedCounter::TryClaim(shared, again));  // nothing left to take
  EXPECT_EQ(FreeBuffers(tp), 1u);
  tp.pool->ReleaseClaimed(claimed);
  EXPECT_TRUE(claimed.Empty());
  EXPECT_EQ(FreeBuffers(tp), 2u);
}

}  // namespace
}  // namespace kx_smq_ns
