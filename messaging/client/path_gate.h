// cPathGate: guards a publisher's delivery paths, shared by every sending thread and rebuilt
// rarely (after a daemon reconnection). A sender counts itself on a slot of its own thread, on a
// cache line of its own, so that senders on different threads write to no common line; the
// rebuild announces itself, waits until every slot is empty and holds the paths alone. While a
// rebuild is announced or running, senders take the shared side of a read/write lock instead, so
// they queue behind it as they did before.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/sys/read_write_lock.h"

namespace kxm::client {

class cPathGate {
 public:
  // A sender's hold, given back by LeaveShared: its slot, or kLocked for the lock's shared side.
  static constexpr uint32_t kLocked = ~uint32_t{0};
  uint32_t EnterShared();
  void LeaveShared(uint32_t hold);
  // Exclusive: no sender holds the paths until LeaveExclusive.
  void EnterExclusive();
  void LeaveExclusive();

  class SharedHolder {
   public:
    explicit SharedHolder(cPathGate& gate) : m_gate(gate), m_hold(gate.EnterShared()) {}
    SharedHolder(const SharedHolder&) = delete;
    SharedHolder& operator=(const SharedHolder&) = delete;
    ~SharedHolder() { m_gate.LeaveShared(m_hold); }

   private:
    cPathGate& m_gate;
    uint32_t m_hold;
  };
  class ExclusiveHolder {
   public:
    explicit ExclusiveHolder(cPathGate& gate) : m_gate(gate) { m_gate.EnterExclusive(); }
    ExclusiveHolder(const ExclusiveHolder&) = delete;
    ExclusiveHolder& operator=(const ExclusiveHolder&) = delete;
    ~ExclusiveHolder() { m_gate.LeaveExclusive(); }

   private:
    cPathGate& m_gate;
  };

 private:
  static constexpr uint32_t kSlots = 8;
  struct alignas(64) Slot {
    std::atomic<int32_t> holds{0};
  };

  alignas(64) std::atomic<int32_t> m_exclusive{0};
  kx_coreutils_ns::ReadWriteLock m_lock;
  Slot m_slots[kSlots];
};

}  // namespace kxm::client
