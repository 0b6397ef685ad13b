// Counted reads, additional uses and nested releases of pool records.
#include "messaging/transport/pool/shared_object_ref.h"

#include <atomic>

#include "messaging/transport/pool/request_types.h"
#include "messaging/transport/pool/shared_atomic.h"

namespace kx_smq_ns {
namespace {

std::atomic<RecordResetHook> g_resetHook{nullptr};

// Nested releases are bounded so that a corrupt cycle of references cannot exhaust the stack.
constexpr int kMaxNesting = 256;

bool SlotFits(uint32_t offset, uint32_t recordSize, uint32_t stride) {
  return offset % 4 == 0 && uint64_t{offset} + kSlotBase + kSlotPayload + recordSize + 4 <= stride;
}

void ReleaseUse(MMSharedPool& pool, const SharedHandle& ref, int depth);

// The last use of a record went: its nested references, then the record's buffer reference.
void ReleaseNested(MMSharedPool& pool, uint8_t* buffer, uint8_t* payload, int depth) {
  const uint32_t type = SharedU32(buffer + buffer::kType).Acquire();
  const uint32_t size = SharedU32(buffer + buffer::kKind).Acquire() >> 16;
  if (RecordResetHook hook = g_resetHook.load(std::memory_order_acquire)) hook(type, payload);
  if (depth >= kMaxNesting) return;
  for (uint32_t offset : NestedReferences(type)) {
    if (offset + 8 > size) break;
    SharedHandle claimed;
    if (SharedCounter::TryClaim(payload + offset, claimed)) ReleaseUse(pool, claimed, depth + 1);
  }
}

void ReleaseUse(MMSharedPool& pool, const SharedHandle& ref, int depth) {
  if (ref.Empty()) return;
  uint8_t* buffer = pool.GetBufferAddress(ref.m_buffer);
  if (!buffer) return;
  const uint32_t kind = SharedU32(buffer + buffer::kKind).Acquire();
  if ((kind & 1) == 0) {  // a data message or plain buffer: a whole-buffer reference
    pool.ReleaseBufferRef(ref.m_buffer);
    return;
  }
  if (!SlotFits(ref.m_offset, kind >> 16, pool.Stride())) return;
  uint8_t* slot = buffer + kSlotBase + ref.m_offset;
  if (SharedI32(slot).Sub(1) != 1) return;
  ReleaseNested(pool, buffer, slot + kSlotPayload, depth);
  if (SharedI32(buffer + buffer::kRefCount).Sub(1) == 1) pool.FreeBufferByHandle(buffer, ref.m_buffer);
}

}  // namespace

void ReleaseRecordContents(MMSharedPool& pool, uint8_t* buffer, uint8_t* payload) {
  ReleaseNested(pool, buffer, payload, 0);
}

void SetRecordResetHook(RecordResetHook hook) { g_resetHook.store(hook, std::memory_order_release); }

RecordPtr& RecordPtr::operator=(RecordPtr&& other) noexcept {
  if (this != &other) {
    Release();
    m_pool = std::move(other.m_pool);
    m_buffer = std::exchange(other.m_buffer, kNoHandle);
    m_offset = std::exchange(other.m_offset, 0);
    m_payload = std::exchange(other.m_payload, nullptr);
  }
  return *this;
}

void RecordPtr::Release() {
  if (m_payload && m_pool) ReleaseUse(*m_pool, SharedHandle{0, m_offset, m_buffer}, 0);
  m_pool.Reset();
  m_buffer = kNoHandle;
  m_offset = 0;
  m_payload = nullptr;
}

bool SharedObjectRef::AddRef(SharedHandleRef source, MMSharedPool& pool,
                             SharedHandleRef destination) {
  const SharedHandle v = source.Load();
  if (v.Empty()) return false;
  uint8_t* buffer = pool.GetBufferAddress(v.m_buffer);
  if (!buffer) return false;
  const uint32_t kind = SharedU32(buffer + buffer::kKind).Acquire();
  if ((kind & 1) == 0 || !SlotFits(v.m_offset, kind >> 16, pool.Stride())) return false;
  if (!source.Share(destination)) return false;
  // The source still holds its use while the copy is counted: the slot cannot go meanwhile.
  SharedI32(buffer + kSlotBase + destination.Load().m_offset).Add(1);
  return true;
}

bool SharedObjectRef::Read(const MMSharedPoolPtr& pool, SharedHandleRef reference, RecordPtr& out,
                           uint64_t typeKey) {
  out.Release();
  if (!pool || reference.Empty()) return false;
  if (typeKey != 0 && reference.ReadTypeKey(*pool) != typeKey) return false;
  reference.EnterRead();
  const SharedHandle v = reference.Load();
  uint8_t* buffer = v.Empty() ? nullptr : pool->GetBufferAddress(v.m_buffer);
  bool taken = false;
  if (buffer) {
    const uint32_t kind = SharedU32(buffer + buffer::kKind).Acquire();
    if ((kind & 1) != 0 && SlotFits(v.m_offset, kind >> 16, pool->Stride())) {
      uint8_t* slot = buffer + kSlotBase + v.m_offset;
      SharedI32(slot).Add(1);
      out.m_pool = pool;
      out.m_buffer = v.m_buffer;
      out.m_offset = v.m_offset;
      out.m_payload = slot + kSlotPayload;
      taken = true;
    }
  }
  reference.LeaveRead();
  return taken;
}

void SharedObjectRef::Release(MMSharedPool& pool, const SharedHandle& reference) {
  ReleaseUse(pool, reference, 0);
}

void SharedObjectRef::ClaimAndRelease(MMSharedPool& pool, SharedHandleRef place) {
  SharedHandle claimed;
  if (SharedCounter::TryClaim(place.Address(), claimed)) ReleaseUse(pool, claimed, 0);
}

void ReleaseRequest(sIPCMessagePtr& request) {
  if (!request.IsValid()) {
    request.Release();
    return;
  }
  MMSharedPool& pool = *request.Pool();
  uint8_t* buffer = request.Buffer();
  const uint32_t kind = SharedU32(buffer + buffer::kKind).Acquire();
  const uint32_t offset = SlotOffsetOf(request);
  if ((kind & 1) == 0 || !SlotFits(offset, kind >> 16, pool.Stride())) {
    request.Release();
    return;
  }
  uint8_t* slot = buffer + kSlotBase + offset;
  const EntryRef entry{request.Entry(), request.Handle()};
  if (SharedI32(slot).Sub(1) == 1) {
    ReleaseNested(pool, buffer, slot + kSlotPayload, 0);
    if (SharedI32(buffer + buffer::kRefCount).Sub(1) == 1) {
      request.Detach();
      pool.RecycleBuffer(buffer, entry);  // the entry still carries the buffer handle
      return;
    }
  }
  request.Detach();
  pool.ReturnQueueEntry(entry);
}

}  // namespace kx_smq_ns
