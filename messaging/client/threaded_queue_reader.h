// ThreadedQueueReader: the reader end of a receive queue owned by one object of this process,
// with the queue's wake event opened on the first wait, the waits and wakes of its reader thread
// and the queue words the receiver reads (state, limit, threshold, counts, id).
#pragma once

#include <cstdint>

#include "messaging/transport/pool/mm_shared_pool.h"
#include "messaging/transport/pool/pool_events.h"
#include "messaging/transport/pool/pool_lists.h"
#include "messaging/transport/pool/smq_queue.h"

namespace kx_smq_ns {

template <class Owner>
class ThreadedQueueReader {
 public:
  ThreadedQueueReader() = default;
  ThreadedQueueReader(const ThreadedQueueReader&) = delete;
  ThreadedQueueReader& operator=(const ThreadedQueueReader&) = delete;

  // Asks the pool for a new queue named `name` (at most 19 characters reach the queue); a
  // session's queue is held to the process's share of the pool's queues.
  bool Create(const MMSharedPoolPtr& pool, const std::string& name, bool session = false) {
    m_pool = pool;
    QueueKey key;
    key.m_name = name.substr(0, queue::kNameMax);
    key.m_session = session;
    return m_reader.CreateQueue(pool, key);
  }
  // Returns the queue to its pool (what is still queued is released first).
  void Close() { m_reader.Close(); }

  bool Pop(sIPCMessagePtr& out) { return m_reader.Pop(out); }
  // Pops; when empty, waits once for the event up to `timeoutMs` and pops again.
  bool WaitAndPop(sIPCMessagePtr& out, int timeoutMs) {
    if (Pop(out)) return true;
    const QueueRecord r = Record();
    if (!r || !m_pool->OpenQueueObject(r.Id().Acquire())) return false;
    (void)m_pool->WaitOnQueue(r, timeoutMs);
    return Pop(out);
  }
  // Wakes the reader thread. A wake sent while it is about to wait is kept for its next wait,
  // so that a stop never waits a whole timeout.
  void Wake(bool evenWithoutWaiter) {
    const QueueRecord r = Record();
    if (!r || !m_pool->OpenQueueObject(r.Id().Acquire())) return;
    if (!MMSharedPool::SignalQueue(r) && evenWithoutWaiter) EventSet(r.Event(), 1);
  }
  // A push by this process (signals the event itself at the threshold).
  SMQResult Push(sIPCMessagePtr& message) {
    QueueKey key;
    key.m_handle = QueueHandle();
    QueueWriter writer;
    if (!writer.Open(m_pool, key)) return SMQ_QUEUE_NOT_READY;
    return writer.Push(message);
  }

  QueueRecord Record() const { return m_reader.Record(); }
  const MMSharedPoolPtr& Pool() const { return m_pool; }
  QueueState State() const { return m_reader.State(); }
  void SetState(QueueState state) { m_reader.SetState(state); }
  uint32_t Limit() const { return Record() ? Record().Capacity().Acquire() : 0; }
  void SetLimit(uint32_t limit) { m_reader.SetCapacity(limit); }
  uint32_t Threshold() const { return Record() ? Record().WriterList().Threshold().Acquire() : 0; }
  void SetThreshold(uint32_t threshold) { m_reader.SetThreshold(threshold); }
  // Messages waiting: the 18-bit counts of both lists.
  uint32_t Waiting() const {
    const QueueRecord r = Record();
    return r ? lists::Count(r.WriterList()) + lists::Count(r.ReaderList()) : 0;
  }
  uint32_t QueueHandle() const { return m_reader.QueueHandle(); }
  uint16_t Id() const { return Record() ? Record().Id().Acquire() : 0; }

 private:
  MMSharedPoolPtr m_pool;
  QueueReader m_reader;
};

}  // namespace kx_smq_ns
