// cStatsByServiceContainer: the statistics blocks one user holds: a receiver one block per
// service it meets, a publisher one block of its own. Blocks are held by shared slot references
// in process memory; a held reference keeps its block alive, so counting writes straight into the
// payload found when the reference was taken, with no counted read per message.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "messaging/transport/pool/mm_shared_pool_ptr.h"
#include "messaging/transport/pool/sipc_message_ptr.h"
#include "messaging/transport/sys/kxm_client_stats_manager.h"

namespace kxm::stats {

class cStatsByServiceContainer {
 public:
  // Type 0 (PGM stream), 3 (client publisher) or 4 (receiver); on the current pool.
  explicit cStatsByServiceContainer(uint32_t type);
  ~cStatsByServiceContainer();
  cStatsByServiceContainer(const cStatsByServiceContainer&) = delete;
  cStatsByServiceContainer& operator=(const cStatsByServiceContainer&) = delete;

  // The manager's answer for (key, this container's type).
  int GetStats(uint16_t key, kx_smq_ns::sIPCMessagePtr& out);
  // The service's block reference (a place in process memory), asked for when missing; null when
  // no block came back, so the next message of the service asks again.
  uint8_t* GetBlock(uint16_t service);
  // Attaches the own block once: 0 when just attached, -1 otherwise.
  int Attach(uint16_t key);
  uint8_t* OwnBlock() { return IsEmpty(m_own.bytes) ? nullptr : m_own.bytes; }
  // Releases every block held.
  void Clear();

  // Counts one message or packet into the block a place refers to; nothing when the counted
  // read fails.
  bool Count(uint8_t* place, uint32_t bytes) { return CountWith(&CountMessage, place, bytes); }
  bool CountFailed(uint8_t* place, uint32_t bytes) {
    return CountWith(&CountFailure, place, bytes);
  }

  uint32_t Type() const { return m_type; }
  size_t ServiceCount() const { return m_services.size(); }
  const kx_smq_ns::MMSharedPoolPtr& Pool() const { return m_pool; }
  void SetPool(const kx_smq_ns::MMSharedPoolPtr& pool) { m_pool = pool; }

 private:
  // An 8-byte aligned place for one shared slot reference, and the payload of the block it holds.
  struct Place {
    alignas(8) uint8_t bytes[8];
    uint8_t* payload = nullptr;
  };
  // `add` on the payload of the block a place holds.
  bool CountWith(void (*add)(uint8_t*, uint32_t), uint8_t* place, uint32_t bytes);
  static std::unique_ptr<Place> NewPlace();
  static bool IsEmpty(const uint8_t* place);
  void ReleasePlace(Place& place);

  std::map<uint16_t, std::unique_ptr<Place>> m_services;
  uint32_t m_type;
  kx_smq_ns::MMSharedPoolPtr m_pool;
  Place m_own;
};

}  // namespace kxm::stats
