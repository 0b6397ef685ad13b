// The chained-buffer manager: size classes, last-in first-out reuse and whole chains going back.
#include "messaging/client/buffer_manager.h"

#include <gtest/gtest.h>

namespace kx_coreutils_ns {
namespace {

TEST(BufferManager, SmallRequestsShareTheClassSizeAndLargeOnesAreNotKept) {
  IntrusiveRef<BufferManager> manager(new BufferManager());
  // A request of 100 is raised to the class size of 32768, while 40000 lies above it and keeps its
  // exact size.
  IntrusiveRef<ChainedBuffer> small = manager->GetBuffer(100);
  EXPECT_EQ(small->Size(), 32768u);
  IntrusiveRef<ChainedBuffer> large = manager->GetBuffer(40000);
  EXPECT_EQ(large->Size(), 40000u);
  large.Reset();
  EXPECT_EQ(manager->FreeCount(), 0u);  // deleted, not kept
  small.Reset();
  EXPECT_EQ(manager->FreeCount(), 1u);
}

TEST(BufferManager, ReturnedBuffersAreHandedOutLastInFirstOut) {
  IntrusiveRef<BufferManager> manager(new BufferManager());
  IntrusiveRef<ChainedBuffer> a = manager->GetBuffer(32768), b = manager->GetBuffer(32768);
  ChainedBuffer* const addressA = a.get();
  ChainedBuffer* const addressB = b.get();
  a.Reset();
  b.Reset();
  // The temporary reference ends with this statement, so b goes back on top of the free list and
  // the next request gets it again.
  EXPECT_EQ(manager->GetBuffer(1).get(), addressB);
  IntrusiveRef<ChainedBuffer> first = manager->GetBuffer(1);
  EXPECT_EQ(first.get(), addressB);
  // b is still held by first, which leaves a as the next free buffer.
  EXPECT_EQ(manager->GetBuffer(1).get(), addressA);
}

TEST(BufferManager, ReleasingTheHeadOfAChainReturnsEveryBuffer) {
  IntrusiveRef<BufferManager> manager(new BufferManager());
  IntrusiveRef<ChainedBuffer> head = manager->GetBuffer(10);
  // A plain pointer that owns nothing: head keeps the first buffer alive, and each buffer's next
  // reference keeps the one after it.
  ChainedBuffer* tail = head.get();
  for (int i = 0; i < 4; ++i) {
    tail->SetNext(manager->GetBuffer(10));
    tail = tail->Next().get();
  }
  EXPECT_EQ(manager->FreeCount(), 0u);
  // Dropping the only outside reference releases the buffers link by link, so the head and its 4
  // followers make 5 free ones.
  head.Reset();
  EXPECT_EQ(manager->FreeCount(), 5u);
  EXPECT_EQ(GetChainedBufferManager().get(), GetChainedBufferManager().get());
}

}  // namespace
}  // namespace kx_coreutils_ns
