// Reference counting of the pool through its intrusive shared pointer.
#include "messaging/transport/pool/mm_shared_pool_ptr.h"

#include <utility>

#include "messaging/transport/pool/mm_shared_pool.h"

namespace kx_smq_ns {

MMSharedPoolPtr::MMSharedPoolPtr(MMSharedPool* pool) : m_pool(pool) {
  if (m_pool) m_pool->AddRef();
}

MMSharedPoolPtr& MMSharedPoolPtr::operator=(const MMSharedPoolPtr& other) {
  if (m_pool != other.m_pool) {
    MMSharedPoolPtr copy(other);
    std::swap(m_pool, copy.m_pool);
  }
  return *this;
}

MMSharedPoolPtr& MMSharedPoolPtr::operator=(MMSharedPoolPtr&& other) noexcept {
  if (this != &other) {
    Reset();
    m_pool = other.m_pool;
    other.m_pool = nullptr;
  }
  return *this;
}

void MMSharedPoolPtr::Reset() {
  if (m_pool && m_pool->DropRef()) delete m_pool;
  m_pool = nullptr;
}

}  // namespace kx_smq_ns
