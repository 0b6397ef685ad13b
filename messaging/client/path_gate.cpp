// The publisher's path gate: per-thread sender counts, and a rebuild that drains them.
#include "messaging/client/path_gate.h"

#include <chrono>
#include <thread>

#include "messaging/transport/sys/thread_slot.h"

namespace kxm::client {

// A sender publishes its count and then reads the announcement, the rebuild the other way round
// (both sequentially consistent), so a sender and a rebuild that arrive together cannot both
// pass.

uint32_t cPathGate::EnterShared() {
  if (m_exclusive.load() == 0) {
    const uint32_t slot = kxm::sys::ThreadSlot() % kSlots;
    m_slots[slot].holds.fetch_add(1);
    if (m_exclusive.load() == 0) return slot;
    LeaveShared(slot);
  }
  m_lock.LockRead();
  return kLocked;
}

void cPathGate::LeaveShared(uint32_t hold) {
  if (hold == kLocked) {
    m_lock.UnlockRead();
  } else {
    m_slots[hold].holds.fetch_sub(1, std::memory_order_release);
  }
}

void cPathGate::EnterExclusive() {
  m_exclusive.fetch_add(1);
  m_lock.LockWrite();
  // Senders that counted themselves before the announcement finish their message.
  for (Slot& slot : m_slots) {
    for (uint32_t spins = 0; slot.holds.load() != 0; ++spins) {
      if (spins < 64) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
  }
}

void cPathGate::LeaveExclusive() {
  m_lock.UnlockWrite();
  m_exclusive.fetch_sub(1);
}

}  // namespace kxm::client
