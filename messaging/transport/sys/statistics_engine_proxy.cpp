// The statistics engine proxy: statistics blocks and their announcement on "StatsQueue".
#include "messaging/transport/sys/statistics_engine_proxy.h"

#include <unistd.h>

#include <cstring>

#include "messaging/transport/pool/kxm_pool.h"
#include "messaging/transport/pool/pool_manager.h"
#include "messaging/transport/pool/shared_handle_ref.h"
#include "messaging/transport/pool/shared_object_ref.h"
#include "messaging/transport/sys/kxm_log_msg.h"

namespace kxm::stats {

namespace {

struct AllocatorSpec {
  uint32_t type, recordSize;
};
// Member order; only the first two are taken from, the others are kept open for the engine.
constexpr AllocatorSpec kAllocators[cStatisticsEngineProxy::kAllocatorCount] = {
    {kStatsBlockMessageType, 24},
    {kStatsBlockType, kStatsBlockSize},
    {0xA04, 272},
    {0xA01, 4},
    {0xA02, 1},
    {0xA07, 272},
    {0xA08, 248},
    {0xA09, 272},
    {0xA0A, 376}};

kx_smq_ns::MMSharedPoolPtr CurrentPoolForProxy() {
  const auto pool = kxm::ipc::cPoolManager::Instance()->GetPool();
  return pool ? pool->Pool() : kx_smq_ns::MMSharedPoolPtr();
}

template <class T>
void Put(uint8_t* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

}  // namespace

cStatisticsEngineProxy::cStatisticsEngineProxy() {
  for (size_t i = 0; i < kAllocatorCount; ++i)
    m_allocators[i] = std::make_unique<kx_smq_ns::RequestAllocator>(kAllocators[i].type,
                                                                    kAllocators[i].recordSize);
}

cStatisticsEngineProxy::~cStatisticsEngineProxy() {
  ReleaseKept();
  m_writer = kx_smq_ns::QueueWriter();
  for (size_t i = kAllocatorCount; i-- > 0;) m_allocators[i]->Close();
}

bool cStatisticsEngineProxy::OpenWriter(const kx_smq_ns::MMSharedPoolPtr& pool) {
  m_writer = kx_smq_ns::QueueWriter();
  kx_smq_ns::QueueKey key;
  key.m_name = kxm::ipc::StatsQueueName();
  return pool && m_writer.Open(pool, key);
}

bool cStatisticsEngineProxy::Initialize() {
  if (m_writer.Record()) return true;
  const kx_smq_ns::MMSharedPoolPtr pool = CurrentPoolForProxy();
  if (!OpenWriter(pool)) {
    KXM_LOG(0, 10118754, "cStatisticsEngineProxy failed to initialize engine queue");
    return false;
  }
  for (auto& allocator : m_allocators) {
    if (!allocator->Open(pool)) {
      KXM_LOG(0, 10118756, "cStatisticsEngineProxy failed to initialize allocators");
      return false;
    }
  }
  return true;
}

bool cStatisticsEngineProxy::Reinitialize() {
  const kx_smq_ns::MMSharedPoolPtr pool = CurrentPoolForProxy();
  if (m_allocators[0]->Pool() == pool) return true;
  ReleaseKept();  // the blocks of the old pool
  bool all = true;
  for (auto& allocator : m_allocators) {
    allocator->Drain();
    allocator->Close();
    all = allocator->Open(pool) && all;
  }
  return OpenWriter(pool) && all;
}

bool cStatisticsEngineProxy::TakeRecord(kx_smq_ns::RequestAllocator& allocator,
                                        sIPCMessagePtr& out) {
  return allocator.Take(out) || allocator.Carve(out, 0);
}

void cStatisticsEngineProxy::ReleaseKept() {
  std::lock_guard<std::mutex> lock(m_keptLock);
  for (auto& [pair, kept] : m_kept) kx_smq_ns::ReleaseRequest(kept);
  m_kept.clear();
}

size_t cStatisticsEngineProxy::BlocksKept() {
  std::lock_guard<std::mutex> lock(m_keptLock);
  return m_kept.size();
}

bool cStatisticsEngineProxy::SendStatsBlock(uint16_t key, uint16_t type, sIPCMessagePtr& block) {
  const uint32_t pair = uint32_t{type} << 16 | key;
  std::lock_guard<std::mutex> lock(m_keptLock);
  if (const auto found = m_kept.find(pair); found != m_kept.end())
    return found->second.Duplicate(block);
  if (m_kept.size() >= kBlocksPerProcess) {
    KXM_LOG_LIMITED(60, 0, 10118755,
                    "Statistics Engine Proxy keeps no more than %zu blocks; type %u key %u is not "
                    "counted",
                    kBlocksPerProcess, static_cast<unsigned>(type), static_cast<unsigned>(key));
    return false;
  }
  sIPCMessagePtr made;
  if (!Announce(key, type, made)) return false;
  // The caller's use is a further one of the block kept: without a free stack entry for it the
  // block stays kept and announced, and the caller's next request for the pair gets it.
  const bool handed = made.Duplicate(block);
  m_kept.emplace(pair, std::move(made));
  return handed;
}

bool cStatisticsEngineProxy::Announce(uint16_t key, uint16_t type, sIPCMessagePtr& block) {
  kx_smq_ns::RequestAllocator& messages = *m_allocators[0];
  kx_smq_ns::RequestAllocator& blocks = *m_allocators[1];
  sIPCMessagePtr message;
  if (!TakeRecord(messages, message)) {
    KXM_LOG(0, 10118750, "Statistics Engine Proxy unable to allocate a stats block message.");
    return false;
  }
  uint8_t* m = kx_smq_ns::RecordPayload(message);
  Put<uint16_t>(m + statsmsg::kVersion, 1);
  Put<uint32_t>(m + statsmsg::kProcessId, static_cast<uint32_t>(getpid()));
  Put<uint16_t>(m + statsmsg::kType, type);
  Put<uint16_t>(m + statsmsg::kKey, key);
  kx_smq_ns::SharedCounter::Store(m + statsmsg::kBlock, kx_smq_ns::SharedHandle{});

  if (!TakeRecord(blocks, block)) {
    KXM_LOG(0, 10118751, "Statistics Engine Proxy unable to allocate a stats block.");
    messages.Recycle(message);
    return false;
  }
  std::memset(kx_smq_ns::RecordPayload(block), 0, kStatsBlockSize);
  // The message's reference is a second use of the block, on a stack entry of its own.
  sIPCMessagePtr second;
  if (!block.Duplicate(second) ||
      !kx_smq_ns::SharedHandleRef(m + statsmsg::kBlock).Transfer(second)) {
    KXM_LOG(0, 10118752,
            "Statistics Engine Proxy unable to transfer stats block into stats block message.");
    if (second.IsValid()) kx_smq_ns::ReleaseRequest(second);
    blocks.Recycle(block);
    messages.Recycle(message);
    return false;
  }
  if (m_writer.Record() && m_writer.Push(message) == kx_smq_ns::SMQ_OK) return true;
  // Refused: the caller's use goes back first (only its stack entry, the message still holds the
  // block), then the message's, which takes the block out of circulation.
  blocks.Recycle(block);
  kx_smq_ns::SharedObjectRef::ClaimAndRelease(*message.Pool(),
                                              kx_smq_ns::SharedHandleRef(m + statsmsg::kBlock));
  messages.Recycle(message);
  return false;
}

}  // namespace kxm::stats
