// The writer into the daemon's subscription-manager queue.
#include "messaging/transport/publish/local_publisher_manager.h"

#include <mutex>
#include <string>

#include "messaging/transport/pool/kxm_pool.h"
#include "messaging/transport/pool/pool_manager.h"

namespace kxm::subscription {

bool cLocalPublisherManager::Initialize() {
  {
    // The shared lock ends with this block, because the reopening below takes the same mutex
    // exclusively and a shared_mutex cannot be upgraded.
    std::shared_lock<std::shared_mutex> lock(m_lock);
    if (m_writer.Record()) return true;
  }
  return OpenSubscriptionManagerQueue();
}

bool cLocalPublisherManager::OpenSubscriptionManagerQueue() {
  kx_smq_ns::QueueKey key;
  key.m_name = std::string(kxm::ipc::KXMSubMgrQueueName()).substr(0, 19);
  const std::shared_ptr<kxm::ipc::cKXMPool> pool = kxm::ipc::cPoolManager::Instance()->GetPool();
  std::unique_lock<std::shared_mutex> lock(m_lock);
  // The old writer is dropped first, so a failed open leaves an empty writer and not one on a
  // replaced pool.
  m_writer = kx_smq_ns::QueueWriter();
  return pool && m_writer.Open(pool->Pool(), key);
}

int cLocalPublisherManager::ForwardData(kx_smq_ns::sIPCMessagePtr& request) {
  int result;
  {
    std::shared_lock<std::shared_mutex> lock(m_lock);
    result = m_writer.Push(request);
  }
  // Any other result goes straight back. After a mismatch there is one more try, and its result is
  // final.
  if (result != kx_smq_ns::SMQ_POOL_MISMATCH) return result;
  (void)OpenSubscriptionManagerQueue();
  std::shared_lock<std::shared_mutex> lock(m_lock);
  return m_writer.Push(request);
}

}  // namespace kxm::subscription
