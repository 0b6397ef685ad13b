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
  // One held block: the shared slot reference that keeps it alive (in process memory, 8-byte
  // aligned) and the payload it names.
  class Block {
   public:
    // The reference, for reading the block through the pool.
    uint8_t* Reference() { return m_reference; }

   private:
    friend class cStatsByServiceContainer;
    alignas(8) uint8_t m_reference[8];
    uint8_t* m_payload = nullptr;  // set while the reference holds a block
  };

  // The service's block, asked for when missing; null when no block came back, so the next
  // message of the service asks again.
  Block* GetBlock(uint16_t service);
  // Attaches the own block once: 0 when just attached, -1 otherwise.
  int Attach(uint16_t key);
  Block* OwnBlock() { return m_own.m_payload ? &m_own : nullptr; }
  // Releases every block held.
  void Clear();

  // Counts one message or packet into a block; false without one.
  bool Count(Block* block, uint32_t bytes) { return CountWith(&CountMessage, block, bytes); }
  bool CountFailed(Block* block, uint32_t bytes) { return CountWith(&CountFailure, block, bytes); }

  uint32_t Type() const { return m_type; }
  size_t ServiceCount() const { return m_services.size(); }
  const kx_smq_ns::MMSharedPoolPtr& Pool() const { return m_pool; }
  void SetPool(const kx_smq_ns::MMSharedPoolPtr& pool) { m_pool = pool; }

 private:
  // `add` on the payload of a block.
  static bool CountWith(void (*add)(uint8_t*, uint32_t), Block* block, uint32_t bytes) {
    if (!block || !block->m_payload) return false;
    add(block->m_payload, bytes);
    return true;
  }
  static std::unique_ptr<Block> NewBlock();
  static bool IsEmpty(const uint8_t* reference);
  void ReleaseBlock(Block& block);

  std::map<uint16_t, std::unique_ptr<Block>> m_services;
  uint32_t m_type;
  kx_smq_ns::MMSharedPoolPtr m_pool;
  Block m_own;
};

}  // namespace kxm::stats
