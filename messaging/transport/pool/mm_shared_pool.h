// The process's view of the shared-memory pool: banks mapped on demand, the pool-wide lock-free
// lists of stack entries, buffers and queue slots, buffer references and the queues.
// Operations report SMQ result codes or flags and never throw.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/kx_critical_section.h"
#include "messaging/transport/pool/memory_interface.h"
#include "messaging/transport/pool/pool_format.h"
#include "messaging/transport/pool/smq_result.h"

namespace kx_smq_ns {

class MMSharedPool;

// Intrusive shared pointer to a pool; the last one destroys the pool.
class MMSharedPoolPtr {
 public:
  MMSharedPoolPtr() = default;
  explicit MMSharedPoolPtr(MMSharedPool* pool);
  MMSharedPoolPtr(const MMSharedPoolPtr& other) : MMSharedPoolPtr(other.m_pool) {}
  MMSharedPoolPtr(MMSharedPoolPtr&& other) noexcept : m_pool(other.m_pool) {
    other.m_pool = nullptr;
  }
  MMSharedPoolPtr& operator=(const MMSharedPoolPtr& other);
  MMSharedPoolPtr& operator=(MMSharedPoolPtr&& other) noexcept;
  ~MMSharedPoolPtr() { Reset(); }

  void Reset();
  MMSharedPool* get() const { return m_pool; }
  MMSharedPool* operator->() const { return m_pool; }
  MMSharedPool& operator*() const { return *m_pool; }
  explicit operator bool() const { return m_pool != nullptr; }
  bool operator==(const MMSharedPoolPtr& other) const { return m_pool == other.m_pool; }

 private:
  MMSharedPool* m_pool = nullptr;
};

// A stack entry held by this process.
struct EntryRef {
  uint8_t* m_address = nullptr;
  uint32_t m_handle = kNoHandle;
};

// A counted reference to one pool buffer (or one slot of a sliced buffer) through a held stack
// entry: the common core of message and request pointers.
class sIPCMessagePtr {
 public:
  sIPCMessagePtr() = default;
  sIPCMessagePtr(const sIPCMessagePtr&) = delete;
  sIPCMessagePtr& operator=(const sIPCMessagePtr&) = delete;
  sIPCMessagePtr(sIPCMessagePtr&& other) noexcept { *this = std::move(other); }
  sIPCMessagePtr& operator=(sIPCMessagePtr&& other) noexcept;
  ~sIPCMessagePtr() { Release(); }

  bool IsValid() const;
  // Drops this reference: the buffer is recycled with its last reference.
  void Release();
  // A further reference to the same buffer (or slot) on a new stack entry; false when none is free.
  bool Duplicate(sIPCMessagePtr& out) const;
  // Gives up the reference without releasing it (the entry now belongs to a queue).
  void Detach();

  uint8_t* Buffer() const { return m_buffer; }
  uint8_t* Data() const { return m_buffer ? m_buffer + buffer::kHeaderSize : nullptr; }
  uint8_t* Entry() const { return m_entry; }
  uint32_t Handle() const { return m_handle; }
  const MMSharedPoolPtr& Pool() const { return m_pool; }
  // Drops what this reference held and takes over a held entry and its buffer.
  void Assign(const MMSharedPoolPtr& pool, EntryRef entry, uint8_t* buffer);

 private:
  friend class MMSharedPool;
  MMSharedPoolPtr m_pool;
  uint8_t* m_entry = nullptr;
  uint32_t m_handle = kNoHandle;
  uint8_t* m_buffer = nullptr;
};

// Key to find or allocate a queue: a queue handle (kAnyHandle for any) and a name (empty: any).
struct QueueKey {
  uint32_t m_handle = queue::kAnyHandle;
  std::string m_name;
  uint32_t m_pid = 0;    // find: 0 for any
  std::string m_module;  // find: empty for any
};

// A shared slot reference as copied out of pool memory: 8 bytes, access count, slot offset and
// buffer handle.
struct SharedHandle {
  int16_t m_access = 0;
  uint16_t m_offset = 0;
  uint32_t m_buffer = kNoHandle;
  bool Empty() const { return m_buffer == kNoHandle; }
};

class SharedCounter {
 public:
  // Takes the reference at `shared` (8-byte aligned, in pool memory) into `claimed` and empties
  // it, waiting while a reader holds its access count. False when `claimed` is not empty or
  // there is nothing to take.
  static bool TryClaim(uint8_t* shared, SharedHandle& claimed);
  static void Store(uint8_t* shared, const SharedHandle& value);
  static SharedHandle Load(uint8_t* shared);
};

// Lock-free list operations on list heads in shared memory.
namespace lists {
// Links one held entry in front: 7 for an empty handle, 1 when the count reached the threshold.
int Push(uint8_t* head, uint32_t handle, uint8_t* entry);
// Splices a private chain (first handle, last entry's address, count) in front in one step.
bool PushChain(uint8_t* head, uint32_t first, uint8_t* last, uint32_t count);
// Detaches the whole list; false when it was empty. `old` is the previous list word.
bool TakeAll(uint8_t* head, uint64_t& old);
uint32_t Count(uint8_t* head);
uint32_t HeadHandle(uint8_t* head);
}  // namespace lists

// Parameters of a bank to build: queue count q, extra stack entries e, buffer count m, data size
// r, exact-size flag x, and the pool's maximum bank count.
struct BankParams {
  uint32_t queues = 0, extra_entries = 0, buffers = 0, data_size = 0;
  bool exact = false;
  uint32_t max_banks = 1;
};

// Where a bank's regions lie, as checked once when the bank was built or attached.
struct BankLayout {
  uint32_t total = 0, entry_offset = 0, entry_count = 0, buffer_offset = 0, buffer_count = 0;
  uint32_t stride = 0, data_size = 0, slot_offset = 0, record_offset = 0, queues = 0;
};

// Builds bank n in slot n of `mi` when it is absent (`create`), or attaches to it. `bank0` is the
// header of bank 0 for n >= 1. `created` tells which happened; `layout` (when given) receives the
// checked layout. Returns an SMQ code.
int CreateOrAttachBank(detail::MemoryInterface& mi, const std::string& pool_name, uint32_t n,
                       const BankParams& params, uint8_t* bank0, bool create, bool& created,
                       int& sys_error, BankLayout* layout = nullptr);

class MMSharedPool {
 public:
  explicit MMSharedPool(std::unique_ptr<detail::MemoryInterface> memory);
  ~MMSharedPool();
  MMSharedPool(const MMSharedPool&) = delete;
  MMSharedPool& operator=(const MMSharedPool&) = delete;

  // The opening entry point: a new pool object on POSIX shared memory, or an empty pointer with
  // the SMQ result and the system error.
  static MMSharedPoolPtr OpenPool(const std::string& name, bool allow_expand, int& result,
                                  int& sys_error);
  // Opens the pool on this object (client side: never creates bank 0).
  int Open(const std::string& name, uint32_t version, bool allow_expand, int& sys_error);

  int MapBank(uint32_t n, int& sys_error);
  bool MapBanks(uint32_t count);
  int CreateBank(uint32_t& new_index, uint32_t queues, uint32_t extra_entries, uint32_t buffers,
                 int& sys_error);

  // Handle to address, mapping the bank first when needed; nullptr when out of range or unmappable.
  uint8_t* GetBufferAddress(uint32_t handle);
  uint8_t* GetEntryAddress(uint32_t handle);
  uint8_t* GetQueueSlotAddress(uint32_t handle);
  uint8_t* GetQueueRecord(uint16_t queue_id);

  // Pops the first entry (or queue slot) of a list, mapping its bank when needed.
  bool ListPop(uint8_t* head, EntryRef& out, bool queue_slots = false);

  bool AllocateStackEntry(EntryRef& out);
  // A free buffer with its entry and a reference count of 1; timeout_ms 0 does not wait.
  bool AllocateBuffer(sIPCMessagePtr& out, int timeout_ms);
  void RecycleBuffer(uint8_t* buffer, EntryRef entry);
  void FreeBufferByHandle(uint8_t* buffer, uint32_t handle);
  void ReturnQueueEntry(EntryRef entry);
  void ReleaseBufferRef(uint32_t handle);
  // Drops a claimed slot reference: the buffer (or its slot) loses one use.
  void ReleaseClaimed(SharedHandle& claimed);

  bool AllocateQueue(const QueueKey& key, uint8_t*& record);
  void ReleaseQueue(uint8_t* record);
  bool FindQueue(const QueueKey& key, uint8_t*& record, int state_filter = 0);
  bool PopQueue(uint8_t* record, sIPCMessagePtr& out);
  int WaitOnQueue(uint8_t* record, int timeout_ms);
  bool PopQueueWait(uint8_t* record, sIPCMessagePtr& out, int timeout_ms);
  // Opens the named event of a queue (a futex word in its record; the name is checked once).
  bool OpenQueueObject(uint16_t queue_id);
  // Sets a queue's event when its reader waits (QueueHandle::Signal).
  static bool SignalQueue(uint8_t* record);

  uint8_t* Bank0() const { return m_bank0; }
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

 private:
  friend class MMSharedPoolPtr;
  friend class sIPCMessagePtr;

  struct Bank {
    std::atomic<uint8_t*> header{nullptr};  // published last, after the fields below
    std::string name;
    uint8_t* entries = nullptr;
    uint32_t entry_count = 0;
    uint8_t* buffers = nullptr;
    uint32_t buffer_count = 0;
    uint8_t* slots = nullptr;
    uint8_t* queues = nullptr;
    uint32_t queue_count = 0;
    std::unique_ptr<std::atomic<bool>[]> events_open;  // per queue: its event name was checked
  };

  const Bank* BankFor(uint32_t n);
  void Register(uint32_t n, uint8_t* header, const BankLayout& layout);
  int RefuseBank(uint32_t n);
  // Takes a free buffer without waiting: 0 taken, 1 none left, 2 stuck on an entry or buffer
  // that this process cannot resolve (waiting would not help).
  int TakeBuffer(sIPCMessagePtr& out);
  bool PopQueueEntry(uint8_t* record, EntryRef& out);
  uint32_t U32Entries() const;
  void PushFree(uint32_t list_offset, uint32_t waiters_offset, uint32_t sem_offset, EntryRef entry);
  bool Grow(uint32_t queues, uint32_t extra_entries, uint32_t buffers);
  void CloseAll();

  std::atomic<int> m_refs{0};
  std::unique_ptr<detail::MemoryInterface> m_memory;
  std::string m_name;
  uint8_t* m_bank0 = nullptr;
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
};

// Writer end of a queue found by key.
class QueueWriter {
 public:
  bool Open(const MMSharedPoolPtr& pool, const QueueKey& key);
  // 0 on success (the reference then belongs to the queue), else 3, 4, 5, 6 or 7.
  int Push(sIPCMessagePtr& message);
  // The push of queue timers: no handle check, capacity only when asked, signals also below the
  // threshold when asked.
  int PushTimed(sIPCMessagePtr& message, bool check_capacity, bool signal_below_threshold);
  uint8_t* Record() const { return m_record; }
  uint32_t QueueHandle() const { return m_handle; }

 private:
  MMSharedPoolPtr m_pool;
  uint8_t* m_record = nullptr;
  uint32_t m_handle = queue::kAnyHandle;
};

// Reader end of a queue owned by this process.
class QueueReader {
 public:
  ~QueueReader();
  bool CreateQueue(const MMSharedPoolPtr& pool, const QueueKey& key);
  void ReleaseQueue();
  void Drain();
  void Close();
  bool Pop(sIPCMessagePtr& out) { return m_record && m_pool->PopQueue(m_record, out); }
  bool PopWait(sIPCMessagePtr& out, int timeout_ms) {
    return m_record && m_pool->PopQueueWait(m_record, out, timeout_ms);
  }
  // Sets the capacity (capped at what list counts can hold) and opens the queue for writers.
  void OpenForWriters(uint32_t capacity);
  uint8_t* Record() const { return m_record; }
  uint32_t QueueHandle() const;

 private:
  void HandBack(bool check_waiters);
  MMSharedPoolPtr m_pool;
  uint8_t* m_record = nullptr;
};

}  // namespace kx_smq_ns
