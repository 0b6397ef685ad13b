// The process's view of one pool: the pool pointer and the global request allocators from which
// the library takes the typed records it exchanges with the daemon and its own threads; and the
// names of the daemon's well-known queues.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <string>

#include "messaging/transport/pool/mm_shared_pool.h"
#include "messaging/transport/pool/request_allocator.h"
#include "messaging/transport/pool/request_types.h"

namespace kxm::ipc {

using kx_smq_ns::MMSharedPoolPtr;
using kx_smq_ns::RequestAllocator;

class cKXMPool {
 public:
  static constexpr size_t kAllocatorCount = std::size(kx_smq_ns::kGlobalRequestTypes);

  cKXMPool();
  // Drains every allocator, drops the pool, then closes the allocators last to first.
  virtual ~cKXMPool();
  cKXMPool(const cKXMPool&) = delete;
  cKXMPool& operator=(const cKXMPool&) = delete;

  // Opens the pool, the global allocators (a failing one stays closed) and reserves the
  // critical records. Logs and returns false when the pool or a reservation fails.
  bool Open(const std::string& name, bool allowExpand);
  // Takes one record of each critical type (cutting a buffer when needed) and gives it back.
  bool ReserveCriticalBuffers();

  const MMSharedPoolPtr& Pool() const { return m_pool; }
  // The allocator of a global request type; null for other types.
  RequestAllocator* Allocator(uint32_t requestType);

 private:
  MMSharedPoolPtr m_pool;
  std::array<std::unique_ptr<RequestAllocator>, kAllocatorCount> m_allocators;
};

// Names of the daemon's well-known queues.
const char* KXMSubMgrQueueName();
const char* PGMOutMgrQueueName();
const char* StatsQueueName();
const char* ProxyQueueName();
const char* LowPriorWorkQueueName();

}  // namespace kxm::ipc
