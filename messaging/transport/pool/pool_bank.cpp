// Building a bank in a new mapping, attaching to an existing one, and checking its layout.
#include "messaging/transport/pool/pool_bank.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "messaging/transport/pool/pool_events.h"
#include "messaging/transport/pool/pool_lists.h"
#include "messaging/transport/sys/kxm_system.h"

namespace kx_smq_ns {
namespace {

constexpr int kReadyWaits = 10;
constexpr int kReadyWaitMs = 100;

// Records n as the last used bank index; false when n is not below the maximum bank count.
bool RecordLastUsed(BankHeader bank0, uint32_t n) {
  SharedU64 word = bank0.BankCountWord();
  uint64_t old = word.Acquire();
  for (;;) {
    const BankCount bc{old};
    if (n >= bc.Max()) return false;
    if (bc.Last() >= n) return true;
    if (word.CompareExchange(old, bc.WithLast(static_cast<uint16_t>(n)))) return true;
  }
}

// Reads a mapped header once and checks that its regions lie inside the mapping; the values
// come from other processes, so only the copy that was checked may be used afterwards.
bool ReadLayout(BankHeader b, uint64_t mapped, BankLayout& l) {
  l.total = b.TotalSize().Acquire();
  l.entry_offset = b.StackEntryOffset().Acquire();
  l.entry_count = b.StackEntryCount().Acquire();
  l.buffer_offset = b.BufferOffset().Acquire();
  l.buffer_count = b.BufferCount().Acquire();
  l.stride = b.BufferStride().Acquire();
  l.data_size = b.BufferDataSize().Acquire();
  l.slot_offset = b.QueueSlotOffset().Acquire();
  l.record_offset = b.QueueRecordOffset().Acquire();
  l.queues = b.QueueCount().Acquire();
  const uint64_t entries_end = uint64_t{l.entry_offset} + uint64_t{l.entry_count} * entry::kSize;
  const uint64_t buffers_end = uint64_t{l.buffer_offset} + uint64_t{l.buffer_count} * l.stride;
  const uint64_t slots_end = uint64_t{l.slot_offset} + 4ull * l.queues;
  const uint64_t records_end = uint64_t{l.record_offset} + uint64_t{queue::kSize} * l.queues;
  if (l.entry_count > 0xFFFFFF || l.buffer_count > 0xFFFFFF ||
      uint64_t{l.data_size} + buffer::kOverhead > l.stride)
    return false;  // handles index at most 24 bits; the data must fit its slot
  return l.total <= mapped && entries_end <= l.total && buffers_end <= l.total &&
         slots_end <= l.total && records_end <= l.total && l.queues <= kQueueCountMax &&
         l.stride % 8 == 0 && l.entry_offset % 64 == 0 && l.record_offset % 8 == 0 &&
         l.slot_offset % 4 == 0 && l.buffer_offset % 64 == 0;
}

void BuildBank(BankHeader b, const BankGeometry& g, uint32_t n, const BankParams& p,
               BankHeader bank0) {
  b.TotalSize().SetRelaxed(static_cast<uint32_t>(g.total));
  b.Ready().Value().SetRelaxed(0);
  b.VersionLow().SetRelaxed(kVersionLow);
  b.VersionHigh().SetRelaxed(kVersionHigh);
  b.AttachCount().SetRelaxed(1);
  b.StackEntryCount().SetRelaxed(g.entry_count);
  b.StackEntryOffset().SetRelaxed(g.EntryOffset());
  b.FreeEntryList().Init();
  b.QueueSlotOffset().SetRelaxed(g.SlotTableOffset());
  b.QueueCount().SetRelaxed(static_cast<uint16_t>(g.queues));
  b.QueueRecordOffset().SetRelaxed(g.QueueRecordOffset());
  b.QueueRecordSize().SetRelaxed(queue::kSize);
  b.QueueGeneration().SetRelaxed(1);
  b.FreeQueueList().Init();
  b.BufferCount().SetRelaxed(g.buffers);
  b.BufferOffset().SetRelaxed(g.BufferOffset());
  b.BufferStride().SetRelaxed(g.stride);
  b.BufferDataSize().SetRelaxed(g.data_size);
  b.FreeBufferList().Init();
  b.MaxBankCount().SetRelaxed(static_cast<uint16_t>(p.max_banks));
  b.ExpansionState().SetRelaxed(n == 0 && p.max_banks > 1 ? 0 : kNoExpansion);
  b.LastUsedBank().SetRelaxed(0);
  b.BankIndex().SetRelaxed(static_cast<uint8_t>(n));
  b.CreatorPid().SetRelaxed(static_cast<uint32_t>(getpid()));

  // Stack entries: those with a buffer form one private chain, the spare ones another.
  const uint32_t with_buffer = std::min(g.buffers, g.entry_count);
  for (uint32_t i = 0; i < g.entry_count; ++i) {
    const StackEntry e = b.EntryAt(g.EntryOffset(), i);
    const bool last_of_chain = i + 1 == with_buffer || i + 1 == g.entry_count;
    e.Next().SetRelaxed(last_of_chain ? kNoHandle : MakeHandle(n, i + 1));
    e.Buffer().SetRelaxed(kNoHandle);
    e.Word1().SetRelaxed(0);
    e.Word2().SetRelaxed(0);
    if (i < with_buffer) {
      e.Buffer().SetRelaxed(MakeHandle(n, i));
      const BufferSlot buf = b.BufferAt(g.BufferOffset(), g.stride, i);
      buf.Reset();
      buf.Sentinel(g.stride).SetRelaxed(kBufferSentinel);
    }
  }
  // Queue slots and free queue records.
  for (uint32_t j = 0; j < g.queues; ++j) {
    b.QueueSlotAt(g.SlotTableOffset(), j)
        .Next()
        .SetRelaxed(j + 1 < g.queues ? MakeHandle(n, j + 1) : kNoHandle);
    b.RecordAt(g.QueueRecordOffset(), j).InitFree();
  }

  // Splice the private chains onto bank 0's lists, one step each; a chain is never empty here.
  if (with_buffer > 0)
    static_cast<void>(lists::PushChain(bank0.FreeBufferList(), MakeHandle(n, 0),
                                       b.EntryAt(g.EntryOffset(), with_buffer - 1), with_buffer));
  if (g.entry_count > with_buffer)
    static_cast<void>(lists::PushChain(bank0.FreeEntryList(), MakeHandle(n, with_buffer),
                                       b.EntryAt(g.EntryOffset(), g.entry_count - 1),
                                       g.entry_count - with_buffer));
  if (g.queues > 0)
    static_cast<void>(lists::PushChain(bank0.FreeQueueList(), MakeHandle(n, 0),
                                       b.QueueSlotAt(g.SlotTableOffset(), g.queues - 1), g.queues));
  if (bank0.FreeBufferWaiterTotal() != 0) SemaphoreRelease(bank0.FreeBufferSemaphore(), 1024);
  if (bank0.FreeEntryWaiters().Fenced() != 0) SemaphoreRelease(bank0.FreeEntrySemaphore(), 1024);
}

}  // namespace

SMQStatus OpenReadyBank(detail::MemoryInterface& mi, const std::string& name, uint32_t slot) {
  SMQStatus st;
  for (int attempt = 0;; ++attempt) {
    const int rc = mi.CreateOrOpenMapping(name, bank::kHeaderSize, slot, false, st.sys_error);
    if (rc == 0) {
      st.result = st.sys_error == ENOENT ? SMQ_NO_REGION : SMQ_MAP_FAILED;
      return st;
    }
    if (mi.Base(slot) && mi.Size(slot) >= bank::kHeaderSize) break;
    // The creator has not sized the object yet.
    mi.ReleaseSlot(slot);
    if (attempt + 1 >= kReadyWaits) return SMQStatus{SMQ_READY_TIMEOUT, st.sys_error};
    kxm::sys::SleepMilliseconds(kReadyWaitMs);
  }
  const BankHeader b(mi.Base(slot));
  // A creator sizes the object before it writes the header: a version half that is still 0 is
  // not written yet, so the bank is waited for like one that is not ready, then checked.
  const auto version_written = [b] {
    return b.VersionLow().Acquire() != 0 && b.VersionHigh().Acquire() != 0;
  };
  const auto version_accepted = [b] {
    return VersionAccepted(b.VersionLow().Acquire(), b.VersionHigh().Acquire());
  };
  const auto refuse = [&](SMQResult result) {
    mi.ReleaseSlot(slot);
    return SMQStatus{result, st.sys_error};
  };
  if (version_written() && !version_accepted()) return refuse(SMQ_FORMAT);
  bool ready = false;
  for (int i = 0; i < kReadyWaits && !ready; ++i) ready = ReadyWait(b.Ready(), kReadyWaitMs);
  if (!ready) return refuse(SMQ_READY_TIMEOUT);
  if (!version_accepted()) return refuse(SMQ_FORMAT);
  return st;
}

BankResult CreateOrAttachBank(detail::MemoryInterface& mi, const std::string& pool_name, uint32_t n,
                              const BankParams& p, BankHeader bank0, BankMode mode) {
  BankResult out;
  const std::string name = BankName(pool_name, n);
  const auto fail = [&out](SMQResult result) {
    out.status.result = result;
    return out;
  };
  if (mode == BankMode::kCreateOrAttach) {
    const BankGeometry g =
        BankGeometry::Compute(p.queues, p.extra_entries, p.buffers, p.data_size, p.exact);
    // Entries are checked before rounding: their region size is computed in 32 bits.
    if (g.total > 0xFFFFFFFFull || p.queues > kQueueCountMax || p.buffers > kBufferCountMax ||
        p.data_size > kDataSizeMax || uint64_t{p.extra_entries} + p.buffers > 0xFFFFFC) {
      out.status.sys_error = EINVAL;
      return fail(SMQ_MAP_FAILED);
    }
    const int rc = mi.CreateOrOpenMapping(name, g.total, n, true, out.status.sys_error);
    if (rc == 0) return fail(SMQ_MAP_FAILED);
    if (rc == 2) {
      const BankHeader b(mi.Base(n));
      if (n >= 1 && !RecordLastUsed(bank0, n)) {
        mi.ReleaseSlot(n);
        kx_platform_ns::SharedMemory::Unlink(ObjectName(name));
        return fail(SMQ_LAST_BANK_NOT_SAVED);
      }
      BuildBank(b, g, n, p, n == 0 ? b : bank0);
      out.layout = BankLayout{static_cast<uint32_t>(g.total),
                              g.EntryOffset(),
                              g.entry_count,
                              g.BufferOffset(),
                              g.buffers,
                              g.stride,
                              g.data_size,
                              g.SlotTableOffset(),
                              g.QueueRecordOffset(),
                              g.queues};
      out.created = true;
      ReadySet(b.Ready());
      return out;
    }
    mi.ReleaseSlot(n);  // existed: attach below
  }
  out.status = OpenReadyBank(mi, name, n);
  if (!out.status.Ok()) return out;
  const BankHeader b(mi.Base(n));
  if (b.QueueRecordSize().Acquire() != queue::kSize) {
    mi.ReleaseSlot(n);
    return fail(SMQ_QUEUE_SIZE);
  }
  if (!ReadLayout(b, mi.Size(n), out.layout)) {
    mi.ReleaseSlot(n);
    return fail(SMQ_FORMAT);
  }
  b.AttachCount().Add(1);
  return out;
}

}  // namespace kx_smq_ns
