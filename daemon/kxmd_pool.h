// The daemon's pool for one run: bank 0 built under a unique name, the pool view with the global
// allocator queues, and the four well-known queues clients write to. Removed when destroyed.
#pragma once

#include <memory>
#include <string>

#include "daemon/daemon_queue.h"
#include "daemon/kxmd_config.h"
#include "messaging/transport/pool/kxm_pool.h"
#include "messaging/transport/pool/pool_owner.h"

namespace kxmd {

class KxmdPool {
 public:
  // Builds pool `name` with the configured geometry and opens its queues; null with a reason.
  static std::unique_ptr<KxmdPool> Create(const KxmdConfig& config, const std::string& name,
                                          std::string& error);
  // Stops the queues, closes the view and unlinks the pool's shared memory.
  ~KxmdPool();
  KxmdPool(const KxmdPool&) = delete;
  KxmdPool& operator=(const KxmdPool&) = delete;

  const std::string& Name() const { return m_name; }
  const MMSharedPoolPtr& Pool() const { return m_view->Pool(); }
  kxm::ipc::cKXMPool& View() { return *m_view; }

  DaemonQueue& SubMgr() { return m_subMgr; }
  DaemonQueue& PgmOut() { return m_pgmOut; }
  DaemonQueue& Stats() { return m_stats; }
  DaemonQueue& Proxy() { return m_proxy; }
  // Stops the four queue threads (their queues stay until destruction).
  void StopQueues();

 private:
  KxmdPool() = default;

  std::string m_name;
  std::unique_ptr<kx_smq_ns::SMQPoolOwner> m_owner;
  std::unique_ptr<kxm::ipc::cKXMPool> m_view;
  DaemonQueue m_subMgr, m_pgmOut, m_stats, m_proxy;
};

}  // namespace kxmd
