// The process-local queue: list push into the writer list, the pool's queue pop.
#include "messaging/client/message_queue.h"

#include "messaging/transport/pool/handoff_sync.h"
#include "messaging/transport/pool/pool_lists.h"

namespace kx_smq_ns {

MessageQueue::MessageQueue(const MMSharedPoolPtr& pool) : m_pool(pool) {
  const QueueRecord r = Record();
  r.WriterList().Init();
  r.ReaderList().Init();
  r.ReaderWaiting().SetRelaxed(0);
  r.State().SetRelaxed(kQueueFree);
  r.Capacity().SetRelaxed(0xFFFFFFFF);
  r.ExtraBuffers().SetRelaxed(0);
}

MessageQueue::~MessageQueue() {
  sIPCMessagePtr message;
  while (Pop(message)) message.Release();
}

SMQResult MessageQueue::Push(sIPCMessagePtr& message) {
  if (State() != kQueueOpen) return SMQ_QUEUE_NOT_READY;
  if (!message.IsValid()) return SMQ_INVALID_ENTRY;
  if (!(message.Pool() == m_pool)) return SMQ_POOL_MISMATCH;
  // Counted as the pool's queues count it: the pop takes it off.
  const auto extra = static_cast<int32_t>(m_pool->ExtraBuffersOf(message.Buffer()));
  if (extra != 0) Record().ExtraBuffers().Add(extra);
  kx_smq_ns::handoff::Release(message.Buffer());
  const SMQResult pushed = lists::Push(Record().WriterList(), message.Handle(), message.Entry());
  if (pushed == SMQ_INVALID_ENTRY) {
    if (extra != 0) Record().ExtraBuffers().Sub(extra);
    return pushed;
  }
  // The queue lies in this process's memory: what it holds stays marked as this process's.
  message.DetachKeepingMark();
  return SMQ_OK;
}

bool MessageQueue::Pop(sIPCMessagePtr& out) { return m_pool && m_pool->PopQueue(Record(), out); }

bool MessageQueue::Empty() const {
  // The writer list first: what a pop moves into the reader list left the writer list before.
  return lists::HeadHandle(Record().WriterList()) == kNoHandle &&
         lists::HeadHandle(Record().ReaderList()) == kNoHandle;
}

uint32_t MessageQueue::Count() const {
  return lists::Count(Record().WriterList()) + lists::Count(Record().ReaderList());
}

}  // namespace kx_smq_ns
