// The pool manager: connecting to the daemon's pool and handing out the current pool view.
#include "messaging/transport/pool/pool_manager.h"

#include "core/sys/critical_section_lock.h"
#include "messaging/transport/sys/high_res_timer.h"
#include "messaging/transport/sys/kxm_log_msg.h"

namespace kxm::ipc {

bool cPoolManager::Connect(const std::string& poolName, bool allowExpand) {
  kxm::sys::HighResTimer timer(1000000);
  timer.Restart();
  auto pool = std::make_shared<cKXMPool>();
  if (!pool->Open(poolName, allowExpand)) {
    KXM_LOG(0, 10118605, "Unable to initialize KXM pool!");
    return false;
  }
  auto requests = std::make_shared<cExecutionRequestManager>(pool->Pool());
  const kx_smq_ns::MMSharedPool& opened = *pool->Pool();
  const uint32_t stored = (uint32_t{opened.Bank0().VersionHigh().Acquire()} << 16) |
                          opened.Bank0().VersionLow().Acquire();
  {
    kx_coreutils_ns::CriticalSectionLock lock(m_lock);
    requests = m_requests.exchange(std::move(requests), std::memory_order_acq_rel);
    pool = m_pool.exchange(std::move(pool), std::memory_order_acq_rel);
    m_generation.fetch_add(1, std::memory_order_release);
  }
  KXM_LOG(2, 10118606,
          "Successfully Connected to IPC Pool with name %s and %d data bank(s) in %lld us; "
          "SMQApiVersion=0x%x SMQMemoryVersion=0x%x Size=%d",
          poolName.c_str(), static_cast<int>(opened.MappedBanks()),
          static_cast<long long>(timer.Elapsed()), kx_smq_ns::kMemoryVersion, stored,
          static_cast<int>(opened.TotalBytes()));
  return true;  // the previous pool and manager go with their last holders, outside the lock
}

}  // namespace kxm::ipc
