// What a pool has free, for tests that check that a scenario gives back what it took: the free
// stack entries and buffers, and the free records that the record allocators keep for reuse.
// An allocator keeps up to three buffers' worth of records, each on a stack entry of its own, so
// records of a few bytes hold hundreds of entries in one buffer: those entries are not lost, but
// an allocator that keeps more than its limit (and one cut buffer, for writers racing at it) is
// holding what it should have given back.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "messaging/transport/pool/mm_shared_pool.h"
#include "messaging/transport/pool/pool_format.h"
#include "messaging/transport/pool/pool_lists.h"
#include "messaging/transport/pool/request_types.h"

namespace kx_test {

struct PoolCounts {
  uint32_t entries = 0, buffers = 0;
  uint32_t kept = 0;         // free records in the allocators' queues, one stack entry each
  uint32_t keptBuffers = 0;  // the buffers those records were cut from, each counted whole
  std::string overLimit;     // the allocators that keep more than their limit, with their counts
  std::string queued;        // other queues that hold records: id, name, state and count

  // Entries free or kept for reuse: what nothing has lost.
  uint32_t Unlost() const { return entries + kept; }
};

inline PoolCounts CountPool(kx_smq_ns::MMSharedPool& pool) {
  PoolCounts counts;
  counts.entries = kx_smq_ns::lists::Count(pool.Bank0().FreeEntryList());
  counts.buffers = kx_smq_ns::lists::Count(pool.Bank0().FreeBufferList());
  for (uint32_t id = 0; id <= 0xFFFF; ++id) {
    const kx_smq_ns::QueueRecord r = pool.GetQueueRecord(static_cast<uint16_t>(id));
    if (!r) continue;
    const int32_t state = r.State().Acquire();
    const uint32_t held =
        kx_smq_ns::lists::Count(r.WriterList()) + kx_smq_ns::lists::Count(r.ReaderList());
    if (state != kx_smq_ns::kQueueGlobalAllocator && state != kx_smq_ns::kQueueLocalAllocator) {
      if (held > 0)
        counts.queued += " " + std::to_string(id) + " '" + r.Name() + "' state " +
                         std::to_string(state) + " holds " + std::to_string(held);
      continue;
    }
    counts.kept += held;
    // The name is "G" or "L" and the type key in 16 hexadecimal digits.
    const std::string name = r.Name();
    if (name.size() != 17) continue;
    const uint32_t size = kx_smq_ns::KeyRecordSize(std::strtoull(name.c_str() + 1, nullptr, 16));
    if (size == 0) continue;
    const uint32_t slots = kx_smq_ns::SlotsPerBuffer(pool.DataSize(), size);
    if (slots > 0) counts.keptBuffers += (held + slots - 1) / slots;
    if (held > kx_smq_ns::AllocatorLimit(pool.DataSize(), size) +
                   kx_smq_ns::SlotsPerBuffer(pool.DataSize(), size))
      counts.overLimit += " " + name + " keeps " + std::to_string(held);
  }
  return counts;
}

// The counts of the named pool, read through a mapping of the caller's own (zero when it is gone).
inline PoolCounts CountPool(const std::string& poolName) {
  const kx_smq_ns::OpenedPool opened = kx_smq_ns::MMSharedPool::OpenPool(poolName, false);
  return opened.pool ? CountPool(*opened.pool) : PoolCounts{};
}

}  // namespace kx_test
