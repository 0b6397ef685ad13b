#include "messaging/transport/pool/mm_shared_pool.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/critical_section_lock.h"
#include "messaging/transport/pool/pool_events.h"
#include "messaging/transport/pool/shared_atomic.h"
#include "messaging/transport/sys/kxm_settings.h"

namespace kx_smq_ns {
namespace {

constexpr int kReadyWaits = 10;
constexpr int kReadyWaitMs = 100;

uint32_t U32(const uint8_t* bank, uint32_t off) {
  return SharedU32(const_cast<uint8_t*>(bank) + off).Acquire();
}
uint16_t U16(const uint8_t* bank, uint32_t off) {
  return SharedU16(const_cast<uint8_t*>(bank) + off).Acquire();
}
void Put32(uint8_t* bank, uint32_t off, uint32_t v) { SharedU32(bank + off).SetRelaxed(v); }
void Put16(uint8_t* bank, uint32_t off, uint16_t v) { SharedU16(bank + off).SetRelaxed(v); }

void InitListHead(uint8_t* head) {
  Put32(head, list::kThreshold, 1);
  Put32(head, list::kCountTag, 0);
  Put32(head, list::kHead, kNoHandle);
}

// The bank-count word of bank 0: maximum bank count, expansion state, last used bank index.
struct BankCount {
  uint64_t word;
  uint16_t Max() const { return static_cast<uint16_t>(word); }
  uint16_t Expansion() const { return static_cast<uint16_t>(word >> 16); }
  uint16_t Last() const { return static_cast<uint16_t>(word >> 32); }
  uint64_t WithMax(uint16_t v) const { return (word & ~uint64_t{0xFFFF}) | v; }
  uint64_t WithLast(uint16_t v) const {
    return (word & ~(uint64_t{0xFFFF} << 32)) | (uint64_t{v} << 32);
  }
};

// Records n as the last used bank index; false when n is not below the maximum bank count.
bool RecordLastUsed(uint8_t* bank0, uint32_t n) {
  SharedU64 word(bank0 + bank::kBankCountWord);
  uint64_t old = word.Acquire();
  for (;;) {
    const BankCount bc{old};
    if (n >= bc.Max()) return false;
    if (bc.Last() >= n) return true;
    if (word.CompareExchange(old, bc.WithLast(static_cast<uint16_t>(n)))) return true;
  }
}

// Opens an existing bank mapping and waits until it has a size and is ready; then checks the
// version. Returns 0 or an SMQ code.
int OpenReadyBank(detail::MemoryInterface& mi, const std::string& name, uint32_t slot,
                  int& sys_error) {
  for (int attempt = 0;; ++attempt) {
    const int rc = mi.CreateOrOpenMapping(name, bank::kHeaderSize, slot, false, sys_error);
    if (rc == 0) return sys_error == ENOENT ? SMQ_NO_REGION : SMQ_MAP_FAILED;
    if (mi.Base(slot) && mi.Size(slot) >= bank::kHeaderSize) break;
    // The creator has not sized the object yet.
    mi.ReleaseSlot(slot);
    if (attempt + 1 >= kReadyWaits) return SMQ_READY_TIMEOUT;
    kxm::sys::SleepMilliseconds(kReadyWaitMs);
  }
  uint8_t* b = mi.Base(slot);
  // A creator sizes the object before it writes the header: a version half that is still 0 is
  // not written yet, so the bank is waited for like one that is not ready, then checked.
  const auto version_written = [b] {
    return U16(b, bank::kVersionLowOff) != 0 && U16(b, bank::kVersionHighOff) != 0;
  };
  const auto version_accepted = [b] {
    return VersionAccepted(U16(b, bank::kVersionLowOff), U16(b, bank::kVersionHighOff));
  };
  if (version_written() && !version_accepted()) {
    mi.ReleaseSlot(slot);
    return SMQ_FORMAT;
  }
  bool ready = false;
  for (int i = 0; i < kReadyWaits && !ready; ++i) ready = ReadyWait(b + bank::kReady, kReadyWaitMs);
  if (!ready) {
    mi.ReleaseSlot(slot);
    return SMQ_READY_TIMEOUT;
  }
  if (!version_accepted()) {
    mi.ReleaseSlot(slot);
    return SMQ_FORMAT;
  }
  return SMQ_OK;
}

// Reads a mapped header once and checks that its regions lie inside the mapping; the values
// come from other processes, so only the copy that was checked may be used afterwards.
bool ReadLayout(const uint8_t* b, uint64_t mapped, BankLayout& l) {
  l.total = U32(b, bank::kTotalSize);
  l.entry_offset = U32(b, bank::kStackEntryOffset);
  l.entry_count = U32(b, bank::kStackEntryCount);
  l.buffer_offset = U32(b, bank::kBufferOffset);
  l.buffer_count = U32(b, bank::kBufferCount);
  l.stride = U32(b, bank::kBufferStride);
  l.data_size = U32(b, bank::kBufferDataSize);
  l.slot_offset = U32(b, bank::kQueueSlotOffset);
  l.record_offset = U32(b, bank::kQueueRecordOffset);
  l.queues = U16(b, bank::kQueueCount);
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

void BuildBank(uint8_t* b, const BankGeometry& g, uint32_t n, const BankParams& p, uint8_t* bank0) {
  Put32(b, bank::kTotalSize, static_cast<uint32_t>(g.total));
  Put32(b, bank::kReady, 0);
  Put16(b, bank::kVersionLowOff, kVersionLow);
  Put16(b, bank::kVersionHighOff, kVersionHigh);
  Put32(b, bank::kAttachCount, 1);
  Put32(b, bank::kStackEntryCount, g.entry_count);
  Put32(b, bank::kStackEntryOffset, g.EntryOffset());
  InitListHead(b + bank::kFreeEntryList);
  Put32(b, bank::kQueueSlotOffset, g.SlotTableOffset());
  Put16(b, bank::kQueueCount, static_cast<uint16_t>(g.queues));
  Put32(b, bank::kQueueRecordOffset, g.QueueRecordOffset());
  Put32(b, bank::kQueueRecordSize, queue::kSize);
  Put16(b, bank::kQueueGeneration, 1);
  InitListHead(b + bank::kFreeQueueList);
  Put32(b, bank::kBufferCount, g.buffers);
  Put32(b, bank::kBufferOffset, g.BufferOffset());
  Put32(b, bank::kBufferStride, g.stride);
  Put32(b, bank::kBufferDataSize, g.data_size);
  InitListHead(b + bank::kFreeBufferList);
  Put16(b, bank::kMaxBankCount, static_cast<uint16_t>(p.max_banks));
  Put16(b, bank::kExpansionState, n == 0 && p.max_banks > 1 ? 0 : kNoExpansion);
  Put16(b, bank::kLastUsedBank, 0);
  b[bank::kBankIndex] = static_cast<uint8_t>(n);
  Put32(b, bank::kCreatorPid, static_cast<uint32_t>(getpid()));

  // Stack entries: those with a buffer form one private chain, the spare ones another.
  uint8_t* entries = b + g.EntryOffset();
  uint8_t* buffers = b + g.BufferOffset();
  const uint32_t with_buffer = std::min(g.buffers, g.entry_count);
  for (uint32_t i = 0; i < g.entry_count; ++i) {
    uint8_t* e = entries + i * entry::kSize;
    const bool last_of_chain = i + 1 == with_buffer || i + 1 == g.entry_count;
    Put32(e, entry::kNext, last_of_chain ? kNoHandle : MakeHandle(n, i + 1));
    Put32(e, entry::kBuffer, kNoHandle);
    Put32(e, entry::kWord1, 0);
    Put32(e, entry::kWord2, 0);
    if (i < with_buffer) {
      Put32(e, entry::kBuffer, MakeHandle(n, i));
      uint8_t* buf = buffers + uint64_t{i} * g.stride;
      Put32(buf, buffer::kKind, kPlainKind);
      Put32(buf, buffer::kType, 0);
      Put32(buf, buffer::kRefCount, 0);
      Put32(buf, buffer::kChain, kNoHandle);
      Put32(buf, buffer::kSlotField, kNoHandle);
      buf[buffer::kFlag] = 0;
      Put32(buf, g.stride - 4, kBufferSentinel);
    }
  }
  // Queue slots and free queue records.
  uint8_t* slots = b + g.SlotTableOffset();
  uint8_t* records = b + g.QueueRecordOffset();
  for (uint32_t j = 0; j < g.queues; ++j) {
    Put32(slots, 4 * j, j + 1 < g.queues ? MakeHandle(n, j + 1) : kNoHandle);
    uint8_t* r = records + j * queue::kSize;
    InitListHead(r + queue::kWriterList);
    InitListHead(r + queue::kReaderList);
    Put32(r, queue::kCapacity, 0xFFFFFFFF);
    Put32(r, queue::kHandle, queue::kAnyHandle);
  }

  // Splice the private chains onto bank 0's lists, one step each.
  if (with_buffer > 0)
    lists::PushChain(bank0 + bank::kFreeBufferList, MakeHandle(n, 0),
                     entries + (with_buffer - 1) * entry::kSize, with_buffer);
  if (g.entry_count > with_buffer)
    lists::PushChain(bank0 + bank::kFreeEntryList, MakeHandle(n, with_buffer),
                     entries + (g.entry_count - 1) * entry::kSize, g.entry_count - with_buffer);
  if (g.queues > 0)
    lists::PushChain(bank0 + bank::kFreeQueueList, MakeHandle(n, 0), slots + 4 * (g.queues - 1),
                     g.queues);
  if (SharedI32(bank0 + bank::kFreeBufferWaiters).Fenced() != 0)
    SemaphoreRelease(bank0 + bank::kFreeBufferSemaphore, 1024);
  if (SharedI32(bank0 + bank::kFreeEntryWaiters).Fenced() != 0)
    SemaphoreRelease(bank0 + bank::kFreeEntrySemaphore, 1024);
}

}  // namespace

int CreateOrAttachBank(detail::MemoryInterface& mi, const std::string& pool_name, uint32_t n,
                       const BankParams& p, uint8_t* bank0, bool create, bool& created,
                       int& sys_error, BankLayout* layout) {
  created = false;
  BankLayout unused;
  BankLayout& l = layout ? *layout : unused;
  const std::string name = BankName(pool_name, n);
  if (create) {
    const BankGeometry g =
        BankGeometry::Compute(p.queues, p.extra_entries, p.buffers, p.data_size, p.exact);
    // Entries are checked before rounding: their region size is computed in 32 bits.
    if (g.total > 0xFFFFFFFFull || p.queues > kQueueCountMax || p.buffers > kBufferCountMax ||
        p.data_size > kDataSizeMax || uint64_t{p.extra_entries} + p.buffers > 0xFFFFFC) {
      sys_error = EINVAL;
      return SMQ_MAP_FAILED;
    }
    const int rc = mi.CreateOrOpenMapping(name, g.total, n, true, sys_error);
    if (rc == 0) return SMQ_MAP_FAILED;
    if (rc == 2) {
      uint8_t* b = mi.Base(n);
      if (n >= 1 && !RecordLastUsed(bank0, n)) {
        mi.ReleaseSlot(n);
        kx_platform_ns::SharedMemory::Unlink(ObjectName(name));
        return SMQ_LAST_BANK_NOT_SAVED;
      }
      BuildBank(b, g, n, p, n == 0 ? b : bank0);
      l = BankLayout{static_cast<uint32_t>(g.total),
                     g.EntryOffset(),
                     g.entry_count,
                     g.BufferOffset(),
                     g.buffers,
                     g.stride,
                     g.data_size,
                     g.SlotTableOffset(),
                     g.QueueRecordOffset(),
                     g.queues};
      created = true;
      ReadySet(b + bank::kReady);
      return SMQ_OK;
    }
    mi.ReleaseSlot(n);  // existed: attach below
  }
  const int rc = OpenReadyBank(mi, name, n, sys_error);
  if (rc != SMQ_OK) return rc;
  uint8_t* b = mi.Base(n);
  if (U32(b, bank::kQueueRecordSize) != queue::kSize) {
    mi.ReleaseSlot(n);
    return SMQ_QUEUE_SIZE;
  }
  if (!ReadLayout(b, mi.Size(n), l)) {
    mi.ReleaseSlot(n);
    return SMQ_FORMAT;
  }
  SharedI32(b + bank::kAttachCount).Add(1);
  return SMQ_OK;
}

// ---- pool pointer ----

MMSharedPoolPtr::MMSharedPoolPtr(MMSharedPool* pool) : m_pool(pool) {
  if (m_pool) m_pool->m_refs.fetch_add(1, std::memory_order_relaxed);
}

MMSharedPoolPtr& MMSharedPoolPtr::operator=(const MMSharedPoolPtr& other) {
  if (m_pool != other.m_pool) {
    MMSharedPoolPtr copy(other);
    std::swap(m_pool, copy.m_pool);
  }
  return *this;
}

MMSharedPoolPtr& MMSharedPoolPtr::operator=(MMSharedPoolPtr&& other) noexcept {
  if (this != &other) {
    Reset();
    m_pool = other.m_pool;
    other.m_pool = nullptr;
  }
  return *this;
}

void MMSharedPoolPtr::Reset() {
  if (m_pool && m_pool->m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete m_pool;
  m_pool = nullptr;
}

// ---- pool object ----

MMSharedPool::MMSharedPool(std::unique_ptr<detail::MemoryInterface> memory)
    : m_memory(std::move(memory)) {}

MMSharedPool::~MMSharedPool() { CloseAll(); }

void MMSharedPool::CloseAll() {
  for (uint32_t n = 0; n < m_max_banks; ++n)
    if (uint8_t* h = m_banks[n].header.exchange(nullptr)) SharedI32(h + bank::kAttachCount).Sub(1);
  if (m_memory) m_memory->CloseAll();
  m_banks.reset();
  m_max_banks = 0;
  m_bank0 = nullptr;
  m_open = false;
}

MMSharedPoolPtr MMSharedPool::OpenPool(const std::string& name, bool allow_expand, int& result,
                                       int& sys_error) {
  MMSharedPoolPtr pool(new MMSharedPool(std::make_unique<MMFBasedPool>()));
  result = pool->Open(name, kMemoryVersion, allow_expand, sys_error);
  if (result != SMQ_OK) pool.Reset();
  return pool;
}

int MMSharedPool::Open(const std::string& name, uint32_t version, bool allow_expand,
                       int& sys_error) {
  if (version != kMemoryVersion) return SMQ_VERSION_MISMATCH;
  if (m_open) return SMQ_ALREADY_INITIALISED;
  if (!m_memory->Initialise(1, sys_error)) return SMQ_MEMORY_INTERFACE;
  if (!m_memory->OpenEvent(name + "_PoolReady", sys_error)) {
    m_memory->CloseAll();
    return SMQ_READY_EVENT;
  }
  // Probe bank 0: it must exist, carry an accepted version and be ready.
  int rc = OpenReadyBank(*m_memory, name, 0, sys_error);
  if (rc != SMQ_OK) {
    m_memory->CloseAll();
    return rc;
  }
  const uint16_t max_banks = U16(m_memory->Base(0), bank::kMaxBankCount);
  const uint16_t last_used = U16(m_memory->Base(0), bank::kLastUsedBank);
  m_memory->CloseAll();

  if (!m_memory->Initialise(max_banks == 0 ? 1 : max_banks, sys_error)) return SMQ_MEMORY_INTERFACE;
  if (max_banks == 0) {
    m_memory->CloseAll();
    return SMQ_BANK_COUNT_RANGE;
  }
  m_name = name;
  m_allow_expand = allow_expand;
  m_max_banks = max_banks;
  m_banks = std::make_unique<Bank[]>(max_banks);
  bool created = false;
  // Attaching takes every value from the bank's own header.
  BankParams params;
  BankLayout layout;
  rc = CreateOrAttachBank(*m_memory, name, 0, params, nullptr, false, created, sys_error, &layout);
  if (rc == SMQ_OK && !m_memory->OpenSemaphore(name + "_FSE", sys_error)) rc = SMQ_ENTRY_EVENT;
  if (rc == SMQ_OK && !m_memory->OpenSemaphore(name + "_FBE", sys_error)) rc = SMQ_BUFFER_EVENT;
  if (rc != SMQ_OK) {
    // Bank 0 is not registered yet: give its attach back here.
    if (rc == SMQ_ENTRY_EVENT || rc == SMQ_BUFFER_EVENT)
      SharedI32(m_memory->Base(0) + bank::kAttachCount).Sub(1);
    CloseAll();
    return rc;
  }
  uint8_t* b0 = m_memory->Base(0);
  m_bank0 = b0;
  m_stride = layout.stride;
  m_data_size = layout.data_size;
  m_exact = m_data_size != m_stride - buffer::kOverhead;
  m_version = kMemoryVersion;
  Register(0, b0, layout);
  m_open = true;
  for (uint32_t n = 1; n < last_used; ++n) {
    int err = 0;
    MapBank(n, err);
  }
  return SMQ_OK;
}

void MMSharedPool::Register(uint32_t n, uint8_t* h, const BankLayout& l) {
  Bank& bk = m_banks[n];
  bk.name = BankName(m_name, n);
  bk.entries = h + l.entry_offset;
  bk.entry_count = l.entry_count;
  bk.buffers = h + l.buffer_offset;
  bk.buffer_count = l.buffer_count;
  bk.slots = h + l.slot_offset;
  bk.queues = h + l.record_offset;
  bk.queue_count = l.queues;
  bk.events_open = std::make_unique<std::atomic<bool>[]>(bk.queue_count);
  m_total_buffers.fetch_add(bk.buffer_count, std::memory_order_relaxed);
  m_total_queues.fetch_add(bk.queue_count, std::memory_order_relaxed);
  m_total_entries.fetch_add(bk.entry_count, std::memory_order_relaxed);
  m_total_bytes.fetch_add(l.total, std::memory_order_relaxed);
  bk.header.store(h, std::memory_order_release);
  m_mapped.fetch_add(1, std::memory_order_acq_rel);
}

// Drops the attach of bank n, which cannot be used with this pool, and marks the pool failed.
int MMSharedPool::RefuseBank(uint32_t n) {
  SharedI32(m_memory->Base(n) + bank::kAttachCount).Sub(1);
  m_memory->ReleaseSlot(n);
  m_failed.store(true, std::memory_order_relaxed);
  return SMQ_FORMAT;
}

int MMSharedPool::MapBank(uint32_t n, int& sys_error) {
  if (!m_open || n >= m_max_banks) return SMQ_EXPANSION_LIMIT;
  kx_coreutils_ns::CriticalSectionLock guard(m_bank_lock);
  if (IsBankMapped(n)) return SMQ_OK;
  // A bank's creator records it in bank 0 before any handle of it can exist: a bank that is not
  // recorded is not part of this pool, whatever a stray handle says.
  if (n > BankCount{SharedU64(m_bank0 + bank::kBankCountWord).Acquire()}.Last())
    return SMQ_NO_REGION;
  // The stride of every bank must be the pool's: handles index buffers by it.
  bool created = false;
  BankParams params;
  BankLayout layout;
  const int rc =
      CreateOrAttachBank(*m_memory, m_name, n, params, m_bank0, false, created, sys_error, &layout);
  if (rc == SMQ_MAP_FAILED) m_failed.store(true, std::memory_order_relaxed);
  if (rc != SMQ_OK) return rc;
  if (layout.buffer_count != 0 && layout.stride != m_stride) return RefuseBank(n);
  Register(n, m_memory->Base(n), layout);
  return SMQ_OK;
}

bool MMSharedPool::MapBanks(uint32_t count) {
  for (uint32_t n = 0; n < count; ++n) {
    int err = 0;
    if (MapBank(n, err) != SMQ_OK) return false;
  }
  return true;
}

int MMSharedPool::CreateBank(uint32_t& new_index, uint32_t queues, uint32_t extra_entries,
                             uint32_t buffers, int& sys_error) {
  if (!m_open) return SMQ_NOT_INITIALISED;
  if (m_version != kMemoryVersion) return SMQ_VERSION_MISMATCH;
  kx_coreutils_ns::CriticalSectionLock guard(m_bank_lock);
  // Claim the next index.
  SharedU64 word(m_bank0 + bank::kBankCountWord);
  const BankCount bc{word.Acquire()};
  if (uint32_t{bc.Last()} + 1 >= bc.Max() || bc.Expansion() == kNoExpansion)
    return SMQ_EXPANSION_LIMIT;
  uint16_t state = 0;
  if (!SharedU16(m_bank0 + bank::kExpansionState).CompareExchange(state, 1) && state != 1)
    return SMQ_EXPANSION_LIMIT;
  const uint32_t n = uint32_t{bc.Last()} + 1;
  if (n >= m_max_banks) return SMQ_EXPANSION_LIMIT;

  const BankParams params{queues, extra_entries, buffers, m_data_size, m_exact, bc.Max()};
  bool created = false;
  int rc = SMQ_OK;
  if (IsBankMapped(n)) {
    rc = SMQ_OK;  // another process added it and this one already mapped it
  } else {
    BankLayout layout;
    rc = CreateOrAttachBank(*m_memory, m_name, n, params, m_bank0, true, created, sys_error,
                            &layout);
    // Its creator records a bank in bank 0 before the bank is ready: a ready bank that is not
    // recorded was left over by an earlier pool of the same name and links into other lists.
    // An attached bank must also index its buffers by the pool's stride.
    if (rc == SMQ_OK && !created &&
        (BankCount{word.Acquire()}.Last() < n ||
         (layout.buffer_count != 0 && layout.stride != m_stride)))
      rc = RefuseBank(n);
    if (rc == SMQ_OK) Register(n, m_memory->Base(n), layout);
  }
  if (rc != SMQ_OK) {
    // Give the index up so that no process tries it again.
    uint64_t old = word.Acquire();
    for (;;) {
      const BankCount cur{old};
      if (!(cur.Max() > n && cur.Last() < n)) {
        m_failed.store(true, std::memory_order_relaxed);
        break;
      }
      if (word.CompareExchange(old, cur.WithMax(static_cast<uint16_t>(n)))) break;
    }
    return rc;
  }
  new_index = n;
  return SMQ_OK;
}

bool MMSharedPool::Grow(uint32_t queues, uint32_t extra_entries, uint32_t buffers) {
  if (!m_allow_expand) return false;
  uint32_t n = 0;
  int err = 0;
  return CreateBank(n, queues, extra_entries, buffers, err) == SMQ_OK;
}

const MMSharedPool::Bank* MMSharedPool::BankFor(uint32_t n) {
  if (n >= m_max_banks) return nullptr;
  if (!m_banks[n].header.load(std::memory_order_acquire)) {
    int err = 0;
    if (MapBank(n, err) != SMQ_OK) return nullptr;
  }
  return &m_banks[n];
}

uint8_t* MMSharedPool::GetBufferAddress(uint32_t h) {
  if (h == kNoHandle) return nullptr;
  const Bank* bk = BankFor(HandleBank(h));
  if (!bk || HandleIndex(h) >= bk->buffer_count) return nullptr;
  return bk->buffers + uint64_t{HandleIndex(h)} * m_stride;
}

uint8_t* MMSharedPool::GetEntryAddress(uint32_t h) {
  if (h == kNoHandle) return nullptr;
  const Bank* bk = BankFor(HandleBank(h));
  if (!bk || HandleIndex(h) >= bk->entry_count) return nullptr;
  return bk->entries + uint64_t{HandleIndex(h)} * entry::kSize;
}

uint8_t* MMSharedPool::GetQueueSlotAddress(uint32_t h) {
  if (h == kNoHandle) return nullptr;
  const Bank* bk = BankFor(HandleBank(h));
  if (!bk || HandleIndex(h) >= bk->queue_count) return nullptr;
  return bk->slots + 4 * HandleIndex(h);
}

uint8_t* MMSharedPool::GetQueueRecord(uint16_t id) {
  const Bank* bk = BankFor(id >> 8);
  if (!bk || (id & 0xFFu) >= bk->queue_count) return nullptr;
  return bk->queues + (id & 0xFFu) * queue::kSize;
}

}  // namespace kx_smq_ns
