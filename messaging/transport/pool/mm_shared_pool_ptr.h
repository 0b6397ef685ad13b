// The intrusive shared pointer through which objects hold a pool: the last one destroys it.
// While leak tracing is on, every pointer is registered with its pool's tracer for as long as it
// points to the pool, so the references left at shutdown can be reported with their stacks.
#pragma once

namespace kx_smq_ns {

// The process-wide leak-trace switch: set at library start (never cleared), read here.
void SetPoolLeakTracing(bool on);
bool PoolLeakTracing();

class MMSharedPool;

class MMSharedPoolPtr {
 public:
  MMSharedPoolPtr() = default;
  explicit MMSharedPoolPtr(MMSharedPool* pool);
  MMSharedPoolPtr(const MMSharedPoolPtr& other) : MMSharedPoolPtr(other.m_pool) {}
  MMSharedPoolPtr(MMSharedPoolPtr&& other) noexcept;
  MMSharedPoolPtr& operator=(const MMSharedPoolPtr& other);
  MMSharedPoolPtr& operator=(MMSharedPoolPtr&& other) noexcept;
  ~MMSharedPoolPtr() { Reset(); }

  void Reset() {
    if (m_pool) Drop();
  }
  MMSharedPool* get() const { return m_pool; }
  MMSharedPool* operator->() const { return m_pool; }
  MMSharedPool& operator*() const { return *m_pool; }
  explicit operator bool() const { return m_pool != nullptr; }
  bool operator==(const MMSharedPoolPtr& other) const { return m_pool == other.m_pool; }

 private:
  void Drop();

  MMSharedPool* m_pool = nullptr;
};

}  // namespace kx_smq_ns
