// The process's view of the shared-memory pool: banks mapped on demand, the pool-wide lock-free
// lists of stack entries, buffers and queue slots, buffer references and the queues' records.
// Operations report SMQ result codes or flags and never throw.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/service/leak_tracer.h"
#include "core/sys/kx_critical_section.h"
#include "messaging/transport/pool/adaptive_spin.h"
#include "messaging/transport/pool/memory_interface.h"
#include "messaging/transport/pool/mm_shared_pool_ptr.h"
#include "messaging/transport/pool/ownership_ledger.h"
#include "messaging/transport/pool/pool_bank.h"
#include "messaging/transport/pool/pool_lists.h"
#include "messaging/transport/pool/pool_views.h"
#include "messaging/transport/pool/sipc_message_ptr.h"
#include "messaging/transport/pool/smq_result.h"

namespace kx_smq_ns {

struct QueueKey;

// A pool opened by OpenPool: empty with the result and system error when it failed.
struct OpenedPool {
  MMSharedPoolPtr pool;
  SMQStatus status;
};

// What RecoverProcess gave back.
struct Recovered {
  uint32_t chains = 0;   // detached reader chains relinked onto their queues
  uint32_t entries = 0;  // entries in those chains
  int32_t waiters = 0;   // free-buffer waiter counts taken back
  uint32_t untaken = 0;  // entries marked to be taken that their reader lists still held
};

// What ReclaimProcess gave back of a gone process's own references.
struct Reclaimed {
  uint32_t entries = 0;  // held stack entries with the references they carried
  uint32_t uses = 0;     // record uses
};

// The queues this process holds (all of them, and its sessions' alone) and the most it may hold
// with a session's queue (Allocate refuses one at the limit).
struct QueueShare {
  uint32_t held = 0, sessions = 0, limit = 0, slots = 0;
};

// A bank added by CreateBank, with its index.
struct NewBank {
  SMQStatus status;
  uint32_t index = 0;
};

class MMSharedPool {
 public:
  explicit MMSharedPool(std::unique_ptr<detail::MemoryInterface> memory);
  ~MMSharedPool();
  MMSharedPool(const MMSharedPool&) = delete;
  MMSharedPool& operator=(const MMSharedPool&) = delete;

  // The opening entry point: a new pool object on POSIX shared memory.
  [[nodiscard]] static OpenedPool OpenPool(const std::string& name, bool allow_expand);
  // Opens the pool on this object (client side: never creates bank 0).
  [[nodiscard]] SMQStatus Open(const std::string& name, uint32_t version, bool allow_expand);

  [[nodiscard]] SMQStatus MapBank(uint32_t n);
  [[nodiscard]] bool MapBanks(uint32_t count);
  [[nodiscard]] NewBank CreateBank(uint32_t queues, uint32_t extra_entries, uint32_t buffers);

  // Handle to object, mapping the bank first when needed; empty when out of range or unmappable.
  // Every message passes through these look-ups: the mapped case is inline.
  [[nodiscard]] BufferSlot GetBufferAddress(uint32_t handle) {
    const Bank* bk = handle == kNoHandle ? nullptr : BankFor(HandleBank(handle));
    if (!bk || HandleIndex(handle) >= bk->layout.buffer_count) return BufferSlot();
    return bk->view.BufferAt(bk->layout.buffer_offset, m_stride, HandleIndex(handle));
  }
  [[nodiscard]] StackEntry GetEntryAddress(uint32_t handle) {
    const Bank* bk = handle == kNoHandle ? nullptr : BankFor(HandleBank(handle));
    if (!bk || HandleIndex(handle) >= bk->layout.entry_count) return StackEntry();
    return bk->view.EntryAt(bk->layout.entry_offset, HandleIndex(handle));
  }
  [[nodiscard]] QueueSlot GetQueueSlotAddress(uint32_t handle);
  [[nodiscard]] QueueRecord GetQueueRecord(uint16_t queue_id);

  // Pops the first stack entry of a list, mapping its bank when needed.
  [[nodiscard]] bool ListPop(ListHead head, EntryRef& out);

  [[nodiscard]] bool AllocateStackEntry(EntryRef& out);
  // A free buffer with its entry and a reference count of 1; timeout_ms 0 does not wait.
  [[nodiscard]] bool AllocateBuffer(sIPCMessagePtr& out, int timeout_ms);
  void RecycleBuffer(BufferSlot buffer, EntryRef entry);
  // Returns a sliced buffer whose last slot went, on the held entry that referred to it.
  void RecycleSlicedBuffer(BufferSlot buffer, EntryRef entry);
  void FreeBufferByHandle(BufferSlot buffer, uint32_t handle);
  void ReturnQueueEntry(EntryRef entry);
  void ReleaseBufferRef(uint32_t handle);
  // Drops a claimed slot reference: the buffer (or its slot) loses one use.
  void ReleaseClaimed(SharedHandle& claimed);

  // A key marked as a session's (QueueKey::m_session) gets a queue only within the process's
  // share (QueueShareOfThisProcess); the pool grows for it where it may.
  [[nodiscard]] bool AllocateQueue(const QueueKey& key, QueueRecord& record);
  // The pool's queue slots are bounded per process so that no process's sessions take what the
  // host's other processes need to start. A server holds kQueuesOfAServer queues at most: five of
  // its library from the start (the two record queues of its execution requests, the low-priority
  // worker's, the two PGM offload senders'), its session's queue from the start and its login
  // session's from the first login (kSessionsOfAServer), and an answer queue for each of the two
  // while they subscribe. Invariant: a session queue beyond a process's first kSessionsOfAServer
  // is granted only while the process holds fewer queues than are free above the kept room, so
  // each process stops at half of what is free above it and all of them together never take the
  // room, however many they are. The room keeps the starts of kStartsKept processes (their library
  // queues and first sessions): a process's first sessions may take it down to its last
  // kQueuesOfAServer, which are left to queues that are no session's (a running process's answer
  // queue while it subscribes). Past those starts (processes beside the ones holding their shares,
  // each holding few, a server among them) a further process's first session is refused.
  static constexpr uint32_t kQueuesOfAServer = 9;
  static constexpr uint32_t kSessionsOfAServer = 2;
  static constexpr uint32_t kStartsKept = 6;
  [[nodiscard]] QueueShare QueueShareOfThisProcess();
  void ReleaseQueue(QueueRecord record);
  [[nodiscard]] bool FindQueue(const QueueKey& key, QueueRecord& record, int state_filter = 0);
  [[nodiscard]] bool PopQueue(QueueRecord record, sIPCMessagePtr& out);
  // SMQ_OK when entries wait or arrive during a short poll, else SMQ_SIGNALLED or SMQ_TIMED_OUT
  // (< 0: no limit).
  [[nodiscard]] SMQResult WaitOnQueue(QueueRecord record, int timeout_ms);
  [[nodiscard]] bool PopQueueWait(QueueRecord record, sIPCMessagePtr& out, int timeout_ms);
  // Opens the named event of a queue (a futex word in its record; the name is checked once).
  [[nodiscard]] bool OpenQueueObject(uint16_t queue_id);
  // Sets a queue's event when its reader waits (QueueHandle::Signal); true when one waited.
  static bool SignalQueue(QueueRecord record);

  // Gives back what a process that has ended held in flight: a writer chain its reader had
  // detached and not yet relinked goes back onto the queue's reader list, and the free-buffer
  // waiters it was counted as are taken off. Only for a process that no longer runs.
  Recovered RecoverProcess(uint32_t pid);
  // Gives back every reference the ownership ledgers of a gone process record, and removes the
  // ledgers. Only for a process that no longer runs.
  Reclaimed ReclaimProcess(uint32_t pid);
  // This process's ownership ledger of the bank a handle lies in; null in the pool's creator
  // (the daemon, whose pool goes with it) and when none could be made. The handle's bank is
  // mapped: the caller resolved the handle.
  OwnershipLedger* LedgerOf(uint32_t handle) const {
    const uint32_t n = HandleBank(handle);
    return handle != kNoHandle && n < m_max_banks ? m_banks[n].ledger.get() : nullptr;
  }
  // True when `address` lies in a bank this process mapped (a slot there is the pool's).
  bool InPool(const void* address) const;
  // The buffers a message (or record) starting at `first` takes: its chain of blocks; 1 for a
  // sliced buffer's record or an empty slot.
  [[nodiscard]] uint32_t BuffersOf(BufferSlot first);
  // The buffers it takes beyond its first: 0 without a chain, read inline, as every push and pop
  // asks it.
  [[nodiscard]] uint32_t ExtraBuffersOf(BufferSlot first) {
    return first && first.Chain().Relaxed() != kNoHandle ? BuffersOf(first) - 1 : 0;
  }
  // True when less than an eighth of the stack entries or of the buffers is free: the time for
  // holders of idle records to give them back.
  bool RunsLow() const;
  // Test seam: called by a queue reader at the steps of relinking a detached chain (1 detached,
  // 2 half reversed, 3 before the splice), by a buffer waiter (4) before it sleeps, by a queue
  // reader taking an entry: 5 marked and not yet taken off the reader list, 6 a single entry
  // handed over by the relink, marked while its chain slot still records it, 7 taken and not yet
  // held by the caller's pointer; and by a process allocating a queue (8) once it took its
  // record, before it wrote the rest of it.
  using RecoveryStepHook = void (*)(int step);
  static void SetRecoveryStepHook(RecoveryStepHook hook);
  // The clock of the readers' taken marks (QueueRecord::TakenAt): milliseconds of the coarse
  // monotonic clock, which every process of the host reads alike, modulo 2^32 and never 0 (the
  // mark of a reader that has not taken yet). Test seam: SetTakenClock (null: the real clock).
  static uint32_t TakenClockMs();
  using TakenClock = uint32_t (*)();
  static void SetTakenClock(TakenClock clock);

  BankHeader Bank0() const { return m_bank0; }
  const std::string& Name() const { return m_name; }
  uint32_t MemoryVersion() const { return m_version; }
  uint32_t Stride() const { return m_stride; }
  uint32_t DataSize() const { return m_data_size; }
  uint32_t MaxBanks() const { return m_max_banks; }
  uint32_t MappedBanks() const { return m_mapped.load(std::memory_order_acquire); }
  uint64_t TotalBuffers() const { return m_total_buffers.load(std::memory_order_relaxed); }
  uint64_t TotalQueues() const { return m_total_queues.load(std::memory_order_relaxed); }
  uint64_t TotalEntries() const { return m_total_entries.load(std::memory_order_relaxed); }
  uint64_t TotalBytes() const { return m_total_bytes.load(std::memory_order_relaxed); }
  bool Failed() const { return m_failed.load(std::memory_order_relaxed); }
  bool ExpansionAllowed() const { return m_allow_expand; }
  bool IsBankMapped(uint32_t n) const {
    return n < m_max_banks && m_banks[n].header.load(std::memory_order_acquire) != nullptr;
  }
  // The number of pool pointers that hold this pool (for the shutdown leak check).
  int RefCount() const { return m_refs.load(std::memory_order_acquire); }
  // The tracer of this pool's pointers while leak tracing is on; made on first use when asked.
  kx_coreutils_ns::LeakTracer* Tracer(bool create);

 private:
  friend class MMSharedPoolPtr;

  struct Bank {
    std::atomic<uint8_t*> header{nullptr};  // published last, after the fields below
    std::string name;
    BankHeader view;
    BankLayout layout;
    std::unique_ptr<std::atomic<bool>[]> events_open;  // per queue: its event name was checked
    std::shared_ptr<OwnershipLedger> ledger;
  };

  void AddRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
  // True when the last reference went.
  bool DropRef() { return m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1; }

  // The bank of index n, mapped first when needed; null when it cannot be.
  const Bank* BankFor(uint32_t n) {
    if (n < m_max_banks && m_banks[n].header.load(std::memory_order_acquire)) return &m_banks[n];
    return MapBankFor(n);
  }
  const Bank* MapBankFor(uint32_t n);
  void Register(uint32_t n, BankHeader header, const BankLayout& layout);
  SMQStatus RefuseBank(uint32_t n);
  // Takes a free buffer without waiting.
  enum class Take { kTaken, kEmpty, kStuck };
  Take TakeBuffer(sIPCMessagePtr& out);
  // The wait of a process that found no waiter slot free (`start`: when the wait began).
  bool WaitUncounted(sIPCMessagePtr& out, int timeout_ms, int64_t start);
  // Takes a queue's next entry, marked in this process's ledger (when it has one).
  bool PopQueueEntry(QueueRecord record, EntryRef& out);
  // Pops the first entry of a reader list, marked in this process's ledger before it is taken.
  bool TakeQueued(ListHead head, EntryRef& out);
  // Moves the writer list onto the empty reader list oldest first, recorded in `slot` (when
  // one could be claimed) so that a kill at any step loses nothing. A single entry is handed to
  // the caller in `single` instead: it would only be pushed onto the reader list and popped again.
  bool RefillReaderList(QueueRecord record, ChainSlot slot, EntryRef& single);
  ChainSlot ClaimChainSlot(uint16_t queue_id);
  WaiterSlot WaiterSlotOfThisProcess();
  // The free-buffer waiters of processes that still run. The count of a slot whose process has
  // ended is taken back on the way, so that what a killed waiter left never holds back a caller
  // while buffers are free.
  int32_t LiveBufferWaiters();
  // Takes back the count of the slot of process `pid` (a process that has ended): the slot is
  // claimed from `pid` first, so that of two callers only one takes it. What was counted.
  static int32_t TakeBackWaiterSlot(WaiterSlot slot, uint32_t pid);
  bool ListHolds(ListHead head, uint32_t handle);
  // Relinks the chain a slot records, passing by a single entry that the process's ledgers
  // (`left`) mark as taken; the number of entries given back.
  uint32_t RecoverChain(ChainSlot slot, const LeftLedgers& left);
  // Pops the first queue slot of the free queue list.
  bool PopQueueSlot(QueueSlot& slot, uint32_t& handle);
  void PushFreeBuffer(EntryRef entry);
  void PushFreeEntry(EntryRef entry);
  bool Grow(uint32_t queues, uint32_t extra_entries, uint32_t buffers);
  void CloseAll();
  // Both with m_session_lock held.
  bool SessionQueueFits();
  QueueShare ShareOfThisProcess();
  uint32_t QueuesOfThisProcess();
  // This process's session queues still allocated to it (m_sessionQueues, the stale ones dropped).
  uint32_t SessionQueuesOfThisProcess();
  // Calls `visit` on the queue records of the banks in use, in order, until it returns true;
  // true when one did.
  template <class Visit>
  bool AnyQueueRecord(Visit visit) {
    const uint32_t last = m_bank0.LastUsedBank().Acquire();
    for (uint32_t n = 0; n <= last && n < m_max_banks; ++n) {
      const Bank* bk = BankFor(n);
      if (!bk) continue;
      for (uint32_t i = 0; i < bk->layout.queues; ++i)
        if (visit(bk->view.RecordAt(bk->layout.record_offset, i))) return true;
    }
    return false;
  }

  std::atomic<int> m_refs{0};
  std::atomic<kx_coreutils_ns::LeakTracer*> m_tracer{nullptr};
  std::unique_ptr<detail::MemoryInterface> m_memory;
  std::string m_name;
  BankHeader m_bank0;
  uint32_t m_version = 0;
  uint32_t m_stride = 0, m_data_size = 0;
  bool m_exact = false;
  bool m_allow_expand = false;
  bool m_open = false;
  std::atomic<uint64_t> m_total_buffers{0}, m_total_queues{0}, m_total_entries{0}, m_total_bytes{0};
  std::unique_ptr<Bank[]> m_banks;
  uint32_t m_max_banks = 0;
  std::atomic<uint32_t> m_mapped{0};
  kx_coreutils_ns::KXCriticalSection m_bank_lock{3000};  // serialises mapping and adding banks
  std::atomic<bool> m_failed{false};
  // The handles of the session queues this process allocated; serialises their grants, so that
  // the threads of one process take a session queue one at a time past the share check.
  std::mutex m_session_lock;
  std::vector<uint32_t> m_session_queues;
  AdaptiveSpin m_pop_spin;          // a reader's poll before it counts as its queue's waiter
  AdaptiveSpin m_buffer_spin;       // a writer's poll before it waits for a free buffer
  AdaptiveSpin m_buffer_wait_spin;  // a counted buffer waiter's poll before it sleeps
};

}  // namespace kx_smq_ns
