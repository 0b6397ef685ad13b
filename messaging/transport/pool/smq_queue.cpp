// Queues: allocation by state compare-exchange, multi-writer push, single-reader pop and waits.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "messaging/transport/pool/mm_shared_pool.h"
#include "messaging/transport/pool/pool_events.h"
#include "messaging/transport/pool/shared_atomic.h"

namespace kx_smq_ns {
namespace {

// Module name of this process, at most 19 characters.
std::string ModuleName() {
  char buf[64] = {};
  const std::string comm = [] {
    FILE* f = std::fopen("/proc/self/comm", "r");
    std::string s;
    if (f) {
      char line[64] = {};
      if (std::fgets(line, sizeof line, f)) s = line;
      std::fclose(f);
    }
    while (!s.empty() && (s.back() == '\n')) s.pop_back();
    return s;
  }();
  std::snprintf(buf, queue::kNameMax + 1, "%s", comm.c_str());
  return buf;
}

// Copies a text into a 20-byte field: at most 19 characters and a NUL.
void PutName(uint8_t* field, const std::string& text) {
  const size_t n = std::min<size_t>(text.size(), queue::kNameMax);
  std::memset(field, 0, queue::kNameMax + 1);
  std::memcpy(field, text.data(), n);
}

bool NameMatches(const uint8_t* field, const std::string& text) {
  char stored[queue::kNameMax + 2] = {};
  std::memcpy(stored, field, queue::kNameMax + 1);
  stored[queue::kNameMax] = 0;
  return std::strncmp(stored, text.substr(0, queue::kNameMax).c_str(), queue::kNameMax + 1) == 0;
}

SharedI32 State(uint8_t* r) { return SharedI32(r + queue::kState); }

}  // namespace

bool MMSharedPool::AllocateQueue(const QueueKey& key, uint8_t*& record) {
  if (!m_open) return false;
  for (;;) {
    EntryRef slot;
    if (!ListPop(m_bank0 + bank::kFreeQueueList, slot, true)) {
      if (Grow(SharedU16(m_bank0 + bank::kQueueCount).Acquire(), 0, 0)) continue;
      return false;
    }
    const uint32_t b = HandleBank(slot.m_handle), i = HandleIndex(slot.m_handle);
    uint8_t* r = GetQueueRecord(static_cast<uint16_t>((b << 8) | (i & 0xFF)));
    int32_t state = kQueueFree;
    if (!r || !State(r).CompareExchange(state, kQueueAllocated)) {
      if (Grow(SharedU16(m_bank0 + bank::kQueueCount).Acquire(), 0, 0)) continue;
      return false;
    }
    const uint16_t generation =
        static_cast<uint16_t>(SharedU16(m_bank0 + bank::kQueueGeneration).Add(1) + 1);
    const uint16_t id = static_cast<uint16_t>((b << 8) | (i & 0xFF));
    PutName(r + queue::kName, key.m_name);
    SharedU32(r + queue::kPid).SetRelaxed(static_cast<uint32_t>(getpid()));
    PutName(r + queue::kModule, ModuleName());
    SharedI32(r + queue::kReaderWaiting).SetRelaxed(0);
    SharedU32(r + queue::kPushCount).SetRelaxed(0);
    SharedU32(r + queue::kHighWater).SetRelaxed(0);
    SharedU32(r + queue::kHandle).Release(uint32_t{id} | (uint32_t{generation} << 16));
    record = r;
    return true;
  }
}

void MMSharedPool::ReleaseQueue(uint8_t* r) {
  if (!r || !m_open) return;
  State(r).Exchange(kQueueFree);
  const uint16_t generation =
      static_cast<uint16_t>(SharedU16(m_bank0 + bank::kQueueGeneration).Add(1) + 1);
  SharedU16(r + queue::kGeneration).Release(generation);
  const uint16_t id = SharedU16(r + queue::kId).Acquire();
  const uint32_t handle = MakeHandle(id >> 8, id & 0xFF);
  if (uint8_t* slot = GetQueueSlotAddress(handle))
    lists::Push(m_bank0 + bank::kFreeQueueList, handle, slot);
}

bool MMSharedPool::FindQueue(const QueueKey& key, uint8_t*& record, int state_filter) {
  if (!m_open) return false;
  auto matches = [&](uint8_t* r, bool by_handle) {
    const int32_t state = State(r).Acquire();
    if (state == kQueueFree || (state_filter != 0 && state != state_filter)) return false;
    if (by_handle && SharedU32(r + queue::kHandle).Acquire() != key.m_handle) return false;
    if (!key.m_name.empty() && !NameMatches(r + queue::kName, key.m_name)) return false;
    if (!by_handle) {
      if (key.m_pid != 0 && SharedU32(r + queue::kPid).Acquire() != key.m_pid) return false;
      if (!key.m_module.empty() && !NameMatches(r + queue::kModule, key.m_module)) return false;
    }
    return true;
  };
  if (key.m_handle != queue::kAnyHandle) {
    uint8_t* r = GetQueueRecord(static_cast<uint16_t>(key.m_handle & 0xFFFF));
    if (!r || !matches(r, true)) return false;
    record = r;
    return true;
  }
  const uint32_t last = SharedU16(m_bank0 + bank::kLastUsedBank).Acquire();
  for (uint32_t n = 0; n <= last && n < m_max_banks; ++n) {
    const Bank* bk = BankFor(n);
    if (!bk) continue;
    for (uint32_t i = 0; i < bk->queue_count; ++i) {
      uint8_t* r = bk->queues + i * queue::kSize;
      if (matches(r, false)) {
        record = r;
        return true;
      }
    }
  }
  return false;
}

bool MMSharedPool::PopQueue(uint8_t* r, sIPCMessagePtr& out) {
  for (;;) {
    EntryRef e;
    if (!PopQueueEntry(r, e)) return false;
    uint8_t* buf = GetBufferAddress(SharedU32(e.m_address + entry::kBuffer).Relaxed());
    if (!buf) {
      // A queued entry whose buffer handle is out of range: drop the entry, not the reader.
      ReturnQueueEntry(e);
      continue;
    }
    out.Assign(MMSharedPoolPtr(this), e, buf);
    return true;
  }
}

bool MMSharedPool::PopQueueEntry(uint8_t* r, EntryRef& e) {
  if (!ListPop(r + queue::kReaderList, e)) {
    uint64_t old = 0;
    if (!lists::TakeAll(r + queue::kWriterList, old)) return false;
    // The walk maps the bank of each entry on demand. Banks are not mapped all at once first: a
    // bank whose creator died before it was ready holds no queued entry, but would fail the pop
    // (the chain is already detached) or hold every refill up for the ready wait.
    // The detached chain runs newest first: relink it oldest first. The count has 18 bits, so
    // the chain may be longer by a multiple of 0x40000 up to the entries of the mapped banks;
    // the walk is bounded by that so that a corrupt link cannot loop.
    uint32_t h = static_cast<uint32_t>(old >> 32);
    const uint32_t count = static_cast<uint32_t>(old) & kCountMask;
    const auto bound = [this, count] {
      const uint64_t total = TotalEntries();
      return total > count ? count + (total - count) / kTagUnit * kTagUnit : uint64_t{count};
    };
    uint32_t first = kNoHandle, moved = 0;
    uint8_t* tail = nullptr;
    while (h != kNoHandle) {
      uint8_t* addr = GetEntryAddress(h);  // maps its bank first, which raises the bound
      if (!addr || moved >= bound()) break;
      SharedU32 next(addr + entry::kNext);
      const uint32_t following = next.Acquire();
      next.SetRelaxed(first);
      if (!tail) tail = addr;
      first = h;
      ++moved;
      h = following;
    }
    if (!lists::PushChain(r + queue::kReaderList, first, tail, moved)) return false;
    if (!ListPop(r + queue::kReaderList, e)) return false;
  }
  return true;
}

int MMSharedPool::WaitOnQueue(uint8_t* r, int timeout_ms) {
  SharedI32 waiting(r + queue::kReaderWaiting);
  const int32_t others = waiting.Add(1);
  int result = SMQ_OK;
  if (others != 0 || lists::HeadHandle(r + queue::kWriterList) == kNoHandle)
    result = EventWait(r + queue::kEvent, timeout_ms);
  waiting.Sub(1);
  return result;
}

bool MMSharedPool::OpenQueueObject(uint16_t queue_id) {
  const Bank* bk = BankFor(queue_id >> 8);
  if (!bk || (queue_id & 0xFFu) >= bk->queue_count) return false;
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

bool MMSharedPool::PopQueueWait(uint8_t* r, sIPCMessagePtr& out, int timeout_ms) {
  if (PopQueue(r, out)) return true;
  if (!OpenQueueObject(SharedU16(r + queue::kId).Acquire())) return false;
  for (;;) {
    if (WaitOnQueue(r, timeout_ms) == SMQ_TIMED_OUT) return false;
    if (PopQueue(r, out)) return true;
  }
}

bool MMSharedPool::SignalQueue(uint8_t* r) {
  if (!r) return false;
  const int32_t waiting = SharedI32(r + queue::kReaderWaiting).Fenced();
  if (waiting == 0) return false;
  EventSet(r + queue::kEvent, waiting);
  return true;
}

// ---- writer ----

bool QueueWriter::Open(const MMSharedPoolPtr& pool, const QueueKey& key) {
  m_record = nullptr;
  m_handle = queue::kAnyHandle;
  m_pool = pool;
  uint8_t* r = nullptr;
  if (!m_pool || !m_pool->FindQueue(key, r)) {
    m_pool.Reset();
    return false;
  }
  m_record = r;
  m_handle = SharedU32(r + queue::kHandle).Acquire();
  return true;
}

namespace {

// Pushes the entry and does the bookkeeping of a successful push; returns the list push result.
int PushEntry(uint8_t* r, sIPCMessagePtr& message, uint8_t* entry, uint32_t handle) {
  const int pushed = lists::Push(r + queue::kWriterList, handle, entry);
  if (pushed == SMQ_INVALID_ENTRY) return pushed;
  message.Detach();
  const uint32_t count = lists::Count(r + queue::kWriterList);
  SharedU32 high(r + queue::kHighWater);
  uint32_t seen = high.Acquire();
  while (count > seen && !high.CompareExchange(seen, count)) {
  }
  SharedU32(r + queue::kPushCount).Add(1);
  return pushed;
}

bool Full(uint8_t* r) {
  // List counts have 18 bits: no capacity can exceed what they hold.
  const uint32_t capacity = std::min(SharedU32(r + queue::kCapacity).Acquire(), kMaxCapacity);
  return lists::Count(r + queue::kWriterList) + lists::Count(r + queue::kReaderList) >= capacity;
}

}  // namespace

int QueueWriter::Push(sIPCMessagePtr& message) {
  if (!m_record) return SMQ_QUEUE_NOT_READY;
  if (message.Pool() && !(message.Pool() == m_pool)) return SMQ_POOL_MISMATCH;
  uint8_t* r = m_record;
  if (SharedU32(r + queue::kHandle).Acquire() != m_handle) return SMQ_QUEUE_DISCONNECTED;
  if (State(r).Acquire() != kQueueOpen) return SMQ_QUEUE_NOT_READY;
  if (Full(r)) return SMQ_QUEUE_FULL;
  const int pushed = PushEntry(r, message, message.Entry(), message.Handle());
  if (pushed == SMQ_INVALID_ENTRY) return pushed;
  if (pushed == SMQ_THRESHOLD_MET) MMSharedPool::SignalQueue(r);
  return SMQ_OK;
}

int QueueWriter::PushTimed(sIPCMessagePtr& message, bool check_capacity,
                           bool signal_below_threshold) {
  if (!m_record) return SMQ_QUEUE_NOT_READY;
  uint8_t* r = m_record;
  if (State(r).Acquire() != kQueueOpen) return SMQ_QUEUE_NOT_READY;
  if (check_capacity && Full(r)) return SMQ_QUEUE_FULL;
  const int pushed = PushEntry(r, message, message.Entry(), message.Handle());
  if (pushed == SMQ_INVALID_ENTRY) return pushed;
  const bool below =
      pushed == SMQ_OK && signal_below_threshold &&
      lists::Count(r + queue::kWriterList) < SharedU32(r + queue::kWriterList).Acquire();
  if (pushed == SMQ_THRESHOLD_MET || below) MMSharedPool::SignalQueue(r);
  return SMQ_OK;
}

// ---- reader ----

QueueReader::~QueueReader() {
  Drain();
  HandBack(true);
  m_pool.Reset();
}

void QueueReader::HandBack(bool check_waiters) {
  if (!m_record) return;
  if (!check_waiters || SharedI32(m_record + queue::kReaderWaiting).Fenced() == 0)
    m_pool->ReleaseQueue(m_record);
  m_record = nullptr;
}

bool QueueReader::CreateQueue(const MMSharedPoolPtr& pool, const QueueKey& key) {
  HandBack(true);
  m_pool = pool;
  uint8_t* r = nullptr;
  if (!m_pool || !m_pool->AllocateQueue(key, r)) return false;
  m_record = r;
  return true;
}

void QueueReader::ReleaseQueue() {
  HandBack(true);
  m_pool.Reset();
}

void QueueReader::Drain() {
  if (!m_record) return;
  if (lists::Count(m_record + queue::kWriterList) == 0 &&
      lists::Count(m_record + queue::kReaderList) == 0)
    return;
  State(m_record).Exchange(kQueueDraining);
  sIPCMessagePtr message;
  while (m_pool->PopQueue(m_record, message)) message.Release();
}

void QueueReader::Close() {
  if (!m_record) return;
  MMSharedPool::SignalQueue(m_record);
  Drain();
  SharedI32(m_record + queue::kReaderWaiting).Release(0);
  HandBack(false);
}

void QueueReader::OpenForWriters(uint32_t capacity) {
  if (!m_record) return;
  SharedU32(m_record + queue::kCapacity).Release(capacity);
  State(m_record).Release(kQueueOpen);
}

uint32_t QueueReader::QueueHandle() const {
  return m_record ? SharedU32(m_record + queue::kHandle).Acquire() : queue::kAnyHandle;
}

}  // namespace kx_smq_ns
