// Building, opening and removing the daemon's pool and its well-known queues.
#include "daemon/kxmd_pool.h"

#include "messaging/transport/pool/smq_result.h"

namespace kxmd {

// Builds a pool in shared memory, opens the daemon's own view of it and creates the four
// well-known queues, returning null with a reason if a step fails. A partly built pool is then
// destroyed by its unique_ptr, which stops the queues and releases view and owner. No handlers are
// attached here; the caller starts each queue once its service exists.
std::unique_ptr<KxmdPool> KxmdPool::Create(const KxmdConfig& config, const std::string& name,
                                           std::string& error) {
  if (!KxmdConfig::ValidPoolName(name)) {
    error = "refused pool name \"" + name + "\"";
    return nullptr;
  }
  std::unique_ptr<KxmdPool> pool(new KxmdPool());
  pool->m_name = name;
  const kx_smq_ns::BankParams params{
      config.m_queues, config.m_extraEntries, config.m_buffers, config.m_dataSize,
      false,           config.m_maxBanks};
  kx_smq_ns::SMQStatus status;
  pool->m_owner = kx_smq_ns::SMQPoolOwner::Create(name, params, status);
  if (!pool->m_owner) {
    error = "cannot create pool " + name + ": " + kx_smq_ns::SMQResultText(status.result) +
            " (system error " + std::to_string(status.sys_error) + ")";
    return nullptr;
  }
  pool->m_view = std::make_unique<kxm::ipc::cKXMPool>();
  // The flag is true only when more than one bank is allowed; the default of 1 passes false.
  if (!pool->m_view->Open(name, config.m_maxBanks > 1)) {
    error = "cannot open pool " + name;
    return nullptr;
  }
  const uint32_t capacity = 0x3FFFF;
  struct Named {
    DaemonQueue& queue;
    const char* name;
  };
  const Named queues[] = {{pool->m_subMgr, kxm::ipc::KXMSubMgrQueueName()},
                          {pool->m_pgmOut, kxm::ipc::PGMOutMgrQueueName()},
                          {pool->m_stats, kxm::ipc::StatsQueueName()},
                          {pool->m_proxy, kxm::ipc::ProxyQueueName()}};
  for (const Named& q : queues) {
    if (!q.queue.Create(pool->Pool(), q.name, capacity)) {
      error = std::string("cannot create queue ") + q.name + " in pool " + name;
      return nullptr;
    }
  }
  return pool;
}

// DropPool calls this before the services go and the destructor calls it again, so Stop must
// tolerate repetition.
void KxmdPool::StopQueues() {
  m_subMgr.Stop();
  m_pgmOut.Stop();
  m_stats.Stop();
  m_proxy.Stop();
}

KxmdPool::~KxmdPool() {
  StopQueues();
  // The view opened on the pool goes before the owner that created it.
  m_view.reset();
  m_owner.reset();
}

}  // namespace kxmd
