// Queues of the pool: the key that finds or allocates one, the writer end that any process may
// hold and the reader end of the process that owns the queue.
#pragma once

#include <cstdint>
#include <string>

#include "messaging/transport/pool/mm_shared_pool.h"
#include "messaging/transport/pool/mm_shared_pool_ptr.h"
#include "messaging/transport/pool/pool_views.h"
#include "messaging/transport/pool/sipc_message_ptr.h"
#include "messaging/transport/pool/smq_result.h"

namespace kx_smq_ns {

// Key to find or allocate a queue: a queue handle (kAnyHandle for any) and a name (empty: any).
struct QueueKey {
  uint32_t m_handle = queue::kAnyHandle;
  std::string m_name;
  uint32_t m_pid = 0;    // find: 0 for any
  std::string m_module;  // find: empty for any
  // allocate: a session's receive queue, which a process may hold only within its share of the
  // pool's queues (MMSharedPool::SessionQueueFits)
  bool m_session = false;
};

// Writer end of a queue found by key.
class QueueWriter {
 public:
  [[nodiscard]] bool Open(const MMSharedPoolPtr& pool, const QueueKey& key);
  // SMQ_OK (the reference then belongs to the queue), or SMQ_QUEUE_NOT_READY, SMQ_QUEUE_FULL,
  // SMQ_QUEUE_DISCONNECTED, SMQ_POOL_MISMATCH or SMQ_INVALID_ENTRY.
  [[nodiscard]] SMQResult Push(sIPCMessagePtr& message);
  // The push of queue timers: no handle check, capacity only when asked, signals also below the
  // threshold when asked.
  [[nodiscard]] SMQResult PushTimed(sIPCMessagePtr& message, bool check_capacity,
                                    bool signal_below_threshold);
  QueueRecord Record() const { return m_record; }
  uint32_t QueueHandle() const { return m_handle; }

 private:
  MMSharedPoolPtr m_pool;
  QueueRecord m_record;
  uint32_t m_handle = queue::kAnyHandle;
};

// Reader end of a queue owned by this process.
class QueueReader {
 public:
  ~QueueReader();
  [[nodiscard]] bool CreateQueue(const MMSharedPoolPtr& pool, const QueueKey& key);
  void ReleaseQueue();
  void Drain();
  void Close();
  [[nodiscard]] bool Pop(sIPCMessagePtr& out) {
    return m_record && m_pool->PopQueue(m_record, out);
  }
  [[nodiscard]] bool PopWait(sIPCMessagePtr& out, int timeout_ms) {
    return m_record && m_pool->PopQueueWait(m_record, out, timeout_ms);
  }
  // Sets the capacity and opens the queue for writers.
  void OpenForWriters(uint32_t capacity);
  // Capacity: pushes are refused once both lists together hold this many entries (capped at
  // what list counts can hold); 0xFFFFFFFF for no limit.
  void SetCapacity(uint32_t capacity);
  // The writer-list count at which a push signals the waiting reader.
  void SetThreshold(uint32_t threshold);
  void SetState(QueueState state);
  QueueState State() const;
  QueueRecord Record() const { return m_record; }
  uint32_t QueueHandle() const;

 private:
  void HandBack(bool check_waiters);
  MMSharedPoolPtr m_pool;
  QueueRecord m_record;
};

}  // namespace kx_smq_ns
