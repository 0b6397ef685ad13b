// cKXMClientStatsManager: the process's directory of statistics blocks, one per (statistics
// type, 16-bit key), made and announced through the statistics engine proxy the first time the
// pair is asked for; and the block counters that the library's writers add to.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "core/sys/kx_critical_section.h"
#include "messaging/transport/pool/mm_shared_pool_ptr.h"
#include "messaging/transport/pool/sipc_message_ptr.h"
#include "messaging/transport/sys/singleton.h"

namespace kxm::stats {

using kx_smq_ns::sIPCMessagePtr;

// Statistics types with a user in this program.
constexpr uint32_t kPgmStreamStats = 0, kPublisherStats = 3, kReceiverStats = 4;

// Counter fields of a statistics block (payload offsets).
namespace counters {
constexpr uint32_t kMessages = 0, kBytes = 4, kFailedPackets = 8, kFailedBytes = 12,
                   kMessagesTotal = 16, kBytesTotal = 24;
}  // namespace counters

// Adds one message (or packet) of `bytes` to a block's payload; interlocked, so publishing
// threads may count into one block at once while the daemon reads it.
void CountMessage(uint8_t* payload, uint32_t bytes);
// Adds one packet that was not sent.
void CountFailure(uint8_t* payload, uint32_t bytes);

class cKXMClientStatsManager : public kxm::util::Singleton<cKXMClientStatsManager, 0> {
 public:
  ~cKXMClientStatsManager() override;

  // 0 with `out` referring to the block of (key, type), made and announced when new; -1 for a
  // type that is not accepted or when no block could be made. `out` may stay empty with 0 when
  // no stack entry was free for a second reference.
  int GetStats(uint16_t key, uint32_t type, sIPCMessagePtr& out);
  // After a daemon reconnect: forgets every block and moves to the current pool.
  bool ChangePool();
  // Blocks held for a type (tests and diagnostics).
  size_t Held(uint32_t type);

 private:
  friend class kxm::util::Singleton<cKXMClientStatsManager, 0>;
  cKXMClientStatsManager();

  struct BlockMap {
    kx_coreutils_ns::KXCriticalSection lock{3000};
    std::map<uint16_t, sIPCMessagePtr> blocks;
  };
  BlockMap* MapOf(uint32_t type);
  void ClearAll();

  std::map<uint32_t, std::unique_ptr<BlockMap>> m_maps;
  kx_smq_ns::MMSharedPoolPtr m_pool;
};

}  // namespace kxm::stats
