// The subscribers' way to the subscription-manager queue: a writer found by the queue's name.
#include "messaging/client/subscription_manager_link.h"

#include "messaging/transport/pool/kxm_pool.h"
#include "messaging/transport/pool/smq_queue.h"

namespace kxm::client {

bool SubscriptionManagerAvailable() { return true; }

kx_smq_ns::SMQResult SendToSubscriptionManager(kx_smq_ns::sIPCMessagePtr& record) {
  kx_smq_ns::QueueKey key;
  key.m_name = kxm::ipc::KXMSubMgrQueueName();
  kx_smq_ns::QueueWriter writer;
  if (!record.Pool() || !writer.Open(record.Pool(), key)) return kx_smq_ns::SMQ_QUEUE_DISCONNECTED;
  return writer.Push(record);
}

}  // namespace kxm::client
