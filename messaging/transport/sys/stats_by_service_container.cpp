// A user's statistics blocks: per-service blocks of a receiver, the own block of a publisher.
#include "messaging/transport/sys/stats_by_service_container.h"

#include "messaging/transport/pool/kxm_pool.h"
#include "messaging/transport/pool/pool_lists.h"
#include "messaging/transport/pool/pool_manager.h"
#include "messaging/transport/pool/shared_handle_ref.h"
#include "messaging/transport/pool/shared_object_ref.h"
#include "messaging/transport/sys/kxm_client_stats_manager.h"
#include "messaging/transport/sys/kxm_log_msg.h"

namespace kxm::stats {

namespace {

kx_smq_ns::MMSharedPoolPtr CurrentPoolForContainer() {
  const auto pool = kxm::ipc::cPoolManager::Instance()->GetPool();
  return pool ? pool->Pool() : kx_smq_ns::MMSharedPoolPtr();
}

}  // namespace

cStatsByServiceContainer::cStatsByServiceContainer(uint32_t type)
    : m_type(type), m_pool(CurrentPoolForContainer()) {
  // The reference is a raw byte array without an initial value, so an empty handle is stored
  // before IsEmpty first reads it.
  kx_smq_ns::SharedCounter::Store(m_own.m_reference, kx_smq_ns::SharedHandle{});
}

cStatsByServiceContainer::~cStatsByServiceContainer() { Clear(); }

std::unique_ptr<cStatsByServiceContainer::Block> cStatsByServiceContainer::NewBlock() {
  auto block = std::make_unique<Block>();
  kx_smq_ns::SharedCounter::Store(block->m_reference, kx_smq_ns::SharedHandle{});
  return block;
}

bool cStatsByServiceContainer::IsEmpty(const uint8_t* reference) {
  // Load takes a mutable pointer, hence the cast; the reference is only read here.
  return kx_smq_ns::SharedCounter::Load(const_cast<uint8_t*>(reference)).Empty();
}

int cStatsByServiceContainer::GetStats(uint16_t key, kx_smq_ns::sIPCMessagePtr& out) {
  KXM_TRACE(2, 10118753, "cStatsByServiceContainer::GetStats service: %d, type %d.",
            static_cast<int>(key), static_cast<int>(m_type));
  return cKXMClientStatsManager::Instance()->GetStats(key, m_type, out);
}

// The map owns each block through a unique_ptr, so a returned pointer stays valid while other
// services are added, until Clear destroys the block.
cStatsByServiceContainer::Block* cStatsByServiceContainer::GetBlock(uint16_t service) {
  const auto found = m_services.find(service);
  if (found != m_services.end()) return found->second.get();
  kx_smq_ns::sIPCMessagePtr record;
  (void)GetStats(service, record);
  if (!record.IsValid() || !kx_smq_ns::RecordPayload(record)) return nullptr;
  std::unique_ptr<Block> block = NewBlock();
  // Taken while the record still names the block, since Transfer hands the record's use over to
  // the reference.
  uint8_t* payload = kx_smq_ns::RecordPayload(record);
  if (!kx_smq_ns::SharedHandleRef(block->m_reference).Transfer(record)) {
    // After a failed transfer the use is still the record's and has to be given back here, and the
    // new Block is dropped without entering the map.
    kx_smq_ns::ReleaseRequest(record);
    return nullptr;
  }
  block->m_payload = payload;
  Block* held = block.get();
  m_services.emplace(service, std::move(block));
  return held;
}

int cStatsByServiceContainer::Attach(uint16_t key) {
  // A second attach is refused before anything is requested, because storing over a held reference
  // would lose the use it stands for.
  if (!IsEmpty(m_own.m_reference)) return -1;
  kx_smq_ns::sIPCMessagePtr record;
  (void)GetStats(key, record);
  uint8_t* payload = record.IsValid() ? kx_smq_ns::RecordPayload(record) : nullptr;
  if (payload && kx_smq_ns::SharedHandleRef(m_own.m_reference).Transfer(record)) {
    m_own.m_payload = payload;
    return 0;
  }
  // Reached both when the record has no payload and when the transfer failed; in either case a
  // valid record still holds a use.
  if (record.IsValid()) kx_smq_ns::ReleaseRequest(record);
  return -1;
}

void cStatsByServiceContainer::ReleaseBlock(Block& block) {
  // Cleared before the reference is given up, so from here on CountWith returns false for this
  // block and does not write into a payload it no longer holds.
  block.m_payload = nullptr;
  if (IsEmpty(block.m_reference) || !m_pool) return;
  kx_smq_ns::SharedObjectRef::ClaimAndRelease(*m_pool,
                                              kx_smq_ns::SharedHandleRef(block.m_reference));
}

void cStatsByServiceContainer::Clear() {
  // Block has no destructor that gives its reference back, so each one must be released before the
  // map destroys it. Pointers from GetBlock dangle afterwards, while the own block is a member and
  // merely stops counting.
  for (auto& [service, block] : m_services) ReleaseBlock(*block);
  m_services.clear();
  ReleaseBlock(m_own);
}

}  // namespace kxm::stats
