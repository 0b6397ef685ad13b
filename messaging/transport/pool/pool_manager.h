// The process-wide owner of the one connection to the daemon's pool: after every (re)connection
// it opens the named pool as a new pool view with a new execution-request manager, and every
// other part of the library takes the current ones from it without a lock. Holders keep their own
// counted reference, so a replaced pool lives on until its last holder lets go.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/sys/kx_critical_section.h"
#include "messaging/transport/pool/execution_request.h"
#include "messaging/transport/pool/kxm_pool.h"
#include "messaging/transport/sys/singleton.h"

namespace kxm::ipc {

class cPoolManager : public kxm::util::Singleton<cPoolManager, 13> {
 public:
  ~cPoolManager() override = default;

  // Opens the pool; on success it and a new execution-request manager become current and the
  // connection is logged. On failure the previous ones stay and the failure is logged.
  bool Connect(const std::string& poolName, bool allowExpand);

  // The current ones, read without the connection lock (they change only at a connection).
  std::shared_ptr<cKXMPool> GetPool() const { return m_pool.load(std::memory_order_acquire); }
  std::shared_ptr<cExecutionRequestManager> GetExecutionRequestManager() const {
    return m_requests.load(std::memory_order_acquire);
  }
  // Counts the successful connections. A holder that keeps the pool between uses compares the
  // count it took the pool at with this one to learn whether its pool is still current: the
  // count moves after the pool is replaced, so a holder that sees it move takes the new pool.
  uint64_t Generation() const { return m_generation.load(std::memory_order_acquire); }

 private:
  friend class kxm::util::Singleton<cPoolManager, 13>;
  cPoolManager() = default;

  kx_coreutils_ns::KXCriticalSection m_lock{3000};  // one connection at a time
  std::atomic<std::shared_ptr<cKXMPool>> m_pool;
  std::atomic<std::shared_ptr<cExecutionRequestManager>> m_requests;
  std::atomic<uint64_t> m_generation{0};
};

}  // namespace kxm::ipc
