// Request allocators: take, cut, give back and drain typed records.
#include "messaging/transport/pool/request_allocator.h"

#include <cstring>

#include "messaging/transport/pool/handoff_sync.h"
#include "messaging/transport/pool/shared_atomic.h"
#include "messaging/transport/pool/shared_handle_ref.h"
#include "messaging/transport/pool/shared_object_ref.h"

namespace kx_smq_ns {

uint8_t* RecordPayload(const sIPCMessagePtr& record) {
  return record.Buffer() ? record.Buffer().SlotPayload(SlotOffsetOf(record)) : nullptr;
}

bool RequestAllocator::Adopt(const MMSharedPoolPtr& pool, QueueRecord queue) {
  m_pool = pool;
  m_queue = queue;
  m_limit = AllocatorLimit(pool->DataSize(), RecordSize());
  return true;
}

bool RequestAllocator::Open(const MMSharedPoolPtr& pool, const std::string& name) {
  if (IsOpen()) return true;
  if (!pool) return false;
  QueueKey key;
  key.m_name = name.empty() ? AllocatorName(m_key, false) : name.substr(0, queue::kNameMax);
  QueueRecord record;
  if (pool->FindQueue(key, record, kQueueGlobalAllocator)) return Adopt(pool, record);
  if (!pool->AllocateQueue(key, record)) return false;
  record.State().Release(kQueueGlobalAllocator);
  return Adopt(pool, record);
}

bool RequestAllocator::OpenLocal(const MMSharedPoolPtr& pool) {
  if (IsOpen()) return true;
  if (!pool) return false;
  QueueKey key;
  key.m_name = AllocatorName(m_key, true);
  QueueRecord record;
  if (!pool->AllocateQueue(key, record)) return false;
  record.State().Release(kQueueLocalAllocator);
  return Adopt(pool, record);
}

uint32_t RequestAllocator::Held() const {
  if (!m_queue) return 0;
  return lists::Count(m_queue.WriterList()) + lists::Count(m_queue.ReaderList());
}

void RequestAllocator::Initialise(uint8_t* payload) const {
  std::memset(payload, 0, RecordSize());
  for (uint32_t offset : HandleFields(Type()))
    if (offset + 8 <= RecordSize()) SharedCounter::Store(payload + offset, SharedHandle{});
  if (Type() == request::kListenerDestination) SharedU32(payload).SetRelaxed(queue::kAnyHandle);
}

bool RequestAllocator::PopRecord(sIPCMessagePtr& out) {
  for (;;) {
    EntryRef entry;
    if (!m_pool->ListPop(m_queue.WriterList(), entry)) return false;
    const BufferSlot buffer = m_pool->GetBufferAddress(entry.m_entry.Buffer().Relaxed());
    if (!buffer) {
      m_pool->ReturnQueueEntry(entry);  // names no buffer: drop the entry, not the allocator
      continue;
    }
    out.Assign(m_pool, entry, buffer);
    return true;
  }
}

bool RequestAllocator::Take(sIPCMessagePtr& out) {
  if (!IsOpen() || m_queue.ReaderWaiting().Fenced() != 0) return false;
  if (!PopRecord(out)) return false;
  Initialise(RecordPayload(out));
  return true;
}

bool RequestAllocator::Carve(sIPCMessagePtr& out, int waitMs) {
  if (!IsOpen()) return false;
  const uint32_t slot = SlotSize(RecordSize());
  const uint32_t count = SlotsPerBuffer(m_pool->DataSize(), RecordSize());
  if (count == 0) return false;
  sIPCMessagePtr whole;
  if (!m_pool->AllocateBuffer(whole, waitMs)) return false;
  const BufferSlot buffer = whole.Buffer();
  const uint32_t handle = whole.Entry().Buffer().Relaxed();

  EntryRef first;
  if (!m_pool->AllocateStackEntry(first)) return false;  // `whole` returns the buffer
  // A sliced buffer's reference count is the number of its slots in use. The cut below stops
  // where the stack entries run out (or where its process is killed), and the slots it never
  // reaches hold the bytes of the buffer's last message: every usage count starts at zero, so
  // that an uncut slot never counts as a record in use.
  for (uint32_t k = 0; k < count; ++k) buffer.SlotUsage(k * slot).SetRelaxed(0);
  SharedU64(buffer.Address()).Release(m_key);
  auto cut = [&](EntryRef entry, uint32_t offset) {
    entry.m_entry.Buffer().SetRelaxed(handle);
    entry.m_entry.Word1().SetRelaxed(offset);
    entry.m_entry.Word2().SetRelaxed(0);
    buffer.SlotUsage(offset).SetRelaxed(1);
    // Free records hold no references: a drain must not find stale ones in old bytes.
    Initialise(buffer.SlotPayload(offset));
    buffer.RefCount().Add(1);
  };
  cut(first, 0);
  out.Assign(m_pool, first, buffer);
  for (uint32_t k = 1; k < count; ++k) {
    EntryRef entry;
    if (!m_pool->AllocateStackEntry(entry)) break;
    cut(entry, k * slot);
    (void)lists::Push(m_queue.WriterList(), entry.m_handle, entry.m_entry);
  }
  // The whole-buffer reference goes (off the ledger first); the slots cut hold the buffer now.
  const EntryRef held = whole.Held();
  whole.Detach();
  buffer.RefCount().Sub(1);
  m_pool->ReturnQueueEntry(held);
  return true;
}

void RequestAllocator::Recycle(sIPCMessagePtr& record) {
  if (!record.IsValid()) {
    record.Release();
    return;
  }
  if (!IsOpen() || Held() > m_limit || record.Pool() != m_pool || TypeKeyOf(record) != m_key) {
    ReleaseRequest(record);
    return;
  }
  const BufferSlot buffer = record.Buffer();
  const uint32_t offset = SlotOffsetOf(record);
  if (!BufferSlot::SlotUsable(offset, m_pool->Stride())) {
    ReleaseRequest(record);
    return;
  }
  SharedI32 usage = buffer.SlotUsage(offset);
  const EntryRef entry = record.Held();
  record.Detach();
  handoff::Release(buffer);
  if (usage.Sub(1) == 1) {
    usage.SetRelaxed(1);
    ReleaseRecordContents(*m_pool, buffer, buffer.SlotPayload(offset));
    (void)lists::Push(m_queue.WriterList(), entry.m_handle, entry.m_entry);
  } else {
    m_pool->ReturnQueueEntry(entry);
  }
}

void RequestAllocator::Drain() {
  if (!IsOpen()) return;
  while (m_queue.ReaderWaiting().Fenced() == 0) {
    sIPCMessagePtr record;
    if (!PopRecord(record)) return;
    ReleaseRequest(record);
  }
}

void RequestAllocator::Close() {
  m_queue = QueueRecord();
  m_pool.Reset();
}

void RequestAllocator::CloseLocal() {
  if (!IsOpen()) return;
  Drain();
  m_pool->ReleaseQueue(m_queue);
  Close();
}

}  // namespace kx_smq_ns
