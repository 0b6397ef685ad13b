// Tokens for process-local objects that pool records name (request_types.h gives the layouts):
// a record holds a slot index and a generation instead of an address, and only the table of
// the owning process turns it back into an object. A token whose slot was freed or reused no
// longer resolves, so late deliveries to a freed object are harmless.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kx_smq_ns {

template <class T>
class ProcessTokenTable {
 public:
  static constexpr uint32_t kMaxSlots = 0xFFFF;

  // Takes ownership of `object`; returns its 32-bit token ((generation << 16) | index), or 0
  // when the table is full.
  uint32_t Add(std::unique_ptr<T> object) {
    std::lock_guard lock(m_lock);
    uint32_t index;
    if (!m_free.empty()) {
      index = m_free.back();
      m_free.pop_back();
    } else {
      if (m_slots.size() >= kMaxSlots) return 0;
      index = static_cast<uint32_t>(m_slots.size());
      m_slots.emplace_back();
    }
    Slot& slot = m_slots[index];
    slot.object = std::move(object);
    return (uint32_t{slot.generation} << 16) | index;
  }
  // The object a token names, or null for an unknown or stale token. The caller keeps the token
  // from being removed while it uses the object.
  T* Resolve(uint32_t token) const {
    std::lock_guard lock(m_lock);
    const uint32_t index = token & 0xFFFF;
    if (token == 0 || index >= m_slots.size()) return nullptr;
    const Slot& slot = m_slots[index];
    return slot.generation == (token >> 16) ? slot.object.get() : nullptr;
  }
  // Frees the object a token names; false for an unknown or stale token.
  bool Remove(uint32_t token) {
    std::unique_ptr<T> gone;
    {
      std::lock_guard lock(m_lock);
      const uint32_t index = token & 0xFFFF;
      if (token == 0 || index >= m_slots.size()) return false;
      Slot& slot = m_slots[index];
      if (slot.generation != (token >> 16) || !slot.object) return false;
      gone = std::move(slot.object);
      slot.generation = static_cast<uint16_t>(slot.generation == 0xFFFF ? 1 : slot.generation + 1);
      m_free.push_back(index);
    }
    return true;  // `gone` is destroyed outside the lock
  }
  // The 64-bit form of a token, for fields of two words: index low, generation high.
  static constexpr uint64_t Wide(uint32_t token) {
    return (uint64_t{token >> 16} << 32) | (token & 0xFFFF);
  }
  static constexpr uint32_t Narrow(uint64_t wide) {
    return wide >> 48 != 0 || (wide & 0xFFFF0000u) != 0
               ? 0
               : static_cast<uint32_t>(((wide >> 32) << 16) | (wide & 0xFFFF));
  }
  T* ResolveWide(uint64_t wide) const { return Resolve(Narrow(wide)); }

  size_t Size() const {
    std::lock_guard lock(m_lock);
    return m_slots.size() - m_free.size();
  }

 private:
  struct Slot {
    uint16_t generation = 1;  // never 0, so no token is 0
    std::unique_ptr<T> object;
  };
  mutable std::mutex m_lock;
  std::vector<Slot> m_slots;
  std::vector<uint32_t> m_free;
};

}  // namespace kx_smq_ns
