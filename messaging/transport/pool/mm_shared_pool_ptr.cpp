// Reference counting of the pool through its intrusive shared pointer.
#include "messaging/transport/pool/mm_shared_pool_ptr.h"

#include <atomic>
#include <utility>

#include "messaging/transport/pool/mm_shared_pool.h"

namespace kx_smq_ns {

namespace {

// Relaxed order is enough, as the flag publishes no other data.
std::atomic<bool> g_leakTracing{false};

void Track(MMSharedPool* pool, const void* holder) {
  if (pool && g_leakTracing.load(std::memory_order_relaxed)) pool->Tracer(true)->Register(holder);
}

// Asks for the tracer without making one, since a pool whose pointers were all taken before
// tracing began may have none.
void Untrack(MMSharedPool* pool, const void* holder) {
  if (!pool || !g_leakTracing.load(std::memory_order_relaxed)) return;
  if (kx_coreutils_ns::LeakTracer* tracer = pool->Tracer(false)) tracer->Unregister(holder);
}

}  // namespace

void SetPoolLeakTracing(bool on) { g_leakTracing.store(on, std::memory_order_relaxed); }
bool PoolLeakTracing() { return g_leakTracing.load(std::memory_order_relaxed); }

MMSharedPoolPtr::MMSharedPoolPtr(MMSharedPool* pool) : m_pool(pool) {
  if (m_pool) m_pool->AddRef();
  Track(m_pool, this);
}

// The reference moves with the pointer, so the count stays as it is; only the holder address known
// to the tracer changes.
MMSharedPoolPtr::MMSharedPoolPtr(MMSharedPoolPtr&& other) noexcept : m_pool(other.m_pool) {
  Untrack(other.m_pool, &other);
  other.m_pool = nullptr;
  Track(m_pool, this);
}

MMSharedPoolPtr& MMSharedPoolPtr::operator=(const MMSharedPoolPtr& other) {
  // Equal pools, self-assignment included, need no change of count or registration.
  if (m_pool != other.m_pool) {
    MMSharedPoolPtr copy(other);
    // The tracer knows holders by address, so both leave their old pools before the swap and
    // register with the new ones after it; `copy` then drops the old reference.
    Untrack(copy.m_pool, &copy);
    Untrack(m_pool, this);
    std::swap(m_pool, copy.m_pool);
    Track(m_pool, this);
    Track(copy.m_pool, &copy);
  }
  return *this;
}

MMSharedPoolPtr& MMSharedPoolPtr::operator=(MMSharedPoolPtr&& other) noexcept {
  if (this != &other) {
    // With both on one pool at count 2, this leaves 1, held by `other`, so the pool survives.
    Reset();
    Untrack(other.m_pool, &other);
    m_pool = other.m_pool;
    other.m_pool = nullptr;
    Track(m_pool, this);
  }
  return *this;
}

void MMSharedPoolPtr::Drop() {
  // Must precede DropRef: once this reference is gone, the pool may be deleted. Reset has checked
  // that m_pool is not null.
  Untrack(m_pool, this);
  if (m_pool->DropRef()) delete m_pool;
  m_pool = nullptr;
}

}  // namespace kx_smq_ns
