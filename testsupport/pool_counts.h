// What a pool has free, for tests that check that a scenario gives back what it took: the free
// stack entries and buffers, and the free records that the record allocators keep for reuse.
// An allocator keeps up to three buffers' worth of records, each on a stack entry of its own, so
// records of a few bytes hold hundreds of entries in one buffer: those entries are not lost, but
// an allocator that keeps more than its limit (and one cut buffer, for writers racing at it) is
// holding what it should have given back.
//
// Every buffer of the pool is counted once: free, cut into records of which an allocator keeps
// at least one, cut into records that clients still connected hold (a test's own subjects), or
// lost. A cut buffer's reference count is the number of its records in use, kept ones included;
// one that differs, a cut buffer with no record in use, and a whole buffer (a message) while no
// queue holds one are buffers that nothing can give back.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "messaging/transport/pool/mm_shared_pool.h"
#include "messaging/transport/pool/pool_format.h"
#include "messaging/transport/pool/pool_lists.h"
#include "messaging/transport/pool/request_types.h"

namespace kx_test {

struct PoolCounts {
  uint32_t entries = 0, buffers = 0;
  uint32_t kept = 0;         // free records in the allocators' queues, one stack entry each
  uint32_t keptBuffers = 0;  // the buffers holding those records
  uint32_t liveBuffers = 0;  // cut buffers whose records in use are all held by clients
  std::string lost;          // buffers nothing can give back: index, kind, type, references
  std::string overLimit;     // the allocators that keep more than their limit, with their counts
  std::string queued;        // other queues that hold records: id, name, state and count

  // Entries free or kept for reuse: what nothing has lost.
  uint32_t Unlost() const { return entries + kept; }
};

// Calls f(buffer handle) for each stack entry of a list, at most `limit` of them (a list that
// changes under the walk cannot loop it).
template <class F>
void ForEachListedBuffer(kx_smq_ns::MMSharedPool& pool, kx_smq_ns::ListHead head, uint32_t limit,
                         F&& f) {
  uint32_t handle = kx_smq_ns::lists::HeadHandle(head);
  for (uint32_t steps = 0; handle != kx_smq_ns::kNoHandle && steps < limit; ++steps) {
    const kx_smq_ns::StackEntry entry = pool.GetEntryAddress(handle);
    if (!entry) return;
    f(entry.Buffer().Relaxed());
    handle = entry.Next().Relaxed();
  }
}

inline PoolCounts CountPool(kx_smq_ns::MMSharedPool& pool) {
  PoolCounts counts;
  const kx_smq_ns::BankHeader bank = pool.Bank0();
  counts.entries = kx_smq_ns::lists::Count(bank.FreeEntryList());
  counts.buffers = kx_smq_ns::lists::Count(bank.FreeBufferList());
  const uint32_t walkLimit = bank.StackEntryCount().Relaxed() + 1;
  std::set<uint32_t> free;
  ForEachListedBuffer(pool, bank.FreeBufferList(), walkLimit,
                      [&](uint32_t buffer) { free.insert(buffer); });
  std::map<uint32_t, uint32_t> keptIn;  // kept records by buffer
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
    for (const kx_smq_ns::ListHead list : {r.WriterList(), r.ReaderList()})
      ForEachListedBuffer(pool, list, walkLimit, [&](uint32_t buffer) { ++keptIn[buffer]; });
    // The name is "G" or "L" and the type key in 16 hexadecimal digits.
    const std::string name = r.Name();
    if (name.size() != 17) continue;
    const uint32_t size = kx_smq_ns::KeyRecordSize(std::strtoull(name.c_str() + 1, nullptr, 16));
    if (size == 0) continue;
    if (held > kx_smq_ns::AllocatorLimit(pool.DataSize(), size) +
                   kx_smq_ns::SlotsPerBuffer(pool.DataSize(), size))
      counts.overLimit += " " + name + " keeps " + std::to_string(held);
  }
  const uint32_t total = bank.BufferCount().Relaxed();
  for (uint32_t i = 0; i < total; ++i) {
    const uint32_t handle = kx_smq_ns::MakeHandle(0, i);
    const kx_smq_ns::BufferSlot buffer = pool.GetBufferAddress(handle);
    if (!buffer || free.count(handle) != 0) continue;
    const int32_t refs = buffer.RefCount().Relaxed();
    int32_t inUse = -1;
    if (buffer.Sliced()) {
      const uint32_t size = buffer.Kind().Relaxed() >> 16;
      const uint32_t slots = kx_smq_ns::SlotsPerBuffer(pool.DataSize(), size);
      inUse = 0;
      for (uint32_t k = 0; k < slots; ++k)
        if (buffer.SlotUsage(k * kx_smq_ns::SlotSize(size)).Relaxed() > 0) ++inUse;
      if (inUse > 0 && refs == inUse) {
        ++(keptIn.count(handle) != 0 ? counts.keptBuffers : counts.liveBuffers);
        continue;
      }
    }
    counts.lost +=
        " [" + std::to_string(i) + " kind " + std::to_string(buffer.Kind().Relaxed()) + " type " +
        std::to_string(buffer.Type().Relaxed()) + " references " + std::to_string(refs) +
        (inUse < 0 ? std::string(", whole") : ", records in use " + std::to_string(inUse)) + "]";
  }
  return counts;
}

// The counts of the named pool, read through a mapping of the caller's own (zero when it is gone).
inline PoolCounts CountPool(const std::string& poolName) {
  const kx_smq_ns::OpenedPool opened = kx_smq_ns::MMSharedPool::OpenPool(poolName, false);
  return opened.pool ? CountPool(*opened.pool) : PoolCounts{};
}

}  // namespace kx_test
