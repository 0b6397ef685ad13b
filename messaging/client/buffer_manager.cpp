// Managed buffers and the process-wide chained-buffer manager with its last-in first-out reuse.
#include "messaging/client/buffer_manager.h"

#include "core/sys/critical_section_lock.h"
#include "core/sys/sys_thread.h"
#include "messaging/transport/sys/log_sink.h"

namespace kx_coreutils_ns {

namespace detail {

ManagedBufferBase::~ManagedBufferBase() = default;

void ManagedBufferBase::SetManager(BufferManagerBase* manager) {
  m_manager = IntrusiveRef<BufferManagerBase>(manager);
}

// Hands the buffer back to its manager, which decides between keeping and deleting it; the buffer
// must not be touched after ReturnBuffer.
void ManagedBufferBase::DestroyIntrusivePointer() {
  BufferManagerBase* manager = m_manager.get();
  if (!manager) {
    kxm::sys::WriteLogText(kxm::sys::LogTarget::Main, -1, 10004810,
                           "ManagedBufferBase::DestroyIntrusivePointer failed to return buffer! "
                           "Manager is null!");
    return;
  }
  manager->ReturnBuffer(this);
}

}  // namespace detail

void ChainedBuffer::DestroyIntrusivePointer() {
  // Lets go of the rest of the chain first, so that a buffer waiting in the free list holds no
  // other buffer.
  m_next.Reset();
  ManagedBufferBase::DestroyIntrusivePointer();
}

BufferManager::~BufferManager() {
  CriticalSectionLock lock(m_lock);
  if (m_free) {
    for (ChainedBuffer* buffer : *m_free) delete buffer;
    m_free.reset();
  }
}

// Sizes above kClassSize get a buffer of their own; smaller ones get a full kClassSize buffer, the
// most recently returned if there is one. New buffers are allocated outside the lock.
IntrusiveRef<ChainedBuffer> BufferManager::GetBuffer(uint32_t size) {
  ChainedBuffer* buffer = nullptr;
  if (size > kClassSize) {
    buffer = new ChainedBuffer(size);
  } else {
    CriticalSectionLock lock(m_lock);
    if (!m_free) m_free = std::make_unique<std::deque<ChainedBuffer*>>();
    if (!m_free->empty()) {
      buffer = m_free->front();
      m_free->pop_front();
    }
  }
  if (!buffer) buffer = new ChainedBuffer(kClassSize);
  // Done for reused buffers too, because ReturnBuffer cleared their manager.
  buffer->SetManager(this);
  return IntrusiveRef<ChainedBuffer>(buffer);
}

void BufferManager::ReturnBuffer(detail::ManagedBufferBase* buffer) {
  if (!buffer) return;
  // The buffer may hold the last reference to this manager.
  IntrusiveRef<BufferManagerBase> self(this);
  if (buffer->Size() > kClassSize) {
    delete buffer;
    return;
  }
  // A free buffer must not hold a reference to the manager that holds it, or the manager's count
  // could never reach zero.
  buffer->SetManager(nullptr);
  // Declared after self and so destroyed before it: the lock is released before what may be the
  // last reference to the manager, and with it m_lock, goes.
  CriticalSectionLock lock(m_lock);
  if (!m_free) m_free = std::make_unique<std::deque<ChainedBuffer*>>();
  m_free->push_front(static_cast<ChainedBuffer*>(buffer));
}

size_t BufferManager::FreeCount() const {
  CriticalSectionLock lock(m_lock);
  return m_free ? m_free->size() : 0;
}

// The state goes from 0 to 1 for the one thread that wins the exchange and to 2 once the manager
// is ready; other callers yield until then. The release store paired with the acquire load makes
// the manager pointer visible to them.
IntrusiveRef<BufferManager> GetChainedBufferManager() {
  static std::atomic<int> state{0};
  static BufferManager* manager = nullptr;
  int expected = 0;
  if (state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    manager = new BufferManager();
    manager->AddRef();  // the process's own reference, kept until exit
    static struct Keeper {
      ~Keeper() {
        // Drops only the process's own reference, so buffers still in use at exit keep the manager
        // alive until they are returned.
        if (manager) manager->Release();
      }
    } keeper;
    state.store(2, std::memory_order_release);
  } else {
    while (state.load(std::memory_order_acquire) != 2) SysSleepMicroseconds(0);
  }
  return IntrusiveRef<BufferManager>(manager);
}

}  // namespace kx_coreutils_ns
