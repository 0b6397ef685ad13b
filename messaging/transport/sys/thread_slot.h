// ThreadSlot: a small number per thread, given in the order threads first ask, for spreading
// per-thread state over a few slots so that threads do not write to one cache line.
#pragma once

#include <atomic>
#include <cstdint>

namespace kxm::sys {

inline uint32_t ThreadSlot() {
  static std::atomic<uint32_t> next{0};
  thread_local const uint32_t slot = next.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

}  // namespace kxm::sys
