// A user's statistics blocks: per-service blocks of a receiver, the own block of a publisher.
#include "messaging/transport/sys/stats_by_service_container.h"

#include <cstddef>
#include <type_traits>

#include "messaging/transport/pool/kxm_pool.h"
#include "messaging/transport/pool/pool_lists.h"
#include "messaging/transport/pool/pool_manager.h"
#include "messaging/transport/pool/shared_handle_ref.h"
#include "messaging/transport/pool/shared_object_ref.h"
#include "messaging/transport/sys/kxm_client_stats_manager.h"
#include "messaging/transport/sys/kxm_log_msg.h"

namespace kxm::stats {

namespace {

kx_smq_ns::MMSharedPoolPtr CurrentPool() {
  const auto pool = kxm::ipc::cPoolManager::Instance()->GetPool();
  return pool ? pool->Pool() : kx_smq_ns::MMSharedPoolPtr();
}

}  // namespace

cStatsByServiceContainer::cStatsByServiceContainer(uint32_t type)
    : m_type(type), m_pool(CurrentPool()) {
  kx_smq_ns::SharedCounter::Store(m_own.bytes, kx_smq_ns::SharedHandle{});
}

cStatsByServiceContainer::~cStatsByServiceContainer() { Clear(); }

std::unique_ptr<cStatsByServiceContainer::Place> cStatsByServiceContainer::NewPlace() {
  auto place = std::make_unique<Place>();
  kx_smq_ns::SharedCounter::Store(place->bytes, kx_smq_ns::SharedHandle{});
  return place;
}

bool cStatsByServiceContainer::IsEmpty(const uint8_t* place) {
  return kx_smq_ns::SharedCounter::Load(const_cast<uint8_t*>(place)).Empty();
}

int cStatsByServiceContainer::GetStats(uint16_t key, kx_smq_ns::sIPCMessagePtr& out) {
  KXM_TRACE(2, 10118753, "cStatsByServiceContainer::GetStats service: %d, type %d.",
            static_cast<int>(key), static_cast<int>(m_type));
  return cKXMClientStatsManager::Instance()->GetStats(key, m_type, out);
}

uint8_t* cStatsByServiceContainer::GetBlock(uint16_t service) {
  const auto found = m_services.find(service);
  if (found != m_services.end()) return found->second->bytes;
  kx_smq_ns::sIPCMessagePtr record;
  (void)GetStats(service, record);
  if (!record.IsValid() || !kx_smq_ns::RecordPayload(record)) return nullptr;
  std::unique_ptr<Place> place = NewPlace();
  uint8_t* payload = kx_smq_ns::RecordPayload(record);
  if (!kx_smq_ns::SharedHandleRef(place->bytes).Transfer(record)) {
    kx_smq_ns::ReleaseRequest(record);
    return nullptr;
  }
  place->payload = payload;
  uint8_t* bytes = place->bytes;
  m_services.emplace(service, std::move(place));
  return bytes;
}

int cStatsByServiceContainer::Attach(uint16_t key) {
  if (!IsEmpty(m_own.bytes)) return -1;
  kx_smq_ns::sIPCMessagePtr record;
  (void)GetStats(key, record);
  uint8_t* payload = record.IsValid() ? kx_smq_ns::RecordPayload(record) : nullptr;
  if (payload && kx_smq_ns::SharedHandleRef(m_own.bytes).Transfer(record)) {
    m_own.payload = payload;
    return 0;
  }
  if (record.IsValid()) kx_smq_ns::ReleaseRequest(record);
  return -1;
}

void cStatsByServiceContainer::ReleasePlace(Place& place) {
  place.payload = nullptr;
  if (IsEmpty(place.bytes) || !m_pool) return;
  kx_smq_ns::SharedObjectRef::ClaimAndRelease(*m_pool, kx_smq_ns::SharedHandleRef(place.bytes));
}

void cStatsByServiceContainer::Clear() {
  for (auto& [service, place] : m_services) ReleasePlace(*place);
  m_services.clear();
  ReleasePlace(m_own);
}

bool cStatsByServiceContainer::CountWith(void (*add)(uint8_t*, uint32_t), uint8_t* place,
                                         uint32_t bytes) {
  static_assert(std::is_standard_layout_v<Place> && offsetof(Place, bytes) == 0);
  // Every place handed out is the first member of one of this container's places.
  uint8_t* payload = place ? reinterpret_cast<Place*>(place)->payload : nullptr;
  if (!payload) return false;
  add(payload, bytes);
  return true;
}

}  // namespace kxm::stats
