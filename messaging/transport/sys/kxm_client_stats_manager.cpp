// The client statistics directory and the block counters.
#include "messaging/transport/sys/kxm_client_stats_manager.h"

#include "core/sys/critical_section_lock.h"
#include "messaging/transport/pool/kxm_pool.h"
#include "messaging/transport/pool/pool_manager.h"
#include "messaging/transport/pool/shared_atomic.h"
#include "messaging/transport/pool/shared_object_ref.h"
#include "messaging/transport/sys/statistics_engine_proxy.h"

namespace kxm::stats {

namespace {

constexpr uint32_t kAcceptedTypes[] = {3, 4, 0, 2, 5, 6, 10, 11, 14};

kx_smq_ns::MMSharedPoolPtr CurrentPool() {
  const auto pool = kxm::ipc::cPoolManager::Instance()->GetPool();
  return pool ? pool->Pool() : kx_smq_ns::MMSharedPoolPtr();
}

// The 64-bit totals are two 32-bit halves (low first); the high half takes the carry.
void AddTotal(uint8_t* at, uint32_t value) {
  const uint32_t before = kx_smq_ns::SharedU32(at).Add(value);
  if (before + value < before) kx_smq_ns::SharedU32(at + 4).Add(1);
}

}  // namespace

void CountMessage(uint8_t* payload, uint32_t bytes) {
  kx_smq_ns::SharedU32(payload + counters::kMessages).Add(1);
  kx_smq_ns::SharedU32(payload + counters::kBytes).Add(bytes);
  AddTotal(payload + counters::kMessagesTotal, 1);
  AddTotal(payload + counters::kBytesTotal, bytes);
}

void CountFailure(uint8_t* payload, uint32_t bytes) {
  kx_smq_ns::SharedU32(payload + counters::kFailedPackets).Add(1);
  kx_smq_ns::SharedU32(payload + counters::kFailedBytes).Add(bytes);
}

cKXMClientStatsManager::cKXMClientStatsManager() : m_pool(CurrentPool()) {
  for (uint32_t type : kAcceptedTypes) m_maps[type] = std::make_unique<BlockMap>();
}

cKXMClientStatsManager::~cKXMClientStatsManager() { ClearAll(); }

cKXMClientStatsManager::BlockMap* cKXMClientStatsManager::MapOf(uint32_t type) {
  const auto found = m_maps.find(type);
  return found == m_maps.end() ? nullptr : found->second.get();
}

int cKXMClientStatsManager::GetStats(uint16_t key, uint32_t type, sIPCMessagePtr& out) {
  BlockMap* map = MapOf(type);
  if (!map) return -1;
  // Held across the proxy call, so one (type, key) pair gets exactly one block.
  kx_coreutils_ns::CriticalSectionLock lock(map->lock);
  const auto found = map->blocks.find(key);
  if (found != map->blocks.end()) {
    (void)found->second.Duplicate(out);
    return 0;
  }
  if (!cStatisticsEngineProxy::Instance()->SendStatsBlock(key, static_cast<uint16_t>(type), out))
    return -1;
  // Without a free stack entry for the directory's own reference nothing is stored, and the next
  // request for the pair makes a new block rather than duplicating an empty one.
  sIPCMessagePtr kept;
  if (out.Duplicate(kept)) map->blocks.emplace(key, std::move(kept));
  return 0;
}

void cKXMClientStatsManager::ClearAll() {
  for (auto& [type, map] : m_maps) {
    kx_coreutils_ns::CriticalSectionLock lock(map->lock);
    for (auto& [key, block] : map->blocks)
      if (block.IsValid()) kx_smq_ns::ReleaseRequest(block);
    map->blocks.clear();
  }
}

bool cKXMClientStatsManager::ChangePool() {
  ClearAll();
  kx_smq_ns::MMSharedPoolPtr pool = CurrentPool();
  if (!(pool == m_pool)) m_pool = std::move(pool);
  return cStatisticsEngineProxy::Instance()->Reinitialize();
}

size_t cKXMClientStatsManager::Held(uint32_t type) {
  BlockMap* map = MapOf(type);
  if (!map) return 0;
  kx_coreutils_ns::CriticalSectionLock lock(map->lock);
  return map->blocks.size();
}

}  // namespace kxm::stats
