// Request allocators: take, cut, give back and drain typed records.
#include "messaging/transport/pool/request_allocator.h"

#include <cstring>

#include "messaging/transport/pool/shared_atomic.h"
#include "messaging/transport/pool/shared_handle_ref.h"
#include "messaging/transport/pool/shared_object_ref.h"

namespace kx_smq_ns {

uint8_t* RecordPayload(const sIPCMessagePtr& record) {
  return record.Buffer() ? record.Buffer() + kSlotBase + SlotOffsetOf(record) + kSlotPayload
                         : nullptr;
}

bool RequestAllocator::Adopt(const MMSharedPoolPtr& pool, uint8_t* queue) {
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
  uint8_t* record = nullptr;
  if (pool->FindQueue(key, record, kQueueGlobalAllocator)) return Adopt(pool, record);
  if (!pool->AllocateQueue(key, record)) return false;
  SharedI32(record + queue::kState).Release(kQueueGlobalAllocator);
  return Adopt(pool, record);
}

bool RequestAllocator::OpenLocal(const MMSharedPoolPtr& pool) {
  if (IsOpen()) return true;
  if (!pool) return false;
  QueueKey key;
  key.m_name = AllocatorName(m_key, true);
  uint8_t* record = nullptr;
  if (!pool->AllocateQueue(key, record)) return false;
  SharedI32(record + queue::kState).Release(kQueueLocalAllocator);
  return Adopt(pool, record);
}

uint32_t RequestAllocator::Held() const {
  if (!m_queue) return 0;
  return lists::Count(m_queue + queue::kWriterList) + lists::Count(m_queue + queue::kReaderList);
}

void RequestAllocator::Initialise(uint8_t* payload) const {
  std::memset(payload, 0, RecordSize());
  for (uint32_t offset : HandleFields(Type()))
    if (offset + 8 <= RecordSize()) SharedCounter::Store(payload + offset, SharedHandle{});
  if (Type() == request::kListenerDestination) SharedU32(payload).SetRelaxed(queue::kAnyHandle);
}

bool RequestAllocator::Take(sIPCMessagePtr& out) {
  if (!IsOpen() || SharedI32(m_queue + queue::kReaderWaiting).Fenced() != 0) return false;
  for (;;) {
    EntryRef entry;
    if (!m_pool->ListPop(m_queue + queue::kWriterList, entry)) return false;
    uint8_t* buffer = m_pool->GetBufferAddress(SharedU32(entry.m_address + entry::kBuffer).Relaxed());
    if (!buffer) {
      m_pool->ReturnQueueEntry(entry);  // names no buffer: drop the entry, not the allocator
      continue;
    }
    out.Assign(m_pool, entry, buffer);
    Initialise(RecordPayload(out));
    return true;
  }
}

bool RequestAllocator::Carve(sIPCMessagePtr& out, int waitMs) {
  if (!IsOpen()) return false;
  const uint32_t slot = SlotSize(RecordSize());
  const uint32_t count = SlotsPerBuffer(m_pool->DataSize(), RecordSize());
  if (count == 0) return false;
  sIPCMessagePtr whole;
  if (!m_pool->AllocateBuffer(whole, waitMs)) return false;
  uint8_t* buffer = whole.Buffer();
  const uint32_t handle = SharedU32(whole.Entry() + entry::kBuffer).Relaxed();
  SharedI32 refs(buffer + buffer::kRefCount);

  EntryRef first;
  if (!m_pool->AllocateStackEntry(first)) return false;  // `whole` returns the buffer
  SharedU64(buffer).Release(m_key);
  auto cut = [&](EntryRef entry, uint32_t offset) {
    SharedU32(entry.m_address + entry::kBuffer).SetRelaxed(handle);
    SharedU32(entry.m_address + entry::kWord1).SetRelaxed(offset);
    SharedU32(entry.m_address + entry::kWord2).SetRelaxed(0);
    SharedI32(buffer + kSlotBase + offset).SetRelaxed(1);
    // Free records hold no references: a drain must not find stale ones in old bytes.
    Initialise(buffer + kSlotBase + offset + kSlotPayload);
    refs.Add(1);
  };
  cut(first, 0);
  out.Assign(m_pool, first, buffer);
  for (uint32_t k = 1; k < count; ++k) {
    EntryRef entry;
    if (!m_pool->AllocateStackEntry(entry)) break;
    cut(entry, k * slot);
    lists::Push(m_queue + queue::kWriterList, entry.m_handle, entry.m_address);
  }
  // The whole-buffer reference goes; the slots cut hold the buffer now.
  refs.Sub(1);
  m_pool->ReturnQueueEntry(EntryRef{whole.Entry(), whole.Handle()});
  whole.Detach();
  return true;
}

void RequestAllocator::Recycle(sIPCMessagePtr& record) {
  if (!record.IsValid()) {
    record.Release();
    return;
  }
  if (!IsOpen() || Held() > m_limit || record.Pool() != m_pool ||
      TypeKeyOf(record) != m_key) {
    ReleaseRequest(record);
    return;
  }
  uint8_t* buffer = record.Buffer();
  SharedI32 usage(buffer + kSlotBase + SlotOffsetOf(record));
  const EntryRef entry{record.Entry(), record.Handle()};
  if (usage.Sub(1) == 1) {
    usage.SetRelaxed(1);
    ReleaseRecordContents(*m_pool, buffer, RecordPayload(record));
    record.Detach();
    lists::Push(m_queue + queue::kWriterList, entry.m_handle, entry.m_address);
  } else {
    record.Detach();
    m_pool->ReturnQueueEntry(entry);
  }
}

void RequestAllocator::Drain() {
  if (!IsOpen()) return;
  while (SharedI32(m_queue + queue::kReaderWaiting).Fenced() == 0) {
    EntryRef entry;
    if (!m_pool->ListPop(m_queue + queue::kWriterList, entry)) return;
    uint8_t* buffer = m_pool->GetBufferAddress(SharedU32(entry.m_address + entry::kBuffer).Relaxed());
    if (!buffer) {
      m_pool->ReturnQueueEntry(entry);
      continue;
    }
    sIPCMessagePtr record;
    record.Assign(m_pool, entry, buffer);
    ReleaseRequest(record);
  }
}

void RequestAllocator::Close() {
  m_queue = nullptr;
  m_pool.Reset();
}

void RequestAllocator::CloseLocal() {
  if (!IsOpen()) return;
  Drain();
  m_pool->ReleaseQueue(m_queue);
  Close();
}

}  // namespace kx_smq_ns
