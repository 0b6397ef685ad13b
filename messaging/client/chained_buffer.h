// Reference-counted process-memory buffers that go back to the buffer manager they came from
// when their last reference goes, and the chainable form the receiver's caching store uses.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "messaging/client/intrusive_ref.h"

namespace kx_coreutils_ns {

namespace detail {

class BufferManagerBase;

class ManagedBufferBase {
 public:
  explicit ManagedBufferBase(uint32_t size) : m_size(size) {}
  virtual ~ManagedBufferBase();
  ManagedBufferBase(const ManagedBufferBase&) = delete;
  ManagedBufferBase& operator=(const ManagedBufferBase&) = delete;

  void AddRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) DestroyIntrusivePointer();
  }
  int32_t RefCount() const { return m_refs.load(std::memory_order_acquire); }
  // The last reference went: hand the buffer back to its manager.
  virtual void DestroyIntrusivePointer();

  uint32_t Size() const { return m_size; }
  BufferManagerBase* Manager() const { return m_manager.get(); }
  // Binds the buffer to a manager (counted), or unbinds it with null.
  void SetManager(BufferManagerBase* manager);

 private:
  std::atomic<int32_t> m_refs{0};
  IntrusiveRef<BufferManagerBase> m_manager;
  uint32_t m_size;
};

}  // namespace detail

class GenericManagedBuffer : public detail::ManagedBufferBase {
 public:
  explicit GenericManagedBuffer(uint32_t size)
      : ManagedBufferBase(size), m_data(std::make_unique<uint8_t[]>(size)) {}
  uint8_t* Data() const { return m_data.get(); }

 private:
  std::unique_ptr<uint8_t[]> m_data;
};

class ChainedBuffer : public GenericManagedBuffer {
 public:
  using GenericManagedBuffer::GenericManagedBuffer;
  // Drops the next buffer first, so that a whole chain goes back with its head.
  void DestroyIntrusivePointer() override;

  const IntrusiveRef<ChainedBuffer>& Next() const { return m_next; }
  void SetNext(IntrusiveRef<ChainedBuffer> next) { m_next = std::move(next); }

 private:
  IntrusiveRef<ChainedBuffer> m_next;
};

}  // namespace kx_coreutils_ns
