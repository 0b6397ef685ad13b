// Every access to pool memory goes through these types, so the memory ordering of the shared
// format can be reviewed in one place:
// - read-modify-write operations (list words, counts, states, events) are seq_cst: a waiter
//   adds itself to a waiter count and then checks a list, a writer changes the list and then
//   checks the waiter count; only a single total order keeps both from missing each other, so
//   the loads on either side of that pattern use Fenced();
// - loads that observe another process's publication use acquire, publishing stores release;
// - fields of an object that the caller holds alone (a held stack entry, a bank being built) use
//   relaxed access: the release of the operation that publishes the object orders them.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace kx_smq_ns {

template <class T>
class Shared {
  static_assert(std::atomic_ref<T>::is_always_lock_free, "pool words must be lock-free");

 public:
  explicit Shared(T& word) : m_ref(word) {}
  explicit Shared(void* address) : m_ref(*static_cast<T*>(address)) {}

  T Acquire() const { return m_ref.load(std::memory_order_acquire); }
  T Fenced() const { return m_ref.load(std::memory_order_seq_cst); }
  T Relaxed() const { return m_ref.load(std::memory_order_relaxed); }
  void Release(T v) { m_ref.store(v, std::memory_order_release); }
  void SetRelaxed(T v) { m_ref.store(v, std::memory_order_relaxed); }
  T Add(T v) { return m_ref.fetch_add(v, std::memory_order_seq_cst); }  // returns the old value
  T Sub(T v) { return m_ref.fetch_sub(v, std::memory_order_seq_cst); }  // returns the old value
  T Exchange(T v) { return m_ref.exchange(v, std::memory_order_seq_cst); }
  // Strong compare-exchange; on failure `expected` receives the current value.
  bool CompareExchange(T& expected, T desired) {
    return m_ref.compare_exchange_strong(expected, desired, std::memory_order_seq_cst);
  }

 private:
  std::atomic_ref<T> m_ref;
};

using SharedU8 = Shared<uint8_t>;
using SharedU16 = Shared<uint16_t>;
using SharedU32 = Shared<uint32_t>;
using SharedI32 = Shared<int32_t>;

// 64-bit words that are compare-exchanged (list words, bank-count word, slot references) must be
// 8-byte aligned; a misaligned one is a corrupt layout, never silently tolerated.
class SharedU64 : public Shared<uint64_t> {
 public:
  explicit SharedU64(void* address) : Shared<uint64_t>(Checked(address)) {}

 private:
  static void* Checked(void* address) {
    if (reinterpret_cast<uintptr_t>(address) % 8 != 0) std::abort();
    return address;
  }
};

}  // namespace kx_smq_ns
