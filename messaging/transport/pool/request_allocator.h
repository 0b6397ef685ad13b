// The free list of one request type: records cut from sliced pool buffers, kept in a queue of
// the pool so that every process of the machine (global allocators, found by name) or only this
// process (local allocators) takes and gives back records without a lock.
#pragma once

#include <cstdint>
#include <string>

#include "messaging/transport/pool/mm_shared_pool.h"
#include "messaging/transport/pool/request_types.h"
#include "messaging/transport/pool/sipc_message_ptr.h"
#include "messaging/transport/pool/smq_queue.h"

namespace kx_smq_ns {

// The payload of the record a request pointer refers to (buffer + 24 + slot offset).
uint8_t* RecordPayload(const sIPCMessagePtr& record);

class RequestAllocator {
 public:
  RequestAllocator(uint32_t type, uint32_t recordSize) : m_key(RequestTypeKey(type, recordSize)) {}
  ~RequestAllocator() { Close(); }
  RequestAllocator(const RequestAllocator&) = delete;
  RequestAllocator& operator=(const RequestAllocator&) = delete;

  // Finds the queue named after the key (or `name`, at most 19 characters) in the global
  // allocator state, or allocates it. True at once when already open.
  bool Open(const MMSharedPoolPtr& pool, const std::string& name = {});
  // Always allocates a new queue, in the local allocator state.
  bool OpenLocal(const MMSharedPoolPtr& pool);
  bool IsOpen() const { return m_pool && static_cast<bool>(m_queue); }

  // A free record without waiting, initialised for its type; false when none is free or a
  // reader waits on the queue.
  bool Take(sIPCMessagePtr& out);
  // Cuts a fresh buffer (waiting up to waitMs for it) into records: the first goes to the
  // caller, the others onto the free list.
  bool Carve(sIPCMessagePtr& out, int waitMs);
  bool TakeOrCarve(sIPCMessagePtr& out, int waitMs) { return Take(out) || Carve(out, waitMs); }
  // Gives a record back: kept while the allocator holds no more than its limit, else released.
  void Recycle(sIPCMessagePtr& record);
  // Releases every free record.
  void Drain();
  // Drops the pool; a global queue stays in the pool for other processes.
  void Close();
  // Drains, hands the local queue back to the pool and drops the pool.
  void CloseLocal();

  uint64_t Key() const { return m_key; }
  uint32_t Type() const { return KeyType(m_key); }
  uint32_t RecordSize() const { return KeyRecordSize(m_key); }
  uint32_t Limit() const { return m_limit; }
  // Free records held now (both lists of the queue).
  uint32_t Held() const;
  QueueRecord Queue() const { return m_queue; }
  const MMSharedPoolPtr& Pool() const { return m_pool; }

 private:
  bool Adopt(const MMSharedPoolPtr& pool, QueueRecord queue);
  void Initialise(uint8_t* payload) const;
  bool PopRecord(sIPCMessagePtr& out);

  uint64_t m_key;
  MMSharedPoolPtr m_pool;
  QueueRecord m_queue;
  uint32_t m_limit = 0;
};

}  // namespace kx_smq_ns
