// cResetCookie: keeps the pool the process is leaving (at a reconnection or at shutdown) alive
// until its last holder lets go, then checks that pool for references still held: a clean pool
// is released and logged, a leaking one is reported, with a trace file when leak tracing is on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "messaging/transport/pool/kxm_pool.h"

namespace kxm::client {

class cResetCookie {
 public:
  // Holds the pool that the pool manager holds now (none when there is none).
  static std::shared_ptr<cResetCookie> Make();
  explicit cResetCookie(std::shared_ptr<kxm::ipc::cKXMPool> pool);
  ~cResetCookie();
  cResetCookie(const cResetCookie&) = delete;
  cResetCookie& operator=(const cResetCookie&) = delete;

  const std::string& PoolName() const { return m_name; }

  // A process-local token for a record that carries the cookie (a receiver's daemon-connect
  // notice): the token holds one reference until it is taken back. 0 when the table is full.
  static uint32_t Register(std::shared_ptr<cResetCookie> cookie);
  // Takes the token's reference back; null for an unknown or stale token.
  static std::shared_ptr<cResetCookie> Take(uint32_t token);

 private:
  std::shared_ptr<kxm::ipc::cKXMPool> m_view;
  kx_smq_ns::MMSharedPoolPtr m_pool;
  std::string m_name;
};

// Writes the leak report of a pool to "kxm_smq_leak_trace_<pid>_<h>_<m>_<s>.txt" in the
// library's log directory; the file name, or empty when nothing was written.
std::string WriteLeakTraceFile(const std::string& poolName, const std::string& report);

}  // namespace kxm::client
