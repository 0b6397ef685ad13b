// A recursive process-private lock that records its owning thread; a contending thread sleeps
// on a futex. The owner record serves deadlock reports. The spin count is kept for callers
// that read it; busy spinning before sleeping measured slower here (bench/sync_bench), so a
// contending thread sleeps at once.
#pragma once

#include <atomic>
#include <cstdint>

namespace kx_platform_ns {

class CriticalSection {
 public:
  explicit CriticalSection(uint32_t spinCount = 0) : m_spinCount(spinCount) {}
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter();
  // Enters without waiting; true when the calling thread now holds the section.
  [[nodiscard]] bool TryEnter();
  // Leaves once; a thread that does not own the section changes nothing.
  void Leave();

  // Kernel thread id of the owner, 0 when free (a snapshot when read by another thread).
  [[nodiscard]] uint32_t OwningThread() const { return m_owner.load(std::memory_order_relaxed); }
  // How often the owner has entered; meaningful on the owning thread.
  [[nodiscard]] uint32_t RecursionCount() const { return m_recursion; }
  [[nodiscard]] uint32_t SpinCount() const { return m_spinCount; }

 private:
  void LockSlow();

  // 0 free, 1 held, 2 held with (possible) sleepers.
  std::atomic<uint32_t> m_state{0};
  std::atomic<uint32_t> m_owner{0};
  uint32_t m_recursion = 0;
  uint32_t m_spinCount;
};

}  // namespace kx_platform_ns
