// Counted reads, additional uses and nested releases of pool records.
#include "messaging/transport/pool/shared_object_ref.h"

#include <atomic>

#include "messaging/transport/pool/request_types.h"
#include "messaging/transport/pool/shared_atomic.h"

namespace kx_smq_ns {
namespace {

// Records in sliced buffers are counted on two levels: a usage count per record slot, and a
// reference count on the buffer that drops by one when a slot loses its last use. AddRef and Read
// raise the slot count between EnterRead and LeaveRead, so a claim of the same reference waits for
// them. Releases run through ReleaseUse, or ReleaseRequest for a held message pointer; at the last
// use both pass the payload to ReleaseNested, which can call ReleaseUse again for the references
// inside it.
std::atomic<RecordResetHook> g_resetHook{nullptr};

// Nested releases are bounded so that a corrupt cycle of references cannot exhaust the stack.
constexpr int kMaxNesting = 256;

// The sum is 64-bit, so a large offset cannot wrap past the limit. With stride 256 and recordSize
// 100, offset 128 just fits (128 + 16 + 8 + 100 + 4 = 256), while 132 gives 260 and is refused.
bool SlotFits(uint32_t offset, uint32_t recordSize, uint32_t stride) {
  return offset % 4 == 0 && uint64_t{offset} + kSlotBase + kSlotPayload + recordSize + 4 <= stride;
}

void ReleaseUse(MMSharedPool& pool, const SharedHandle& ref, int depth);

// The last use of a record went: its nested references, then the record's buffer reference.
void ReleaseNested(MMSharedPool& pool, BufferSlot buffer, uint8_t* payload, int depth) {
  const uint32_t type = buffer.Type().Acquire();
  // The record size is the upper half of the kind word: 0x00640001 gives 100.
  const uint32_t size = buffer.Kind().Acquire() >> 16;
  // The hook runs before the nested references are claimed, so it still finds them in the payload.
  if (RecordResetHook hook = g_resetHook.load(std::memory_order_acquire)) hook(type, payload);
  if (depth >= kMaxNesting) return;
  for (uint32_t offset : NestedReferences(type)) {
    // Stopping at the first offset that does not fit relies on ascending offsets. For size 40,
    // offset 32 is still read and 36 is not.
    if (offset + 8 > size) break;
    SharedHandle claimed;
    if (SharedCounter::ClaimForRelease(payload + offset, claimed))
      ReleaseUse(pool, claimed, depth + 1);
  }
}

void ReleaseUse(MMSharedPool& pool, const SharedHandle& ref, int depth) {
  if (ref.Empty()) return;
  const BufferSlot buffer = pool.GetBufferAddress(ref.m_buffer);
  if (!buffer) return;
  if (!buffer.Sliced()) {  // a data message or plain buffer: a whole-buffer reference
    pool.ReleaseBufferRef(ref.m_buffer);
    return;
  }
  if (!SlotFits(ref.m_offset, buffer.Kind().Acquire() >> 16, pool.Stride())) return;
  // Sub returns the count before the subtraction: 2 means another use remains, 1 means this was
  // the last.
  if (buffer.SlotUsage(ref.m_offset).Sub(1) != 1) return;
  ReleaseNested(pool, buffer, buffer.SlotPayload(ref.m_offset), depth);
  // The buffer reference goes last, because once the buffer is freed its payload must not be read
  // for nested references.
  if (buffer.RefCount().Sub(1) == 1) pool.FreeBufferByHandle(buffer, ref.m_buffer);
}

}  // namespace

// Leaves the slot's usage count and the buffer's reference count alone; both stay with the caller.
void ReleaseRecordContents(MMSharedPool& pool, BufferSlot buffer, uint8_t* payload) {
  ReleaseNested(pool, buffer, payload, 0);
}

void SetRecordResetHook(RecordResetHook hook) {
  g_resetHook.store(hook, std::memory_order_release);
}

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
  if (m_payload && m_pool) {
    // Off the ledger first: a kill during the release must not have the daemon repeat it.
    if (OwnershipLedger* ledger = m_pool->LedgerOf(m_buffer))
      ledger->DropUse(HandleIndex(m_buffer), m_offset);
    ReleaseUse(*m_pool, SharedHandle{0, m_offset, m_buffer}, 0);
  }
  m_pool.Reset();
  m_buffer = kNoHandle;
  m_offset = 0;
  m_payload = nullptr;
}

bool SharedObjectRef::AddRef(SharedHandleRef source, MMSharedPool& pool,
                             SharedHandleRef destination) {
  // The use is counted while the source's access count is held: a claim of the source waits,
  // so the record cannot lose its last use between the copy and the count.
  if (source.Empty() || !destination.Empty() || !source.EnterRead()) return false;
  bool added = false;
  // Loaded again under the access count, as the slot may have been emptied since the check above.
  const SharedHandle v = source.Load();
  const BufferSlot buffer = v.Empty() ? BufferSlot() : pool.GetBufferAddress(v.m_buffer);
  if (buffer && buffer.Sliced() &&
      SlotFits(v.m_offset, buffer.Kind().Acquire() >> 16, pool.Stride()) &&
      source.Share(pool, destination)) {
    buffer.SlotUsage(v.m_offset).Add(1);
    NotePrivateSlot(pool, destination, SharedHandle{0, v.m_offset, v.m_buffer}, true);
    added = true;
  }
  source.LeaveRead(pool);
  return added;
}

bool SharedObjectRef::Read(const MMSharedPoolPtr& pool, SharedHandleRef reference, RecordPtr& out,
                           uint64_t typeKey) {
  out.Release();
  if (!pool || reference.Empty()) return false;
  if (typeKey != 0 && reference.ReadTypeKey(*pool) != typeKey) return false;
  if (!reference.EnterRead()) return false;
  const SharedHandle v = reference.Load();
  const BufferSlot buffer = v.Empty() ? BufferSlot() : pool->GetBufferAddress(v.m_buffer);
  bool taken = false;
  if (buffer && buffer.Sliced() &&
      SlotFits(v.m_offset, buffer.Kind().Acquire() >> 16, pool->Stride())) {
    buffer.SlotUsage(v.m_offset).Add(1);
    out.m_pool = pool;
    out.m_buffer = v.m_buffer;
    out.m_offset = v.m_offset;
    out.m_payload = buffer.SlotPayload(v.m_offset);
    // The ledger entry follows the count here and goes before it in RecordPtr::Release, so it
    // never lists a use that the slot does not count.
    if (OwnershipLedger* ledger = pool->LedgerOf(v.m_buffer))
      ledger->AddUse(HandleIndex(v.m_buffer), v.m_offset);
    taken = true;
  }
  reference.LeaveRead(*pool);
  return taken;
}

void SharedObjectRef::Release(MMSharedPool& pool, const SharedHandle& reference) {
  ReleaseUse(pool, reference, 0);
}

void SharedObjectRef::ClaimAndRelease(MMSharedPool& pool, SharedHandleRef place) {
  SharedHandle claimed;
  if (!SharedCounter::ClaimForRelease(place.Address(), claimed)) return;
  NotePrivateSlot(pool, place, claimed, false);
  ReleaseUse(pool, claimed, 0);
}

void ReleaseRequest(sIPCMessagePtr& request) {
  if (!request.IsValid()) {
    request.Release();
    return;
  }
  MMSharedPool& pool = *request.Pool();
  const BufferSlot buffer = request.Buffer();
  const uint32_t offset = SlotOffsetOf(request);
  if (!buffer.Sliced() || !SlotFits(offset, buffer.Kind().Acquire() >> 16, pool.Stride())) {
    request.Release();
    return;
  }
  const EntryRef entry = request.Held();
  // Detach resets the request's own pool pointer, so this copy keeps the pool referenced while the
  // counts are dropped and the entry is returned.
  const MMSharedPoolPtr keep = request.Pool();
  request.Detach();
  if (buffer.SlotUsage(offset).Sub(1) == 1) {
    ReleaseNested(pool, buffer, buffer.SlotPayload(offset), 0);
    if (buffer.RefCount().Sub(1) == 1) {
      pool.RecycleSlicedBuffer(buffer, entry);  // the entry still carries the buffer handle
      return;
    }
  }
  pool.ReturnQueueEntry(entry);
}

}  // namespace kx_smq_ns
