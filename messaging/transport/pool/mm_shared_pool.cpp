// The pool object: opening and mapping banks, handle look-ups, taking and returning stack
// entries and buffers, and the queue operations on queue records.
#include "messaging/transport/pool/mm_shared_pool.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "core/sys/critical_section_lock.h"
#include "core/sys/environment.h"
#include "messaging/transport/pool/pool_events.h"
#include "messaging/transport/pool/shared_atomic.h"
#include "messaging/transport/pool/shared_object_ref.h"
#include "messaging/transport/pool/smq_queue.h"
#include "platform/process_handle.h"
#include "platform/thread_id.h"

namespace kx_smq_ns {

namespace {
// The test seam of the recovery steps; null in production.
std::atomic<MMSharedPool::RecoveryStepHook> g_recovery_hook{nullptr};
void RecoveryStep(int step) {
  if (const auto hook = g_recovery_hook.load(std::memory_order_relaxed)) hook(step);
}
// The test seam of the readers' taken clock; null in production.
std::atomic<MMSharedPool::TakenClock> g_taken_clock{nullptr};
}  // namespace

namespace {

constexpr uint32_t kSemaphoreMax = 1024;
constexpr int kStaleWaiterSliceMs = 10;
constexpr int kUncountedPollMs = 1;  // an uncounted waiter's sleep between looks at the free list

constexpr auto MakeListWord = ListHead::MakeWord;
constexpr auto ListCountTag = ListHead::CountTagOf;
constexpr auto ListHeadOf = ListHead::HeadOf;

}  // namespace

// ---- pool object ----

MMSharedPool::MMSharedPool(std::unique_ptr<detail::MemoryInterface> memory)
    : m_memory(std::move(memory)) {}

MMSharedPool::~MMSharedPool() {
  CloseAll();
  delete m_tracer.load(std::memory_order_acquire);
}

kx_coreutils_ns::LeakTracer* MMSharedPool::Tracer(bool create) {
  kx_coreutils_ns::LeakTracer* tracer = m_tracer.load(std::memory_order_acquire);
  if (tracer || !create) return tracer;
  auto* made = new kx_coreutils_ns::LeakTracer();
  if (m_tracer.compare_exchange_strong(tracer, made, std::memory_order_acq_rel)) return made;
  delete made;
  return tracer;
}

void MMSharedPool::CloseAll() {
  for (uint32_t n = 0; n < m_max_banks; ++n)
    if (uint8_t* h = m_banks[n].header.exchange(nullptr)) BankHeader(h).AttachCount().Sub(1);
  if (m_memory) m_memory->CloseAll();
  m_banks.reset();
  m_max_banks = 0;
  m_bank0 = BankHeader();
  m_open = false;
}

OpenedPool MMSharedPool::OpenPool(const std::string& name, bool allow_expand) {
  OpenedPool out{MMSharedPoolPtr(new MMSharedPool(std::make_unique<MMFBasedPool>())), {}};
  out.status = out.pool->Open(name, kMemoryVersion, allow_expand);
  if (!out.status.Ok()) out.pool.Reset();
  return out;
}

SMQStatus MMSharedPool::Open(const std::string& name, uint32_t version, bool allow_expand) {
  SMQStatus st;
  if (version != kMemoryVersion) return SMQStatus{SMQ_VERSION_MISMATCH, 0};
  if (m_open) return SMQStatus{SMQ_ALREADY_INITIALISED, 0};
  if (!m_memory->Initialise(1, st.sys_error)) return SMQStatus{SMQ_MEMORY_INTERFACE, st.sys_error};
  if (!m_memory->OpenEvent(name + "_PoolReady", st.sys_error)) {
    m_memory->CloseAll();
    return SMQStatus{SMQ_READY_EVENT, st.sys_error};
  }
  // Probe bank 0: it must exist, carry an accepted version and be ready.
  st = OpenReadyBank(*m_memory, name, 0);
  if (!st.Ok()) {
    m_memory->CloseAll();
    return st;
  }
  const BankHeader probe(m_memory->Base(0));
  const uint16_t max_banks = probe.MaxBankCount().Acquire();
  const uint16_t last_used = probe.LastUsedBank().Acquire();
  m_memory->CloseAll();

  if (!m_memory->Initialise(max_banks == 0 ? 1 : max_banks, st.sys_error))
    return SMQStatus{SMQ_MEMORY_INTERFACE, st.sys_error};
  if (max_banks == 0) {
    m_memory->CloseAll();
    return SMQStatus{SMQ_BANK_COUNT_RANGE, 0};
  }
  m_name = name;
  m_allow_expand = allow_expand;
  m_max_banks = max_banks;
  m_banks = std::make_unique<Bank[]>(max_banks);
  // Attaching takes every value from the bank's own header.
  BankResult attached =
      CreateOrAttachBank(*m_memory, name, 0, BankParams{}, BankHeader(), BankMode::kAttach);
  st = attached.status;
  if (st.Ok() && !m_memory->OpenSemaphore(name + "_FSE", st.sys_error)) st.result = SMQ_ENTRY_EVENT;
  if (st.Ok() && !m_memory->OpenSemaphore(name + "_FBE", st.sys_error))
    st.result = SMQ_BUFFER_EVENT;
  if (!st.Ok()) {
    // Bank 0 is not registered yet: give its attach back here.
    if (st.result == SMQ_ENTRY_EVENT || st.result == SMQ_BUFFER_EVENT)
      BankHeader(m_memory->Base(0)).AttachCount().Sub(1);
    CloseAll();
    return st;
  }
  const BankLayout& layout = attached.layout;
  m_bank0 = BankHeader(m_memory->Base(0));
  m_stride = layout.stride;
  m_data_size = layout.data_size;
  m_exact = m_data_size != m_stride - buffer::kOverhead;
  m_version = kMemoryVersion;
  Register(0, m_bank0, layout);
  m_open = true;
  for (uint32_t n = 1; n < last_used; ++n) static_cast<void>(MapBank(n));  // others map on demand
  return st;
}

void MMSharedPool::Register(uint32_t n, BankHeader h, const BankLayout& l) {
  Bank& bk = m_banks[n];
  bk.name = BankName(m_name, n);
  bk.view = h;
  bk.layout = l;
  bk.events_open = std::make_unique<std::atomic<bool>[]>(l.queues);
  // A client keeps a ledger of what it holds in the bank; the creator's pool goes with it.
  const uint32_t creator = m_bank0.CreatorPid().Acquire();
  if (creator != static_cast<uint32_t>(::getpid()))
    bk.ledger = OwnershipLedger::ForThisProcess(m_name, creator, n, l.entry_count, l.buffer_count);
  m_total_buffers.fetch_add(l.buffer_count, std::memory_order_relaxed);
  m_total_queues.fetch_add(l.queues, std::memory_order_relaxed);
  m_total_entries.fetch_add(l.entry_count, std::memory_order_relaxed);
  m_total_bytes.fetch_add(l.total, std::memory_order_relaxed);
  bk.header.store(h.Address(), std::memory_order_release);
  m_mapped.fetch_add(1, std::memory_order_acq_rel);
}

// Drops the attach of bank n, which cannot be used with this pool, and marks the pool failed.
SMQStatus MMSharedPool::RefuseBank(uint32_t n) {
  BankHeader(m_memory->Base(n)).AttachCount().Sub(1);
  m_memory->ReleaseSlot(n);
  m_failed.store(true, std::memory_order_relaxed);
  return SMQStatus{SMQ_FORMAT, 0};
}

SMQStatus MMSharedPool::MapBank(uint32_t n) {
  if (!m_open || n >= m_max_banks) return SMQStatus{SMQ_EXPANSION_LIMIT, 0};
  kx_coreutils_ns::CriticalSectionLock guard(m_bank_lock);
  if (IsBankMapped(n)) return SMQStatus{};
  // A bank's creator records it in bank 0 before any handle of it can exist: a bank that is not
  // recorded is not part of this pool, whatever a stray handle says.
  if (n > BankCount{m_bank0.BankCountWord().Acquire()}.Last()) return SMQStatus{SMQ_NO_REGION, 0};
  // The stride of every bank must be the pool's: handles index buffers by it.
  const BankResult attached =
      CreateOrAttachBank(*m_memory, m_name, n, BankParams{}, m_bank0, BankMode::kAttach);
  if (attached.status.result == SMQ_MAP_FAILED) m_failed.store(true, std::memory_order_relaxed);
  if (!attached.status.Ok()) return attached.status;
  if (attached.layout.buffer_count != 0 && attached.layout.stride != m_stride) return RefuseBank(n);
  Register(n, BankHeader(m_memory->Base(n)), attached.layout);
  return attached.status;
}

bool MMSharedPool::MapBanks(uint32_t count) {
  for (uint32_t n = 0; n < count; ++n)
    if (!MapBank(n).Ok()) return false;
  return true;
}

NewBank MMSharedPool::CreateBank(uint32_t queues, uint32_t extra_entries, uint32_t buffers) {
  NewBank out;
  const auto fail = [&out](SMQResult result) {
    out.status.result = result;
    return out;
  };
  if (!m_open) return fail(SMQ_NOT_INITIALISED);
  if (m_version != kMemoryVersion) return fail(SMQ_VERSION_MISMATCH);
  kx_coreutils_ns::CriticalSectionLock guard(m_bank_lock);
  // Claim the next index.
  SharedU64 word = m_bank0.BankCountWord();
  const BankCount bc{word.Acquire()};
  if (uint32_t{bc.Last()} + 1 >= bc.Max() || bc.Expansion() == kNoExpansion)
    return fail(SMQ_EXPANSION_LIMIT);
  uint16_t state = 0;
  if (!m_bank0.ExpansionState().CompareExchange(state, 1) && state != 1)
    return fail(SMQ_EXPANSION_LIMIT);
  const uint32_t n = uint32_t{bc.Last()} + 1;
  if (n >= m_max_banks) return fail(SMQ_EXPANSION_LIMIT);

  const BankParams params{queues, extra_entries, buffers, m_data_size, m_exact, bc.Max()};
  if (!IsBankMapped(n)) {  // else another process added it and this one already mapped it
    const BankResult made =
        CreateOrAttachBank(*m_memory, m_name, n, params, m_bank0, BankMode::kCreateOrAttach);
    out.status = made.status;
    // Its creator records a bank in bank 0 before the bank is ready: a ready bank that is not
    // recorded was left over by an earlier pool of the same name and links into other lists.
    // An attached bank must also index its buffers by the pool's stride.
    if (out.status.Ok() && !made.created &&
        (BankCount{word.Acquire()}.Last() < n ||
         (made.layout.buffer_count != 0 && made.layout.stride != m_stride)))
      out.status = RefuseBank(n);
    if (out.status.Ok()) Register(n, BankHeader(m_memory->Base(n)), made.layout);
  }
  if (!out.status.Ok()) {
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
    return out;
  }
  out.index = n;
  return out;
}

bool MMSharedPool::Grow(uint32_t queues, uint32_t extra_entries, uint32_t buffers) {
  return m_allow_expand && CreateBank(queues, extra_entries, buffers).status.Ok();
}

const MMSharedPool::Bank* MMSharedPool::MapBankFor(uint32_t n) {
  if (n >= m_max_banks || !MapBank(n).Ok()) return nullptr;
  return &m_banks[n];
}

QueueSlot MMSharedPool::GetQueueSlotAddress(uint32_t h) {
  if (h == kNoHandle) return QueueSlot();
  const Bank* bk = BankFor(HandleBank(h));
  if (!bk || HandleIndex(h) >= bk->layout.queues) return QueueSlot();
  return bk->view.QueueSlotAt(bk->layout.slot_offset, HandleIndex(h));
}

QueueRecord MMSharedPool::GetQueueRecord(uint16_t id) {
  const Bank* bk = BankFor(id >> 8);
  if (!bk || (id & 0xFFu) >= bk->layout.queues) return QueueRecord();
  return bk->view.RecordAt(bk->layout.record_offset, id & 0xFFu);
}

// ---- stack entries and buffers ----

namespace {

// Pops the first node of a list; `resolve` maps a handle to its node (empty when it cannot).
// `claim(h)` runs before the compare-exchange that takes node h; when it returns true, what it
// recorded is undone by `unclaim(h)` should the exchange fail.
template <class Node, class Resolve, class Claim, class Unclaim>
bool PopNode(ListHead head, Node& node, uint32_t& handle, Resolve resolve, Claim claim,
             Unclaim unclaim) {
  SharedU64 word = head.Word();
  uint64_t old = word.Acquire();
  for (;;) {
    const uint32_t h = ListHeadOf(old);
    if (h == kNoHandle) return false;
    const Node n = resolve(h);
    if (!n) return false;
    // The next link may be stale when another process popped the node meanwhile; the tag makes
    // the compare-exchange fail then.
    const uint32_t next = n.Next().Acquire();
    const bool claimed = claim(h);
    if (word.CompareExchange(old, MakeListWord(ListCountTag(old) + 2 * kTagUnit - 1, next))) {
      n.Next().SetRelaxed(kNoHandle);
      node = n;
      handle = h;
      return true;
    }
    if (claimed) unclaim(h);
  }
}

constexpr auto kNoClaim = [](uint32_t) { return false; };

}  // namespace

bool MMSharedPool::ListPop(ListHead head, EntryRef& out) {
  return PopNode(
      head, out.m_entry, out.m_handle, [this](uint32_t h) { return GetEntryAddress(h); }, kNoClaim,
      kNoClaim);
}

bool MMSharedPool::TakeQueued(ListHead head, EntryRef& out) {
  // Invariant: an entry being taken is on its reader list or marked in this process's ledger,
  // so that no kill leaves it on neither. It is marked before the exchange that takes it; a
  // reader list has one reader, one thread at a time (the library's readers join their thread
  // before they drain), so a kill between the two leaves the marked entry its list's first,
  // where the recovery takes the mark off (RecoverProcess). The exchange fails only when another
  // thread took from the list meanwhile, and the mark comes off again; were two threads of a
  // process to take from one queue at once, a kill just then could leave the mark on an entry
  // the other thread had already given back. An entry already marked (one of a queue in this
  // process's own memory) stays as it is. Bound: without a ledger nothing is marked, and a kill
  // while the entry is taken loses it, as before.
  const auto claim = [this](uint32_t h) {
    OwnershipLedger* ledger = LedgerOf(h);
    if (!ledger || !ledger->MarkIfUnmarked(HandleIndex(h))) return false;
    RecoveryStep(5);
    return true;
  };
  const auto unclaim = [this](uint32_t h) { LedgerOf(h)->UnmarkEntry(HandleIndex(h)); };
  return PopNode(
      head, out.m_entry, out.m_handle, [this](uint32_t h) { return GetEntryAddress(h); }, claim,
      unclaim);
}

bool MMSharedPool::PopQueueSlot(QueueSlot& slot, uint32_t& handle) {
  return PopNode(
      m_bank0.FreeQueueList(), slot, handle, [this](uint32_t h) { return GetQueueSlotAddress(h); },
      kNoClaim, kNoClaim);
}

void MMSharedPool::PushFreeBuffer(EntryRef entry) {
  // The free lists' threshold is of no use to anyone: waiters are counted beside them.
  static_cast<void>(lists::Push(m_bank0.FreeBufferList(), entry.m_handle, entry.m_entry));
  if (m_bank0.FreeBufferWaiterTotal() != 0)
    SemaphoreRelease(m_bank0.FreeBufferSemaphore(), kSemaphoreMax);
}

void MMSharedPool::PushFreeEntry(EntryRef entry) {
  static_cast<void>(lists::Push(m_bank0.FreeEntryList(), entry.m_handle, entry.m_entry));
  if (m_bank0.FreeEntryWaiters().Fenced() != 0)
    SemaphoreRelease(m_bank0.FreeEntrySemaphore(), kSemaphoreMax);
}

bool MMSharedPool::AllocateStackEntry(EntryRef& out) {
  if (!m_open) return false;
  if (m_bank0.FreeEntryWaiters().Fenced() != 0 && !m_allow_expand) return false;
  for (;;) {
    if (ListPop(m_bank0.FreeEntryList(), out)) return true;
    if (!Grow(0, m_bank0.StackEntryCount().Acquire(), 0)) return false;
  }
}

MMSharedPool::Take MMSharedPool::TakeBuffer(sIPCMessagePtr& out) {
  const ListHead list = m_bank0.FreeBufferList();
  for (;;) {
    EntryRef e;
    if (!ListPop(list, e)) {
      const uint32_t head = lists::HeadHandle(list);
      if (head != kNoHandle) {
        if (!GetEntryAddress(head)) return Take::kStuck;  // the first entry cannot be resolved here
        continue;                                         // an entry was pushed meanwhile
      }
      if (!Grow(0, 0, m_bank0.BufferCount().Acquire())) return Take::kEmpty;
      continue;
    }
    const uint32_t h = e.m_entry.Buffer().Relaxed();
    if (const BufferSlot buf = GetBufferAddress(h)) {
      // Marked before it is counted: a buffer of a marked entry that a killed process left at
      // count 0 was still its own, taken off the free list.
      out.AssignUncounted(MMSharedPoolPtr(this), e, buf);
      out.Mark();
      buf.RefCount().Add(1);
      return Take::kTaken;
    }
    if (h != kNoHandle && HandleBank(h) < m_max_banks && !IsBankMapped(HandleBank(h))) {
      // Its bank cannot be mapped by this process: leave the buffer to the others.
      PushFreeBuffer(e);
      return Take::kStuck;
    }
    // The handle names no buffer: the entry goes back to the free stack entries without it.
    ReturnQueueEntry(e);
  }
}

bool MMSharedPool::AllocateBuffer(sIPCMessagePtr& out, int timeout_ms) {
  if (!m_open) return false;
  if (m_allow_expand || LiveBufferWaiters() == 0) {
    const Take taken = TakeBuffer(out);
    if (taken == Take::kTaken) return true;
    if (taken == Take::kStuck) return false;
  }
  if (timeout_ms == 0) return false;
  const ListHead free_list = m_bank0.FreeBufferList();
  // Buffers of a busy pool come back within microseconds: poll before counting as a waiter, so
  // that whoever frees one need not wake this writer. A counted waiter still goes first, and once
  // one is counted the others stop polling: spinning writers would take the CPU from the reader,
  // the only one that frees buffers.
  const auto takeable = [&] { return lists::HeadHandle(free_list) != kNoHandle; };
  const auto counted = [&] { return m_bank0.FreeBufferWaiterTotal() != 0; };
  for (;;) {
    // Each wait gets the whole time-out, the poll before it included.
    const int64_t start = timeout_ms > 0 ? MonotonicNs() : 0;
    if (!counted() && m_buffer_spin.Spin(takeable, counted) && !counted()) {
      const Take taken = TakeBuffer(out);
      if (taken == Take::kTaken) return true;
      if (taken == Take::kStuck) return false;
    }
    // Counted once, in this process's slot: a killed waiter leaves in the slot exactly what it
    // added, whenever it dies. Without a slot it waits uncounted.
    const WaiterSlot mine = WaiterSlotOfThisProcess();
    if (!mine) return WaitUncounted(out, timeout_ms, start);
    SharedI32 count = mine.Count();
    count.Add(1);
    RecoveryStep(4);
    const int32_t others = LiveBufferWaiters() - 1;
    // The first counted waiter polls the semaphore before it sleeps: while writers outpace the
    // reader, buffers come back one by one within microseconds, and a polling waiter costs whoever
    // frees them no wake-up. Later waiters sleep at once and leave the CPU to the reader.
    bool woken = true;
    if (lists::HeadHandle(free_list) == kNoHandle) {
      woken = SemaphoreWait(m_bank0.FreeBufferSemaphore(), TimeoutLeft(timeout_ms, start),
                            others == 0 ? &m_buffer_wait_spin : nullptr);
    } else if (others > 0) {
      // Buffers are free but others wait: let them go first. A waiter that died stays counted
      // and nobody releases the semaphore for free buffers, so wait only a short slice.
      static_cast<void>(SemaphoreWait(
          m_bank0.FreeBufferSemaphore(),
          timeout_ms < 0 ? kStaleWaiterSliceMs : std::min(timeout_ms, kStaleWaiterSliceMs)));
    }
    // The waiter takes its buffer while still counted: uncounted callers, who see no waiter
    // once it has left, would otherwise take the buffer it was woken for.
    const Take taken = woken ? TakeBuffer(out) : Take::kEmpty;
    count.Sub(1);
    // A waiter that leaves buffers behind for others still counted passes the turn on: they
    // would otherwise sleep until the reader frees yet another buffer.
    if (m_bank0.FreeBufferWaiterTotal() > 0 && lists::HeadHandle(free_list) != kNoHandle)
      SemaphoreRelease(m_bank0.FreeBufferSemaphore(), kSemaphoreMax);
    if (!woken) return false;
    if (taken == Take::kTaken) return true;
    if (taken == Take::kStuck) return false;  // waiting would not change it: fail, do not spin
  }
}

bool MMSharedPool::WaitUncounted(sIPCMessagePtr& out, int timeout_ms, int64_t start) {
  // Every waiter slot is held by another process. A count that names no process could not be
  // taken back after a kill, so this waiter is not counted: nobody wakes it, and it looks at the
  // free list every millisecond until its time-out.
  RecoveryStep(4);
  for (;;) {
    const Take taken = TakeBuffer(out);
    if (taken == Take::kTaken) return true;
    if (taken == Take::kStuck) return false;
    const int64_t left = TimeoutLeft(timeout_ms, start);
    if (left == 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(
        left < 0 ? kUncountedPollMs : std::min<int64_t>(left, kUncountedPollMs)));
  }
}

void MMSharedPool::RecycleBuffer(BufferSlot buf, EntryRef entry) {
  uint32_t chain = buf.Chain().Relaxed();
  buf.Reset();
  PushFreeBuffer(entry);
  // A chained message is returned whole through its first buffer. The walk is bounded by the
  // pool's buffer total so that a corrupt chain cannot loop.
  for (uint64_t steps = 0; chain != kNoHandle && steps < TotalBuffers(); ++steps) {
    const StackEntry e = GetEntryAddress(chain);
    if (!e) break;
    const BufferSlot b = GetBufferAddress(e.Buffer().Relaxed());
    if (!b) break;
    const uint32_t next = b.Chain().Relaxed();
    b.RefCount().Sub(1);
    b.Reset();
    PushFreeBuffer(EntryRef{e, chain});
    chain = next;
  }
}

void MMSharedPool::RecycleSlicedBuffer(BufferSlot buf, EntryRef entry) {
  buf.Reset();
  PushFreeBuffer(entry);
}

void MMSharedPool::FreeBufferByHandle(BufferSlot buf, uint32_t handle) {
  EntryRef e;
  if (!AllocateStackEntry(e)) return;  // stays out of circulation
  e.m_entry.Buffer().SetRelaxed(handle);
  buf.Reset();
  PushFreeBuffer(e);
}

void MMSharedPool::ReturnQueueEntry(EntryRef entry) {
  entry.m_entry.Buffer().SetRelaxed(kNoHandle);
  PushFreeEntry(entry);
}

void MMSharedPool::ReleaseBufferRef(uint32_t handle) {
  const BufferSlot buf = GetBufferAddress(handle);
  if (!buf || buf.RefCount().Sub(1) != 1) return;
  EntryRef e;
  if (!AllocateStackEntry(e)) return;
  e.m_entry.Buffer().SetRelaxed(handle);
  RecycleBuffer(buf, e);
}

void MMSharedPool::ReleaseClaimed(SharedHandle& claimed) {
  if (claimed.Empty()) return;
  if (const BufferSlot buf = GetBufferAddress(claimed.m_buffer)) {
    if (!buf.Sliced()) {
      ReleaseBufferRef(claimed.m_buffer);
    } else if (BufferSlot::SlotUsable(claimed.m_offset, m_stride) &&
               buf.SlotUsage(claimed.m_offset).Sub(1) == 1 && buf.RefCount().Sub(1) == 1) {
      FreeBufferByHandle(buf, claimed.m_buffer);
    }
  }
  claimed = SharedHandle{0, 0, kNoHandle};
}

// ---- queues ----

bool MMSharedPool::AllocateQueue(const QueueKey& key, QueueRecord& record) {
  if (!m_open) return false;
  std::unique_lock<std::mutex> session;
  if (key.m_session) {
    session = std::unique_lock<std::mutex>(m_session_lock);
    while (!SessionQueueFits())
      if (!Grow(m_bank0.QueueCount().Acquire(), 0, 0)) return false;
  }
  for (;;) {
    QueueSlot slot;
    uint32_t handle = kNoHandle;
    if (!PopQueueSlot(slot, handle)) {
      if (Grow(m_bank0.QueueCount().Acquire(), 0, 0)) continue;
      return false;
    }
    const uint32_t b = HandleBank(handle), i = HandleIndex(handle);
    const uint16_t id = static_cast<uint16_t>((b << 8) | (i & 0xFF));
    const QueueRecord r = GetQueueRecord(id);
    // Invariant: a record out of the free state names its owner. The daemon frees a gone
    // process's queues by the id their records name, and a record given back still names its
    // last owner, who may be gone: written after the state change, the daemon releasing that
    // owner could free the record under this process. Popped off the free list, a free record is
    // this process's alone; a kill between the pop and the state change loses it, as it did.
    if (r && r.State().Acquire() == kQueueFree) r.Pid().Release(kx_platform_ns::CurrentProcessId());
    int32_t state = kQueueFree;
    if (!r || !r.State().CompareExchange(state, kQueueAllocated)) {
      if (Grow(m_bank0.QueueCount().Acquire(), 0, 0)) continue;
      return false;
    }
    const uint16_t generation = static_cast<uint16_t>(m_bank0.QueueGeneration().Add(1) + 1);
    RecoveryStep(8);
    r.SetName(key.m_name);
    r.SetModule(kx_coreutils_ns::SysGetModuleName());  // the field keeps 19 characters
    r.ReaderWaiting().SetRelaxed(0);
    r.PushCount().SetRelaxed(0);
    r.HighWater().SetRelaxed(0);
    r.TakenAt().SetRelaxed(0);
    r.ExtraBuffers().SetRelaxed(0);
    const uint32_t queueHandle = uint32_t{id} | (uint32_t{generation} << 16);
    r.Handle().Release(queueHandle);
    if (key.m_session) m_session_queues.push_back(queueHandle);
    record = r;
    return true;
  }
}

void MMSharedPool::ReleaseQueue(QueueRecord r) {
  if (!r || !m_open) return;
  r.State().Exchange(kQueueFree);
  const uint16_t generation = static_cast<uint16_t>(m_bank0.QueueGeneration().Add(1) + 1);
  r.Generation().Release(generation);
  const uint16_t id = r.Id().Acquire();
  const uint32_t handle = MakeHandle(id >> 8, id & 0xFF);
  if (const QueueSlot slot = GetQueueSlotAddress(handle))
    static_cast<void>(lists::Push(m_bank0.FreeQueueList(), handle, slot));
}

uint32_t MMSharedPool::QueuesOfThisProcess() {
  // A global allocator's queue is shared by every process that opens the allocator: it counts
  // against none, whichever process happened to make it.
  const uint32_t pid = kx_platform_ns::CurrentProcessId();
  uint32_t held = 0;
  static_cast<void>(AnyQueueRecord([&](QueueRecord r) {
    const int32_t state = r.State().Acquire();
    if (state != kQueueFree && state != kQueueGlobalAllocator && r.Pid().Acquire() == pid) ++held;
    return false;
  }));
  return held;
}

uint32_t MMSharedPool::SessionQueuesOfThisProcess() {
  // A queue released and allocated again carries another generation; a child forked from this
  // process finds its parent's id in the records.
  const uint32_t pid = kx_platform_ns::CurrentProcessId();
  std::erase_if(m_session_queues, [&](uint32_t handle) {
    const QueueRecord r = GetQueueRecord(static_cast<uint16_t>(handle & 0xFFFF));
    return !r || r.Handle().Acquire() != handle || r.State().Acquire() == kQueueFree ||
           r.Pid().Acquire() != pid;
  });
  return static_cast<uint32_t>(m_session_queues.size());
}

bool MMSharedPool::SessionQueueFits() {
  const QueueShare share = ShareOfThisProcess();
  return share.held < share.limit;
}

QueueShare MMSharedPool::QueueShareOfThisProcess() {
  std::lock_guard<std::mutex> lock(m_session_lock);
  return ShareOfThisProcess();
}

QueueShare MMSharedPool::ShareOfThisProcess() {
  const uint32_t slots = m_bank0.QueueCount().Acquire() *
                         (static_cast<uint32_t>(m_bank0.LastUsedBank().Acquire()) + 1);
  // A pool of few slots keeps a quarter of them and a sixteenth for queues that are no session's.
  const uint32_t kept = std::min(kStartsKept * kQueuesOfAServer, slots / 4);
  const uint32_t lower = std::min(kQueuesOfAServer, slots / 16);
  const uint32_t free = lists::Count(m_bank0.FreeQueueList());
  QueueShare share;
  share.held = QueuesOfThisProcess();
  share.sessions = SessionQueuesOfThisProcess();
  share.slots = slots;
  share.limit = free > kept ? free - kept : 0;
  if (share.sessions < kSessionsOfAServer && free > lower)
    share.limit = std::max(share.limit, share.held + 1);
  return share;
}

bool MMSharedPool::FindQueue(const QueueKey& key, QueueRecord& record, int state_filter) {
  if (!m_open) return false;
  auto matches = [&](QueueRecord r, bool by_handle) {
    const int32_t state = r.State().Acquire();
    if (state == kQueueFree || (state_filter != 0 && state != state_filter)) return false;
    if (by_handle && r.Handle().Acquire() != key.m_handle) return false;
    if (!key.m_name.empty() && !r.NameIs(key.m_name)) return false;
    if (!by_handle) {
      if (key.m_pid != 0 && r.Pid().Acquire() != key.m_pid) return false;
      if (!key.m_module.empty() && !r.ModuleIs(key.m_module)) return false;
    }
    return true;
  };
  if (key.m_handle != queue::kAnyHandle) {
    const QueueRecord r = GetQueueRecord(static_cast<uint16_t>(key.m_handle & 0xFFFF));
    if (!r || !matches(r, true)) return false;
    record = r;
    return true;
  }
  return AnyQueueRecord([&](QueueRecord r) {
    if (!matches(r, false)) return false;
    record = r;
    return true;
  });
}

bool MMSharedPool::PopQueue(QueueRecord r, sIPCMessagePtr& out) {
  for (;;) {
    EntryRef e;
    if (!PopQueueEntry(r, e)) return false;
    RecoveryStep(7);
    // Writers tell a reader that is taking from one that is not by this (see the pool-share
    // bound of subject pushes).
    r.TakenAt().Release(TakenClockMs());
    const BufferSlot buf = GetBufferAddress(e.m_entry.Buffer().Relaxed());
    if (const uint32_t extra = ExtraBuffersOf(buf))
      r.ExtraBuffers().Sub(static_cast<int32_t>(extra));
    if (!buf) {
      // A queued entry whose buffer handle is out of range: drop the entry, not the reader. Off
      // the ledger first: a free entry that stayed marked would be given back twice.
      if (OwnershipLedger* ledger = LedgerOf(e.m_handle))
        ledger->UnmarkEntry(HandleIndex(e.m_handle));
      ReturnQueueEntry(e);
      continue;
    }
    out.AssignMarked(MMSharedPoolPtr(this), e, buf);
    return true;
  }
}

bool MMSharedPool::PopQueueEntry(QueueRecord r, EntryRef& e) {
  if (TakeQueued(r.ReaderList(), e)) return true;
  // A queue in a process's own memory has no handle of the pool's, so no record to relink a
  // chain to: its entries stay on that process's ownership ledger instead.
  const QueueRecord pooled = GetQueueRecord(r.Id().Acquire());
  const ChainSlot slot = pooled && pooled.Handle().Acquire() == r.Handle().Acquire()
                             ? ClaimChainSlot(r.Id().Acquire())
                             : ChainSlot();
  EntryRef single;
  const bool refilled = RefillReaderList(r, slot, single);
  if (single.m_handle != kNoHandle) {
    // Marked while the slot still records it: a kill before the mark leaves the recovery to
    // relink it, after it the ledger gives it back (the recovery passes a marked one by).
    if (OwnershipLedger* ledger = LedgerOf(single.m_handle))
      static_cast<void>(ledger->MarkIfUnmarked(HandleIndex(single.m_handle)));
    RecoveryStep(6);
  }
  if (slot) slot.Pid().Release(0);
  if (!refilled) return false;
  if (single.m_handle == kNoHandle) return TakeQueued(r.ReaderList(), e);
  e = single;
  return true;
}

uint32_t MMSharedPool::TakenClockMs() {
  if (const auto clock = g_taken_clock.load(std::memory_order_relaxed)) return clock();
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);  // no system call: read on every pop
  const auto ms =
      static_cast<uint32_t>(uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000);
  return ms != 0 ? ms : 1;
}

void MMSharedPool::SetTakenClock(TakenClock clock) {
  g_taken_clock.store(clock, std::memory_order_relaxed);
}

void MMSharedPool::SetRecoveryStepHook(RecoveryStepHook hook) {
  g_recovery_hook.store(hook, std::memory_order_relaxed);
}

ChainSlot MMSharedPool::ClaimChainSlot(uint16_t queue_id) {
  const uint32_t pid = kx_platform_ns::CurrentProcessId();
  for (uint32_t i = 0; i < bank::kChainSlotCount; ++i) {
    const ChainSlot slot = m_bank0.ChainSlotAt(i);
    uint32_t free = 0;
    if (slot.Pid().CompareExchange(free, pid)) {
      slot.Phase().SetRelaxed(0);
      slot.QueueId().SetRelaxed(queue_id);
      return slot;
    }
  }
  return ChainSlot();  // all in use: this refill goes unrecorded
}

bool MMSharedPool::RefillReaderList(QueueRecord r, ChainSlot slot, EntryRef& single) {
  // Detach the writer chain, the head recorded first: a kill before the exchange leaves the
  // head still reachable from the writer list, after it the recovery relinks the chain.
  const ListHead writers = r.WriterList();
  SharedU64 word = writers.Word();
  uint64_t old = word.Acquire();
  for (;;) {
    if (ListHead::HeadOf(old) == kNoHandle) return false;
    if (slot) {
      slot.Following().Release(kNoHandle);
      slot.Word().Release(ChainSlot::MakeWord(kNoHandle, ListHead::HeadOf(old)));
      slot.Phase().Release(chain_slot::kDetaching);
    }
    const uint64_t empty =
        ListHead::MakeWord((ListHead::CountTagOf(old) + kTagUnit) & ~kCountMask, kNoHandle);
    if (word.CompareExchange(old, empty)) break;
  }
  if (slot) slot.Phase().Release(chain_slot::kReversing);
  RecoveryStep(1);
  // The detached chain runs newest first: relink it oldest first. The count has 18 bits, so the
  // chain may be longer by a multiple of 0x40000 up to the entries of the mapped banks; the walk
  // is bounded by that so that a corrupt link cannot loop. Each bank is mapped on demand: a bank
  // whose creator died before it was ready holds no queued entry.
  uint32_t h = ListHead::HeadOf(old);
  const uint32_t count = ListHead::CountTagOf(old) & kCountMask;
  const auto bound = [this, count] {
    const uint64_t total = TotalEntries();
    return total > count ? count + (total - count) / kTagUnit * kTagUnit : uint64_t{count};
  };
  uint32_t first = kNoHandle, moved = 0;
  StackEntry tail;
  while (h != kNoHandle) {
    const StackEntry entry = GetEntryAddress(h);  // maps its bank first, which raises the bound
    if (!entry || moved >= bound()) break;
    const uint32_t following = entry.Next().Acquire();
    // Recorded so that a kill between any two of these stores can be resolved (RecoverChain).
    if (slot) slot.Following().Release(following);
    entry.Next().Release(first);
    if (slot) slot.Word().Release(ChainSlot::MakeWord(h, following));
    if (!tail) tail = entry;
    first = h;
    ++moved;
    h = following;
    if (moved == count / 2 + 1) RecoveryStep(2);
  }
  if (slot) {
    slot.Count().Release(moved);
    slot.Word().Release(ChainSlot::MakeWord(first, kNoHandle));
    slot.Phase().Release(chain_slot::kPushing);
  }
  RecoveryStep(3);
  // A reader that keeps up finds one entry at a time: it takes it without touching the reader
  // list, whose line the writers' pushes share. Its next link is already -1, as a held entry's.
  if (moved == 1) {
    single = EntryRef{tail, first};
    return true;
  }
  return lists::PushChain(r.ReaderList(), first, tail, moved);
}

bool MMSharedPool::ListHolds(ListHead head, uint32_t handle) {
  uint32_t h = lists::HeadHandle(head);
  for (uint64_t steps = 0; h != kNoHandle && steps <= TotalEntries(); ++steps) {
    if (h == handle) return true;
    const StackEntry e = GetEntryAddress(h);
    if (!e) return false;
    h = e.Next().Acquire();
  }
  return false;
}

uint32_t MMSharedPool::RecoverChain(ChainSlot slot, const LeftLedgers& left) {
  const QueueRecord r = GetQueueRecord(slot.QueueId().Acquire());
  if (!r) return 0;
  const uint16_t phase = slot.Phase().Acquire();
  const uint64_t word = slot.Word().Acquire();
  uint32_t first = static_cast<uint32_t>(word), rest = static_cast<uint32_t>(word >> 32);
  uint32_t count = 0;
  if (phase == chain_slot::kDetaching) {
    // Still in the writer list: the exchange never happened and nothing is in flight.
    if (rest == kNoHandle || ListHolds(r.WriterList(), rest)) return 0;
    first = kNoHandle;
  } else if (phase == chain_slot::kReversing && rest != kNoHandle) {
    // The entry `rest` may already point back at `first`: then it belongs to the reversed part
    // and the rest begins at the recorded successor.
    const StackEntry entry = GetEntryAddress(rest);
    if (!entry) return 0;
    const uint32_t following = slot.Following().Acquire();
    if (entry.Next().Acquire() == first && following != first) {
      first = rest;
      rest = following;
    }
  } else if (phase == chain_slot::kPushing) {
    if (first == kNoHandle || lists::HeadHandle(r.ReaderList()) == first) return 0;  // spliced
    count = slot.Count().Acquire();
    // A single entry is handed to the reader, never spliced: once marked it was taken, and the
    // ledger gives it back.
    if (count == 1 && left.Marked(first)) return 0;
  } else if (phase != chain_slot::kReversing) {
    return 0;
  }
  // Finish the reversal, then count the reversed part (it ends at the newest entry).
  const uint64_t bound = TotalEntries();
  for (uint64_t steps = 0; rest != kNoHandle && steps <= bound; ++steps) {
    const StackEntry entry = GetEntryAddress(rest);
    if (!entry) break;
    const uint32_t following = entry.Next().Acquire();
    entry.Next().Release(first);
    first = rest;
    rest = following;
  }
  if (first == kNoHandle) return 0;
  StackEntry tail;
  uint32_t h = first;
  uint32_t walked = 0;
  while (h != kNoHandle && walked <= bound && (count == 0 || walked < count)) {
    tail = GetEntryAddress(h);
    if (!tail) return 0;
    ++walked;
    h = tail.Next().Acquire();
  }
  if (!tail || !lists::PushChain(r.ReaderList(), first, tail, walked)) return 0;
  MMSharedPool::SignalQueue(r);
  return walked;
}

Recovered MMSharedPool::RecoverProcess(uint32_t pid) {
  Recovered done;
  if (!m_open || pid == 0) return done;
  LeftLedgers left(m_name, pid, m_max_banks);
  // A reader marks an entry before it takes it off its reader list (TakeQueued). A marked entry
  // that is still its list's first was not taken: its mark comes off, so that the queue's drain
  // gives it back and the ledger does not give it back again. No held entry lies on a list, and
  // the process's own reader lists stay as it left them until its chains are relinked below.
  static_cast<void>(AnyQueueRecord([&](QueueRecord r) {
    done.untaken += left.Unmark(lists::HeadHandle(r.ReaderList())) ? 1 : 0;
    return false;
  }));
  for (uint32_t i = 0; i < bank::kChainSlotCount; ++i) {
    const ChainSlot slot = m_bank0.ChainSlotAt(i);
    if (slot.Pid().Acquire() != pid) continue;
    if (const uint32_t entries = RecoverChain(slot, left)) {
      ++done.chains;
      done.entries += entries;
    }
    slot.Phase().Release(0);
    slot.Pid().Release(0);
  }
  for (uint32_t i = 0; i < bank::kWaiterSlotCount; ++i)
    done.waiters += TakeBackWaiterSlot(m_bank0.WaiterSlotAt(i), pid);
  return done;
}

int32_t MMSharedPool::TakeBackWaiterSlot(WaiterSlot slot, uint32_t pid) {
  // Claimed from the process first: a caller that found the process gone and the daemon that
  // recovers it may both try, and only one takes the count. The slot's count is the process's
  // whole share of the waiters: clearing it takes that off.
  uint32_t owner = pid;
  if (pid == 0 || !slot.Pid().CompareExchange(owner, WaiterSlot::kTakingBack)) return 0;
  const int32_t counted = slot.Count().Exchange(0);
  slot.Pid().Release(0);
  return counted > 0 ? counted : 0;
}

int32_t MMSharedPool::LiveBufferWaiters() {
  if (m_bank0.FreeBufferWaiterTotal() == 0) return 0;  // the common case: no look at processes
  const uint32_t self = kx_platform_ns::CurrentProcessId();
  int32_t live = 0;
  for (uint32_t i = 0; i < bank::kWaiterSlotCount; ++i) {
    const WaiterSlot slot = m_bank0.WaiterSlotAt(i);
    const int32_t counted = slot.Count().Fenced();
    if (counted == 0) continue;
    const uint32_t pid = slot.Pid().Acquire();
    if (pid == WaiterSlot::kTakingBack) continue;
    if (pid != self && kx_platform_ns::IsProcessGone(static_cast<pid_t>(pid))) {
      static_cast<void>(TakeBackWaiterSlot(slot, pid));
      continue;
    }
    live += counted;
  }
  return live;
}

uint32_t MMSharedPool::BuffersOf(BufferSlot first) {
  if (!first || first.Sliced()) return 1;
  // The chain is walked as RecycleBuffer walks it, bounded by the pool's buffers.
  uint32_t count = 1;
  for (uint32_t chain = first.Chain().Relaxed(); chain != kNoHandle && count < TotalBuffers();
       ++count) {
    const StackEntry e = GetEntryAddress(chain);
    const BufferSlot b = e ? GetBufferAddress(e.Buffer().Relaxed()) : BufferSlot();
    if (!b) break;
    chain = b.Chain().Relaxed();
  }
  return count;
}

bool MMSharedPool::RunsLow() const {
  if (!m_bank0) return false;
  const uint64_t entries = lists::Count(m_bank0.FreeEntryList());
  const uint64_t buffers = lists::Count(m_bank0.FreeBufferList());
  return entries * 8 < TotalEntries() || buffers * 8 < TotalBuffers();
}

bool MMSharedPool::InPool(const void* address) const {
  const auto* p = static_cast<const uint8_t*>(address);
  for (uint32_t n = 0; n < m_max_banks; ++n) {
    const uint8_t* base = m_banks[n].header.load(std::memory_order_acquire);
    if (base && p >= base && p < base + m_banks[n].layout.total) return true;
  }
  return false;
}

Reclaimed MMSharedPool::ReclaimProcess(uint32_t pid) {
  Reclaimed out;
  if (!m_open) return out;
  const LeftLedgers left(m_name, pid, m_max_banks);
  for (uint32_t n = 0; n < m_max_banks; ++n) {
    const OwnershipLedger* ledger = left.Of(n);
    const Bank* bk = ledger ? BankFor(n) : nullptr;
    if (!bk) continue;
    const uint32_t entries = std::min(ledger->EntryCount(), bk->layout.entry_count);
    for (uint32_t i = 0; i < entries; ++i) {
      if (!ledger->EntryMarked(i)) continue;
      const EntryRef held{GetEntryAddress(MakeHandle(n, i)), MakeHandle(n, i)};
      const BufferSlot buffer = GetBufferAddress(held.m_entry.Buffer().Relaxed());
      if (!buffer) {
        ReturnQueueEntry(held);
      } else if (buffer.RefCount().Acquire() == 0) {
        RecycleBuffer(buffer, held);  // taken off the free list, not counted yet
      } else {
        // Released by the rule of a request: a record's last use gives up what it refers to.
        sIPCMessagePtr reference;
        reference.Assign(MMSharedPoolPtr(this), held, buffer);
        ReleaseRequest(reference);
      }
      ++out.entries;
    }
    ledger->ForEachUse([&](uint32_t buffer, uint32_t offset, uint32_t count) {
      if (buffer >= bk->layout.buffer_count) return;
      for (uint32_t k = 0; k < count; ++k)
        SharedObjectRef::Release(
            *this, SharedHandle{0, static_cast<uint16_t>(offset), MakeHandle(n, buffer)});
      out.uses += count;
    });
  }
  OwnershipLedger::Remove(m_name, pid);
  return out;
}

WaiterSlot MMSharedPool::WaiterSlotOfThisProcess() {
  // A process keeps its slot until it has ended and the daemon, or a process that finds no slot
  // free, takes it back.
  const uint32_t pid = kx_platform_ns::CurrentProcessId();
  for (uint32_t i = 0; i < bank::kWaiterSlotCount; ++i) {
    const WaiterSlot slot = m_bank0.WaiterSlotAt(i);
    if (slot.Pid().Acquire() == pid) return slot;
  }
  for (const bool takeBack : {false, true}) {
    for (uint32_t i = 0; i < bank::kWaiterSlotCount; ++i) {
      const WaiterSlot slot = m_bank0.WaiterSlotAt(i);
      uint32_t owner = slot.Pid().Acquire();
      // Second pass: the slot of a process that has ended and that nobody took back yet.
      if (takeBack && owner != 0 && owner != pid && owner != WaiterSlot::kTakingBack &&
          kx_platform_ns::IsProcessGone(static_cast<pid_t>(owner)))
        static_cast<void>(TakeBackWaiterSlot(slot, owner));
      owner = 0;
      if (slot.Pid().CompareExchange(owner, pid)) return slot;
      if (owner == pid) return slot;  // another thread of this process took it meanwhile
    }
  }
  return WaiterSlot();  // all in use by running processes: this wait goes uncounted
}

SMQResult MMSharedPool::WaitOnQueue(QueueRecord r, int timeout_ms) {
  // Entries of a busy queue follow within microseconds: poll before counting as a waiter, so
  // that writers need not wake this reader. An idle reader's poll shrinks to a microsecond. The
  // poll counts against the time-out: on a busy machine its yields can last milliseconds.
  const int64_t start = timeout_ms > 0 ? MonotonicNs() : 0;
  if (timeout_ms != 0 &&
      m_pop_spin.Spin([r] { return lists::HeadHandle(r.WriterList()) != kNoHandle; }))
    return SMQ_OK;
  SharedI32 waiting = r.ReaderWaiting();
  const int32_t others = waiting.Add(1);
  SMQResult result = SMQ_OK;
  if (others != 0 || lists::HeadHandle(r.WriterList()) == kNoHandle)
    result = EventWait(r.Event(), TimeoutLeft(timeout_ms, start));
  // Marked before it stops counting as a waiter: a reader woken by a burst counts as taking
  // until it pops (see the pool-share bound of subject pushes).
  r.TakenAt().Release(TakenClockMs());
  waiting.Sub(1);
  return result;
}

bool MMSharedPool::OpenQueueObject(uint16_t queue_id) {
  const Bank* bk = BankFor(queue_id >> 8);
  if (!bk || (queue_id & 0xFFu) >= bk->layout.queues) return false;
  std::atomic<bool>& open = bk->events_open[queue_id & 0xFFu];
  if (open.load(std::memory_order_acquire)) return true;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "_Q%X", static_cast<unsigned>(queue_id));
  int err = 0;
  if (m_memory->OpenEvent(m_name + suffix, err)) {
    open.store(true, std::memory_order_release);
    return true;
  }
  m_failed.store(true, std::memory_order_relaxed);
  return false;
}

bool MMSharedPool::PopQueueWait(QueueRecord r, sIPCMessagePtr& out, int timeout_ms) {
  if (PopQueue(r, out)) return true;
  if (!OpenQueueObject(r.Id().Acquire())) return false;
  for (;;) {
    if (WaitOnQueue(r, timeout_ms) == SMQ_TIMED_OUT) return false;
    if (PopQueue(r, out)) return true;
  }
}

bool MMSharedPool::SignalQueue(QueueRecord r) {
  if (!r) return false;
  const int32_t waiting = r.ReaderWaiting().Fenced();
  if (waiting == 0) return false;
  EventSet(r.Event(), waiting);
  return true;
}

}  // namespace kx_smq_ns
