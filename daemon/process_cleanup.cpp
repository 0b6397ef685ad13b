// Freeing a gone process's queues with their entries.
#include "daemon/process_cleanup.h"

#include "messaging/transport/pool/shared_object_ref.h"
#include "messaging/transport/pool/smq_queue.h"

namespace kxmd {

int ReleaseProcessQueues(const kx_smq_ns::MMSharedPoolPtr& pool, pid_t pid) {
  using namespace kx_smq_ns;
  if (!pool || pid <= 0) return 0;
  int freed = 0;
  QueueKey key;
  key.m_pid = static_cast<uint32_t>(pid);
  // Every state a process's own queue can be in; global allocator queues stay.
  for (int state : {kQueueDraining, kQueueAllocated, kQueueOpen, kQueueStopped,
                    kQueueLocalAllocator, kQueueStalled, kQueueDisconnecting, kQueueDisconnected}) {
    QueueRecord record;
    while (pool->FindQueue(key, record, state)) {
      // Writers see it closed first, then what waits in it goes back to the pool.
      record.State().Release(kQueueDraining);
      sIPCMessagePtr entry;
      while (pool->PopQueue(record, entry)) ReleaseRequest(entry);
      record.ReaderWaiting().Release(0);
      pool->ReleaseQueue(record);
      ++freed;
    }
  }
  return freed;
}

}  // namespace kxmd
