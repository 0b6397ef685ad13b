// Helpers for record tests: a pool with local allocators for the record types the daemon writes,
// and pool counts to check that everything taken came back.
#pragma once

#include <memory>

#include "messaging/transport/pool/pool_lists.h"
#include "messaging/transport/pool/request_allocator.h"
#include "messaging/transport/pool/shared_handle_ref.h"
#include "messaging/transport/pool/test/pool_fixture.h"

namespace kx_smq_ns::test {

struct PoolCounts {
  uint32_t buffers, entries;
  bool operator==(const PoolCounts&) const = default;
};

inline PoolCounts CountsOf(const MMSharedPoolPtr& pool) {
  return {lists::Count(pool->Bank0().FreeBufferList()),
          lists::Count(pool->Bank0().FreeEntryList())};
}

// One allocator per record type, cut on demand.
class Records {
 public:
  explicit Records(const MMSharedPoolPtr& pool) : m_pool(pool) {}
  ~Records() {
    for (auto& a : m_allocators) a->CloseLocal();
  }
  // A fresh record of the type (record pointer holding its one use).
  sIPCMessagePtr Make(uint32_t type, uint32_t size) {
    RequestAllocator& a = For(type, size);
    sIPCMessagePtr r;
    if (!a.TakeOrCarve(r, 0)) ADD_FAILURE() << "no record of type " << type;
    return r;
  }
  // Moves a record's reference into a place of another record.
  static void Put(uint8_t* place, sIPCMessagePtr& record) {
    if (!SharedHandleRef(place).Transfer(record)) ADD_FAILURE() << "transfer refused";
  }
  void DrainAll() {
    for (auto& a : m_allocators) a->Drain();
  }

 private:
  RequestAllocator& For(uint32_t type, uint32_t size) {
    for (auto& a : m_allocators)
      if (a->Type() == type) return *a;
    m_allocators.push_back(std::make_unique<RequestAllocator>(type, size));
    if (!m_allocators.back()->OpenLocal(m_pool)) ADD_FAILURE() << "no queue";
    return *m_allocators.back();
  }
  MMSharedPoolPtr m_pool;
  std::vector<std::unique_ptr<RequestAllocator>> m_allocators;
};

}  // namespace kx_smq_ns::test
