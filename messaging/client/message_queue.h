// MessageQueue: a queue of this process only, over stack entries of a pool. Its head lies in
// process memory, laid out like the first 48 bytes of a pool queue record, so the pool's list
// push and queue pop work on it unchanged; it has no id, name or event, and a push into it wakes
// the owner's receive queue instead.
#pragma once

#include <cstdint>

#include "messaging/transport/pool/mm_shared_pool.h"
#include "messaging/transport/pool/pool_views.h"
#include "messaging/transport/pool/sipc_message_ptr.h"
#include "messaging/transport/pool/smq_result.h"

namespace kx_smq_ns {

class MessageQueue {
 public:
  explicit MessageQueue(const MMSharedPoolPtr& pool);
  // Releases what is still queued.
  ~MessageQueue();
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // SMQ_OK (the reference then belongs to the queue), SMQ_QUEUE_NOT_READY when the queue is not
  // open, SMQ_POOL_MISMATCH for a message of another pool, SMQ_INVALID_ENTRY for an empty one.
  [[nodiscard]] SMQResult Push(sIPCMessagePtr& message);
  [[nodiscard]] bool Pop(sIPCMessagePtr& out);
  // True when both lists are empty, read from their heads alone: a pop of an empty queue claims
  // and frees a chain slot in the pool, which a reader that looks every turn should not pay for.
  [[nodiscard]] bool Empty() const;
  void SetState(QueueState state) { Record().State().Release(state); }
  QueueState State() const { return static_cast<QueueState>(Record().State().Acquire()); }
  uint32_t Count() const;
  const MMSharedPoolPtr& Pool() const { return m_pool; }

 private:
  QueueRecord Record() const { return QueueRecord(const_cast<uint8_t*>(m_head)); }

  MMSharedPoolPtr m_pool;
  alignas(8) uint8_t m_head[queue::kSize] = {};
};

}  // namespace kx_smq_ns
