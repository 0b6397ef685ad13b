// cSubscriptionManagerProxy: the process's writer into the daemon's subscription-manager queue
// ("KXMSubMgr"), through which subscribers send their listen and stop requests. Opened once at
// library start and again on the new pool after each daemon reconnection.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/sys/kx_critical_section.h"
#include "messaging/transport/pool/smq_queue.h"
#include "messaging/transport/sys/singleton.h"

namespace kxm::client {

class cSubscriptionManagerProxy : public kxm::util::Singleton<cSubscriptionManagerProxy, 1> {
 public:
  ~cSubscriptionManagerProxy() override;

  // Opens the writer on the current pool once; later calls return true at once until Reset.
  // False when the queue is not in the pool (the writer stays closed).
  bool Initialize();
  // State 0 and the writer closed, so the next Initialize opens the queue of the current pool.
  void Reset();
  // Pushes a request into the daemon's queue (SMQ result; the request belongs to the queue on 0).
  kx_smq_ns::SMQResult Push(kx_smq_ns::sIPCMessagePtr& request);

  int32_t State() const { return m_state.load(std::memory_order_acquire); }
  bool IsOpen();

 private:
  friend class kxm::util::Singleton<cSubscriptionManagerProxy, 1>;
  cSubscriptionManagerProxy() = default;

  std::atomic<int32_t> m_state{0};  // 0 not initialised, 1 being initialised, 2 done
  kx_coreutils_ns::KXCriticalSection m_lock{3000};  // the writer against pushes while replaced
  kx_smq_ns::QueueWriter m_writer;
};

}  // namespace kxm::client
