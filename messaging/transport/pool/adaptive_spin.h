// A bounded, adaptive busy wait that a waiter runs before it sleeps on a futex: most waits in a
// busy pool end within microseconds, and a waiter that is not yet counted as waiting costs the
// other side no wake-up. The budget doubles when a spin ends with the condition met and halves
// when it runs out, so an idle waiter soon spins only briefly before it sleeps.
#pragma once

#include <sched.h>
#include <time.h>

#include <atomic>
#include <cstdint>

namespace kx_smq_ns {

class AdaptiveSpin {
 public:
  static constexpr int64_t kMinNs = 1000;
  static constexpr int64_t kMaxNs = 50000;

  // Polls `ready` until it holds (true) or the budget is spent (false).
  template <class Ready>
  bool Spin(Ready ready) {
    return Spin(ready, [] { return false; });
  }

  // The same, but gives up at once (false) when `stop` holds: polling is then of no use, for
  // example because another waiter goes first. Such an end leaves the budget as it was.
  template <class Ready, class Stop>
  bool Spin(Ready ready, Stop stop) {
    const int64_t budget = m_budget_ns.load(std::memory_order_relaxed);
    const int64_t start = NowNs();
    for (uint32_t i = 1;; ++i) {
      if (ready()) {
        if (budget < kMaxNs) m_budget_ns.store(budget * 2, std::memory_order_relaxed);
        return true;
      }
      if (stop()) return false;
      if (i % 16 == 0) {
        if (NowNs() - start >= budget) break;
        // On a busy machine the other side may need this CPU to make progress.
        if (i % 256 == 0) sched_yield();
      }
      Pause();
    }
    if (budget > kMinNs) m_budget_ns.store(budget / 2, std::memory_order_relaxed);
    return false;
  }

  int64_t BudgetNs() const { return m_budget_ns.load(std::memory_order_relaxed); }

 private:
  static int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
  }
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  std::atomic<int64_t> m_budget_ns{kMinNs * 4};
};

}  // namespace kx_smq_ns
