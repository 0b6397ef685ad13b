// Timing lists of message blocks and the per-thread collector of sending threads.
#include "messaging/transport/pool/timing_collector.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "messaging/transport/pool/shared_atomic.h"
#include "messaging/transport/sys/high_res_timer.h"

namespace kxm::util {
namespace {
// Relaxed order is enough because the flag publishes no other data; a thread may just see a switch
// slightly late.
std::atomic<bool> g_timestamping{false};
}  // namespace

void SetMessageTimestamping(bool on) { g_timestamping.store(on, std::memory_order_relaxed); }
bool MessageTimestampingOn() { return g_timestamping.load(std::memory_order_relaxed); }

uint16_t TimingList::Capacity() const { return kx_smq_ns::SharedU16(m_area).Acquire(); }

uint16_t TimingList::Count() const {
  const uint16_t count = kx_smq_ns::SharedU16(m_area + 2).Acquire();
  const uint16_t capacity = Capacity();
  return count < capacity ? count : capacity;
}

// The atomic add claims an index, so concurrent callers never share an entry. With capacity 4 and
// count 3, two callers can both pass the first check: one gets 3 and writes, the other gets 4 and
// fails.
bool TimingList::AddTimestamp(uint32_t tag) {
  const uint64_t now = sys::ReadHighResClock();
  kx_smq_ns::SharedU16 count(m_area + 2);
  const uint16_t capacity = Capacity();
  // Keeps adds to a full list from raising the 16-bit count until it wraps to 0 and entries are
  // overwritten.
  if (count.Acquire() >= capacity) return false;
  const uint16_t i = count.Add(1);
  if (i >= capacity) return false;
  uint8_t* entry = m_area + kHeaderSize + kEntrySize * i;
  std::memcpy(entry, &now, 8);
  std::memcpy(entry + 8, &tag, 4);
  return true;
}

// The index is not checked; callers keep it below Count().
uint64_t TimingList::Time(uint32_t i) const {
  uint64_t t;
  std::memcpy(&t, m_area + kHeaderSize + kEntrySize * i, 8);
  return t;
}

uint32_t TimingList::Tag(uint32_t i) const {
  uint32_t t;
  std::memcpy(&t, m_area + kHeaderSize + kEntrySize * i + 8, 4);
  return t;
}

// Rounds up to whole 8-byte words: capacity 256 needs 4100 bytes, so 513 words. The zero fill
// starts the count at 0.
cTimingCollector::cTimingCollector(uint16_t capacity)
    : m_storage((TimingList::Bytes(capacity) + 7) / 8, 0) {
  std::memcpy(m_storage.data(), &capacity, 2);
}

void cTimingCollector::Disarm() {
  // Capacity and old entries stay; later stamps overwrite them from index 0.
  kx_smq_ns::SharedU16(reinterpret_cast<uint8_t*>(m_storage.data()) + 2).Release(0);
}

cTimingCollector* GetThreadTimingCollector() {
  if (!MessageTimestampingOn()) return nullptr;
  thread_local std::unique_ptr<cTimingCollector> collector;
  if (!collector) collector = std::make_unique<cTimingCollector>();
  return collector.get();
}

}  // namespace kxm::util
