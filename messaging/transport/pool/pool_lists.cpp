// Lock-free lists of stack entries and queue slots, and the buffers and references built on them.
#include <sched.h>

#include <algorithm>

#include "messaging/transport/pool/mm_shared_pool.h"
#include "messaging/transport/pool/pool_events.h"
#include "messaging/transport/pool/shared_atomic.h"

namespace kx_smq_ns {
namespace {

constexpr uint32_t kSemaphoreMax = 1024;
// Results of taking a free buffer.
constexpr int kTaken = 0, kTakeEmpty = 1, kTakeStuck = 2;
constexpr int kStaleWaiterSliceMs = 10;

// The 8 bytes at head + 8: count and tag in the low half, first handle in the high half.
constexpr uint64_t ListWord(uint32_t count_tag, uint32_t head) {
  return count_tag | (uint64_t{head} << 32);
}
constexpr uint32_t CountTag(uint64_t w) { return static_cast<uint32_t>(w); }
constexpr uint32_t Head(uint64_t w) { return static_cast<uint32_t>(w >> 32); }

void ResetBufferHeader(uint8_t* b) {
  SharedU32(b + buffer::kKind).SetRelaxed(kPlainKind);
  SharedU32(b + buffer::kType).SetRelaxed(0);
  SharedI32(b + buffer::kRefCount).SetRelaxed(0);
  SharedU32(b + buffer::kChain).SetRelaxed(kNoHandle);
  SharedU32(b + buffer::kSlotField).SetRelaxed(kNoHandle);
  b[buffer::kFlag] = 0;
}

// A slot offset read from shared memory names a usage count only when the count lies inside the
// buffer's slot and is aligned for atomic access.
bool SlotUsable(uint32_t slot, uint32_t stride) { return slot % 4 == 0 && slot + 24 <= stride; }

}  // namespace

namespace lists {

int Push(uint8_t* head, uint32_t handle, uint8_t* entry) {
  if (handle == kNoHandle || !entry) return SMQ_INVALID_ENTRY;
  SharedU64 word(head + list::kWord);
  SharedU32 next(entry + entry::kNext);
  uint64_t old = word.Acquire();
  for (;;) {
    next.SetRelaxed(Head(old));
    if (word.CompareExchange(old, ListWord(CountTag(old) + kTagUnit + 1, handle))) break;
  }
  const uint32_t threshold = SharedU32(head + list::kThreshold).Acquire();
  return (CountTag(old) & kCountMask) + 1 == threshold ? SMQ_THRESHOLD_MET : SMQ_OK;
}

bool PushChain(uint8_t* head, uint32_t first, uint8_t* last, uint32_t count) {
  if (first == kNoHandle || !last || count == 0) return false;
  SharedU64 word(head + list::kWord);
  SharedU32 next(last + entry::kNext);
  uint64_t old = word.Acquire();
  for (;;) {
    next.SetRelaxed(Head(old));
    if (word.CompareExchange(old, ListWord(CountTag(old) + count + kTagUnit, first))) return true;
  }
}

bool TakeAll(uint8_t* head, uint64_t& old) {
  SharedU64 word(head + list::kWord);
  old = word.Acquire();
  for (;;) {
    if (Head(old) == kNoHandle) return false;
    if (word.CompareExchange(old, ListWord((CountTag(old) + kTagUnit) & ~kCountMask, kNoHandle)))
      return true;
  }
}

uint32_t Count(uint8_t* head) { return SharedU32(head + list::kCountTag).Fenced() & kCountMask; }
uint32_t HeadHandle(uint8_t* head) { return SharedU32(head + list::kHead).Fenced(); }

}  // namespace lists

bool MMSharedPool::ListPop(uint8_t* head, EntryRef& out, bool queue_slots) {
  SharedU64 word(head + list::kWord);
  uint64_t old = word.Acquire();
  for (;;) {
    const uint32_t h = Head(old);
    if (h == kNoHandle) return false;
    uint8_t* addr = queue_slots ? GetQueueSlotAddress(h) : GetEntryAddress(h);
    if (!addr) return false;
    // The next link may be stale when another process popped the entry meanwhile; the tag makes
    // the compare-exchange fail then.
    const uint32_t next = SharedU32(addr + entry::kNext).Acquire();
    if (word.CompareExchange(old, ListWord(CountTag(old) + 2 * kTagUnit - 1, next))) {
      SharedU32(addr + entry::kNext).SetRelaxed(kNoHandle);
      out = EntryRef{addr, h};
      return true;
    }
  }
}

void MMSharedPool::PushFree(uint32_t list_offset, uint32_t waiters_offset, uint32_t sem_offset,
                            EntryRef entry) {
  lists::Push(m_bank0 + list_offset, entry.m_handle, entry.m_address);
  if (SharedI32(m_bank0 + waiters_offset).Fenced() != 0)
    SemaphoreRelease(m_bank0 + sem_offset, kSemaphoreMax);
}

bool MMSharedPool::AllocateStackEntry(EntryRef& out) {
  if (!m_open) return false;
  if (SharedI32(m_bank0 + bank::kFreeEntryWaiters).Fenced() != 0 && !m_allow_expand) return false;
  for (;;) {
    if (ListPop(m_bank0 + bank::kFreeEntryList, out)) return true;
    if (!Grow(0, U32Entries(), 0)) return false;
  }
}

uint32_t MMSharedPool::U32Entries() const {
  return SharedU32(m_bank0 + bank::kStackEntryCount).Acquire();
}

int MMSharedPool::TakeBuffer(sIPCMessagePtr& out) {
  uint8_t* list = m_bank0 + bank::kFreeBufferList;
  for (;;) {
    EntryRef e;
    if (!ListPop(list, e)) {
      const uint32_t head = lists::HeadHandle(list);
      if (head != kNoHandle) {
        if (!GetEntryAddress(head)) return kTakeStuck;  // the first entry cannot be resolved here
        continue;                                       // an entry was pushed meanwhile
      }
      if (!Grow(0, 0, SharedU32(m_bank0 + bank::kBufferCount).Acquire())) return kTakeEmpty;
      continue;
    }
    const uint32_t h = SharedU32(e.m_address + entry::kBuffer).Relaxed();
    if (uint8_t* buf = GetBufferAddress(h)) {
      SharedI32(buf + buffer::kRefCount).Add(1);
      out.Assign(MMSharedPoolPtr(this), e, buf);
      return kTaken;
    }
    if (h != kNoHandle && HandleBank(h) < m_max_banks && !IsBankMapped(HandleBank(h))) {
      // Its bank cannot be mapped by this process: leave the buffer to the others.
      PushFree(bank::kFreeBufferList, bank::kFreeBufferWaiters, bank::kFreeBufferSemaphore, e);
      return kTakeStuck;
    }
    // The handle names no buffer: the entry goes back to the free stack entries without it.
    ReturnQueueEntry(e);
  }
}

bool MMSharedPool::AllocateBuffer(sIPCMessagePtr& out, int timeout_ms) {
  if (!m_open) return false;
  SharedI32 waiters(m_bank0 + bank::kFreeBufferWaiters);
  if (waiters.Fenced() == 0 || m_allow_expand) {
    const int taken = TakeBuffer(out);
    if (taken == kTaken) return true;
    if (taken == kTakeStuck) return false;
  }
  if (timeout_ms == 0) return false;
  for (;;) {
    const int32_t others = waiters.Add(1);
    bool woken = true;
    if (lists::HeadHandle(m_bank0 + bank::kFreeBufferList) == kNoHandle) {
      woken = SemaphoreWait(m_bank0 + bank::kFreeBufferSemaphore, timeout_ms);
    } else if (others > 0) {
      // Buffers are free but others wait: let them go first. A waiter that died stays counted
      // and nobody releases the semaphore for free buffers, so wait only a short slice.
      SemaphoreWait(
          m_bank0 + bank::kFreeBufferSemaphore,
          timeout_ms < 0 ? kStaleWaiterSliceMs : std::min(timeout_ms, kStaleWaiterSliceMs));
    }
    waiters.Sub(1);
    if (!woken) return false;
    const int taken = TakeBuffer(out);
    if (taken == kTaken) return true;
    if (taken == kTakeStuck) return false;  // waiting would not change it: fail, do not spin
  }
}

void MMSharedPool::RecycleBuffer(uint8_t* buf, EntryRef entry) {
  uint32_t chain = SharedU32(buf + buffer::kChain).Relaxed();
  ResetBufferHeader(buf);
  PushFree(bank::kFreeBufferList, bank::kFreeBufferWaiters, bank::kFreeBufferSemaphore, entry);
  // A chained message is returned whole through its first buffer. The walk is bounded by the
  // pool's buffer total so that a corrupt chain cannot loop.
  for (uint64_t steps = 0; chain != kNoHandle && steps < TotalBuffers(); ++steps) {
    uint8_t* e = GetEntryAddress(chain);
    if (!e) break;
    uint8_t* b = GetBufferAddress(SharedU32(e + entry::kBuffer).Relaxed());
    if (!b) break;
    const uint32_t next = SharedU32(b + buffer::kChain).Relaxed();
    SharedI32(b + buffer::kRefCount).Sub(1);
    ResetBufferHeader(b);
    PushFree(bank::kFreeBufferList, bank::kFreeBufferWaiters, bank::kFreeBufferSemaphore,
             EntryRef{e, chain});
    chain = next;
  }
}

void MMSharedPool::FreeBufferByHandle(uint8_t* buf, uint32_t handle) {
  EntryRef e;
  if (!AllocateStackEntry(e)) return;  // stays out of circulation
  SharedU32(e.m_address + entry::kBuffer).SetRelaxed(handle);
  ResetBufferHeader(buf);
  PushFree(bank::kFreeBufferList, bank::kFreeBufferWaiters, bank::kFreeBufferSemaphore, e);
}

void MMSharedPool::ReturnQueueEntry(EntryRef entry) {
  SharedU32(entry.m_address + entry::kBuffer).SetRelaxed(kNoHandle);
  PushFree(bank::kFreeEntryList, bank::kFreeEntryWaiters, bank::kFreeEntrySemaphore, entry);
}

void MMSharedPool::ReleaseBufferRef(uint32_t handle) {
  uint8_t* buf = GetBufferAddress(handle);
  if (!buf || SharedI32(buf + buffer::kRefCount).Sub(1) != 1) return;
  EntryRef e;
  if (!AllocateStackEntry(e)) return;
  SharedU32(e.m_address + entry::kBuffer).SetRelaxed(handle);
  RecycleBuffer(buf, e);
}

// ---- shared slot references ----

namespace {
constexpr uint64_t PackHandle(const SharedHandle& v) {
  return uint64_t{static_cast<uint16_t>(v.m_access)} | (uint64_t{v.m_offset} << 16) |
         (uint64_t{v.m_buffer} << 32);
}
constexpr SharedHandle UnpackHandle(uint64_t w) {
  return SharedHandle{static_cast<int16_t>(w & 0xFFFF), static_cast<uint16_t>(w >> 16),
                      static_cast<uint32_t>(w >> 32)};
}
}  // namespace

void SharedCounter::Store(uint8_t* shared, const SharedHandle& value) {
  SharedU64(shared).Release(PackHandle(value));
}

SharedHandle SharedCounter::Load(uint8_t* shared) {
  return UnpackHandle(SharedU64(shared).Acquire());
}

bool SharedCounter::TryClaim(uint8_t* shared, SharedHandle& claimed) {
  if (!claimed.Empty()) return false;
  SharedU64 word(shared);
  uint64_t cur = word.Acquire();
  for (;;) {
    SharedHandle v = UnpackHandle(cur);
    if (v.Empty()) return false;
    // Only a value without readers may be taken; otherwise wait for them to finish.
    v.m_access = 0;
    uint64_t expected = PackHandle(v);
    if (word.CompareExchange(expected, PackHandle(SharedHandle{}))) {
      claimed = v;
      return true;
    }
    cur = expected;
    if (UnpackHandle(cur).m_access != 0) sched_yield();
  }
}

void MMSharedPool::ReleaseClaimed(SharedHandle& claimed) {
  if (claimed.Empty()) return;
  if (uint8_t* buf = GetBufferAddress(claimed.m_buffer)) {
    if ((SharedU32(buf + buffer::kKind).Acquire() & 1) == 0) {
      ReleaseBufferRef(claimed.m_buffer);
    } else if (SlotUsable(claimed.m_offset, m_stride) &&
               SharedI32(buf + 16 + claimed.m_offset).Sub(1) == 1 &&
               SharedI32(buf + buffer::kRefCount).Sub(1) == 1) {
      FreeBufferByHandle(buf, claimed.m_buffer);
    }
  }
  claimed = SharedHandle{0, 0, kNoHandle};
}

// ---- message references ----

sIPCMessagePtr& sIPCMessagePtr::operator=(sIPCMessagePtr&& other) noexcept {
  if (this != &other) {
    Release();
    m_pool = std::move(other.m_pool);
    m_entry = std::exchange(other.m_entry, nullptr);
    m_handle = std::exchange(other.m_handle, kNoHandle);
    m_buffer = std::exchange(other.m_buffer, nullptr);
  }
  return *this;
}

void sIPCMessagePtr::Assign(const MMSharedPoolPtr& pool, EntryRef entry, uint8_t* buffer) {
  Release();
  m_pool = pool;
  m_entry = entry.m_address;
  m_handle = entry.m_handle;
  m_buffer = buffer;
}

bool sIPCMessagePtr::IsValid() const {
  return m_pool && m_handle != kNoHandle && m_entry &&
         SharedU32(m_entry + entry::kBuffer).Relaxed() != kNoHandle;
}

void sIPCMessagePtr::Detach() {
  m_pool.Reset();
  m_entry = nullptr;
  m_handle = kNoHandle;
  m_buffer = nullptr;
}

void sIPCMessagePtr::Release() {
  if (IsValid() && m_buffer) {
    MMSharedPool& pool = *m_pool;
    const EntryRef e{m_entry, m_handle};
    const uint32_t kind = SharedU32(m_buffer + buffer::kKind).Acquire();
    SharedI32 refs(m_buffer + buffer::kRefCount);
    if ((kind & 1) == 0) {
      if (refs.Sub(1) == 1)
        pool.RecycleBuffer(m_buffer, e);
      else
        pool.ReturnQueueEntry(e);
    } else {
      const uint32_t slot = SharedU32(m_entry + entry::kWord1).Relaxed() & 0xFFFF;
      // The slot offset comes from shared memory: a usage count it cannot name is ignored.
      if (SlotUsable(slot, pool.Stride()) && SharedI32(m_buffer + 16 + slot).Sub(1) == 1 &&
          refs.Sub(1) == 1) {
        ResetBufferHeader(m_buffer);
        pool.PushFree(bank::kFreeBufferList, bank::kFreeBufferWaiters, bank::kFreeBufferSemaphore,
                      e);
      } else {
        pool.ReturnQueueEntry(e);
      }
    }
  }
  Detach();
}

bool sIPCMessagePtr::Duplicate(sIPCMessagePtr& out) const {
  if (!IsValid() || !m_buffer) return false;
  EntryRef e;
  if (!m_pool->AllocateStackEntry(e)) return false;
  SharedU32(e.m_address + entry::kBuffer).SetRelaxed(SharedU32(m_entry + entry::kBuffer).Relaxed());
  SharedU32(e.m_address + entry::kWord1).SetRelaxed(SharedU32(m_entry + entry::kWord1).Relaxed());
  SharedU32(e.m_address + entry::kWord2).SetRelaxed(SharedU32(m_entry + entry::kWord2).Relaxed());
  const uint32_t kind = SharedU32(m_buffer + buffer::kKind).Acquire();
  if ((kind & 1) == 0) {
    SharedI32(m_buffer + buffer::kRefCount).Add(1);
  } else {
    const uint32_t slot = SharedU32(m_entry + entry::kWord1).Relaxed() & 0xFFFF;
    if (!SlotUsable(slot, m_pool->Stride())) {
      m_pool->ReturnQueueEntry(e);
      return false;
    }
    SharedI32(m_buffer + 16 + slot).Add(1);
  }
  out.Assign(m_pool, e, m_buffer);
  return true;
}

}  // namespace kx_smq_ns
