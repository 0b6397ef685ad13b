// The writer into the daemon's subscription-manager queue.
#include "messaging/client/subscription_manager_proxy.h"

#include <sched.h>

#include "core/sys/critical_section_lock.h"
#include "messaging/transport/pool/kxm_pool.h"
#include "messaging/transport/pool/pool_manager.h"

namespace kxm::client {

cSubscriptionManagerProxy::~cSubscriptionManagerProxy() {
  kx_coreutils_ns::CriticalSectionLock lock(m_lock);
  m_writer = kx_smq_ns::QueueWriter();
}

// The compare-exchange from 0 to 1 lets one thread do the opening. Others yield until the state is
// 2, or claim it themselves once a Reset has put it back to 0.
bool cSubscriptionManagerProxy::Initialize() {
  for (;;) {
    int32_t state = m_state.load(std::memory_order_acquire);
    if (state == 2) return true;
    if (state == 0 && m_state.compare_exchange_weak(state, 1, std::memory_order_acq_rel)) break;
    sched_yield();
  }
  kx_smq_ns::QueueKey key;
  key.m_name = kxm::ipc::KXMSubMgrQueueName();
  bool opened = false;
  {
    const std::shared_ptr<kxm::ipc::cKXMPool> pool = kxm::ipc::cPoolManager::Instance()->GetPool();
    kx_coreutils_ns::CriticalSectionLock lock(m_lock);
    m_writer = kx_smq_ns::QueueWriter();
    // With a null pool the && stops before pool->Pool() is evaluated, and the fresh writer
    // assigned above stays closed.
    opened = pool && m_writer.Open(pool->Pool(), key);
  }
  // State 2 means an attempt was made, not that it succeeded. After a failed open only this call
  // returns false, so IsOpen is what tells whether a queue is there.
  m_state.store(2, std::memory_order_release);
  return opened;
}

void cSubscriptionManagerProxy::Reset() {
  m_state.store(0, std::memory_order_release);
  kx_coreutils_ns::CriticalSectionLock lock(m_lock);
  m_writer = kx_smq_ns::QueueWriter();
}

kx_smq_ns::SMQResult cSubscriptionManagerProxy::Push(kx_smq_ns::sIPCMessagePtr& request) {
  kx_coreutils_ns::CriticalSectionLock lock(m_lock);
  return m_writer.Push(request);
}

bool cSubscriptionManagerProxy::IsOpen() {
  kx_coreutils_ns::CriticalSectionLock lock(m_lock);
  return static_cast<bool>(m_writer.Record());
}

}  // namespace kxm::client
