// Buffer managers: the process-wide keeper of 32 KiB chained buffers, which hands back the most
// recently returned buffer first so that a receiver switching in and out of caching mode reuses
// warm blocks instead of allocating them again.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "core/sys/kx_critical_section.h"
#include "messaging/client/chained_buffer.h"
#include "messaging/client/intrusive_ref.h"

namespace kx_coreutils_ns {

namespace detail {

class BufferManagerBase {
 public:
  BufferManagerBase() = default;
  virtual ~BufferManagerBase() = default;
  BufferManagerBase(const BufferManagerBase&) = delete;
  BufferManagerBase& operator=(const BufferManagerBase&) = delete;

  virtual void ReturnBuffer(ManagedBufferBase* buffer) = 0;

  void AddRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  int32_t RefCount() const { return m_refs.load(std::memory_order_acquire); }

 private:
  std::atomic<int32_t> m_refs{0};
};

}  // namespace detail

class BufferManager : public detail::BufferManagerBase {
 public:
  static constexpr uint32_t kClassSize = 0x8000;

  BufferManager() = default;
  // Deletes every buffer on the free list.
  ~BufferManager() override;

  // A buffer of the class size for requests up to it (reused when one is free), else a new
  // buffer of exactly the size asked.
  IntrusiveRef<ChainedBuffer> GetBuffer(uint32_t size);
  // Keeps a class-size buffer for reuse (at the front); deletes a larger one.
  void ReturnBuffer(detail::ManagedBufferBase* buffer) override;
  // Buffers kept for reuse.
  size_t FreeCount() const;

 private:
  KXCriticalSection m_lock{3000};
  std::unique_ptr<std::deque<ChainedBuffer*>> m_free;
};

// The process's one manager of chained buffers, created on first use.
IntrusiveRef<BufferManager> GetChainedBufferManager();

}  // namespace kx_coreutils_ns
