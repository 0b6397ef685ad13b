// cStatisticsEngineProxy: the client side of the daemon's statistics engine. It cuts statistics
// blocks from the pool and announces each new block by a stats-block message on the daemon's
// "StatsQueue"; the engine then reads the counters in shared memory while the client writes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "messaging/transport/pool/request_allocator.h"
#include "messaging/transport/pool/smq_queue.h"
#include "messaging/transport/sys/singleton.h"

namespace kxm::stats {

using kx_smq_ns::sIPCMessagePtr;

constexpr uint32_t kStatsBlockMessageType = 0xA00;
constexpr uint32_t kStatsBlockType = 0xA06;
constexpr uint32_t kStatsBlockSize = 256;

// Stats-block message fields (payload offsets).
namespace statsmsg {
constexpr uint32_t kVersion = 0, kProcessId = 4, kType = 8, kKey = 10, kBlock = 16;
}  // namespace statsmsg

class cStatisticsEngineProxy : public kxm::util::Singleton<cStatisticsEngineProxy, 0> {
 public:
  static constexpr size_t kAllocatorCount = 9;
  // The blocks a process announces, one per (type, key), are kept and handed out again for the
  // same pair, so that what the process's statistics hold of the pool stays bounded whoever asks
  // and however often: at most this many blocks (the daemon keeps as many of each process). A
  // further pair is refused (logged), and its messages are not counted.
  static constexpr size_t kBlocksPerProcess = 64;

  ~cStatisticsEngineProxy() override;

  // Opens the writer of "StatsQueue" and the allocators on the current pool; true at once when
  // the writer is open. False (logged) when the queue or an allocator cannot be opened.
  bool Initialize();
  // After a pool change: drains, closes and reopens every allocator and the writer on the
  // current pool; true at once when the pool did not change.
  bool Reinitialize();
  // Makes a zeroed statistics block into `block` and announces it for (key, type); a pair
  // announced before gets a further use of its block. False (logged, except for a refused push)
  // with `block` empty when that fails or the process holds kBlocksPerProcess other pairs.
  bool SendStatsBlock(uint16_t key, uint16_t type, sIPCMessagePtr& block);
  // The blocks kept, one per pair announced in the current pool.
  size_t BlocksKept();

  kx_smq_ns::RequestAllocator& Allocator(size_t index) { return *m_allocators[index]; }

 private:
  friend class kxm::util::Singleton<cStatisticsEngineProxy, 0>;
  cStatisticsEngineProxy();

  bool OpenWriter(const kx_smq_ns::MMSharedPoolPtr& pool);
  // A record of the allocator without waiting: a free one, else one cut from a fresh buffer.
  static bool TakeRecord(kx_smq_ns::RequestAllocator& allocator, sIPCMessagePtr& out);
  // Makes and announces a new block for the pair.
  bool Announce(uint16_t key, uint16_t type, sIPCMessagePtr& block);
  void ReleaseKept();

  kx_smq_ns::QueueWriter m_writer;
  std::array<std::unique_ptr<kx_smq_ns::RequestAllocator>, kAllocatorCount> m_allocators;
  // The proxy's own use of each block announced, by type << 16 | key; held across an
  // announcement, so that a pair gets exactly one block.
  std::mutex m_keptLock;
  std::map<uint32_t, sIPCMessagePtr> m_kept;
};

}  // namespace kxm::stats
