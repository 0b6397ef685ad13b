// A recursive process-private lock that records its owning thread; a contending thread sleeps on a
// futex.
#include "platform/critical_section.h"

#include "platform/futex.h"
#include "platform/thread_id.h"

namespace kx_platform_ns {

void CriticalSection::Enter() {
  const uint32_t self = CurrentThreadId();
  // A relaxed read is enough: only this thread ever stores its own id, so a match proves that it
  // holds the lock.
  if (m_owner.load(std::memory_order_relaxed) == self) {
    ++m_recursion;
    return;
  }
  uint32_t expected = 0;
  if (!m_state.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
    LockSlow();
  }
  m_owner.store(self, std::memory_order_relaxed);
  m_recursion = 1;
}

bool CriticalSection::TryEnter() {
  const uint32_t self = CurrentThreadId();
  if (m_owner.load(std::memory_order_relaxed) == self) {
    ++m_recursion;
    return true;
  }
  uint32_t expected = 0;
  if (!m_state.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
    return false;
  }
  m_owner.store(self, std::memory_order_relaxed);
  m_recursion = 1;
  return true;
}

void CriticalSection::Leave() {
  if (m_owner.load(std::memory_order_relaxed) != CurrentThreadId() || m_recursion == 0) {
    return;
  }
  if (--m_recursion != 0) {
    return;
  }
  // The owner is cleared while the lock is still held; done later, it could erase the id of the
  // next owner.
  m_owner.store(0, std::memory_order_relaxed);
  // An old value of 1 means no sleepers, and the subtraction has already freed the lock. An old
  // value of 2 leaves 1, so the state is set to 0 and one sleeper is woken.
  if (m_state.fetch_sub(1, std::memory_order_release) != 1) {
    m_state.store(0, std::memory_order_release);
    FutexWake(m_state, 1);
  }
}

void CriticalSection::LockSlow() {
  // Mark the lock contended and sleep until it is handed over free.
  uint32_t c = m_state.exchange(2, std::memory_order_acquire);
  while (c != 0) {
    FutexWait(m_state, 2);
    c = m_state.exchange(2, std::memory_order_acquire);
  }
}

}  // namespace kx_platform_ns
