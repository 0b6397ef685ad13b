// Typed views over the objects of pool memory: a bank header, a list head, a stack entry, a queue
// slot, a buffer slot and a queue record. Each view is one pointer wide and names its fields;
// every field it returns is a Shared<T>, so the memory order of each access stays spelled out at
// the call and in shared_atomic.h, and one kind of object cannot be passed for another.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "messaging/transport/pool/pool_format.h"
#include "messaging/transport/pool/shared_atomic.h"

namespace kx_smq_ns {

// Common base: a view is empty or holds the address of its object.
template <class View>
class PoolView {
 public:
  PoolView() = default;
  explicit PoolView(uint8_t* address) : m_p(address) {}
  uint8_t* Address() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  bool operator==(const PoolView& other) const { return m_p == other.m_p; }

 protected:
  template <class T>
  Shared<T> At(uint32_t offset) const {
    return Shared<T>(m_p + offset);
  }
  uint8_t* m_p = nullptr;
};

// A futex word in pool memory that serves as an event, a semaphore or a ready flag.
class FutexWord : public PoolView<FutexWord> {
 public:
  using PoolView::PoolView;
  SharedU32 Value() const { return At<uint32_t>(0); }
  uint32_t* Word() const { return reinterpret_cast<uint32_t*>(m_p); }
};

// The link of an object that lists hold: a stack entry or a queue slot.
class ListNode : public PoolView<ListNode> {
 public:
  using PoolView::PoolView;
  SharedU32 Next() const { return At<uint32_t>(entry::kNext); }
};

// List head (16 bytes): signalling threshold, then the 8-byte word of count-and-tag and first
// handle that is always replaced by one compare-exchange.
class ListHead : public PoolView<ListHead> {
 public:
  using PoolView::PoolView;
  SharedU32 Threshold() const { return At<uint32_t>(list::kThreshold); }
  SharedU64 Word() const { return SharedU64(m_p + list::kWord); }
  SharedU32 CountTag() const { return At<uint32_t>(list::kCountTag); }
  SharedU32 Head() const { return At<uint32_t>(list::kHead); }
  // The 8-byte word: count and tag in the low half, first handle in the high half.
  static constexpr uint64_t MakeWord(uint32_t count_tag, uint32_t head) {
    return count_tag | (uint64_t{head} << 32);
  }
  static constexpr uint32_t CountTagOf(uint64_t word) { return static_cast<uint32_t>(word); }
  static constexpr uint32_t HeadOf(uint64_t word) { return static_cast<uint32_t>(word >> 32); }
  // An empty list with threshold 1; only for a list that its caller holds alone.
  void Init() const {
    Threshold().SetRelaxed(1);
    CountTag().SetRelaxed(0);
    Head().SetRelaxed(kNoHandle);
  }
};

// Stack entry (16 bytes): next link, buffer handle and two delivery words.
class StackEntry : public PoolView<StackEntry> {
 public:
  using PoolView::PoolView;
  SharedU32 Next() const { return At<uint32_t>(entry::kNext); }
  SharedU32 Buffer() const { return At<uint32_t>(entry::kBuffer); }
  SharedU32 Word1() const { return At<uint32_t>(entry::kWord1); }
  SharedU32 Word2() const { return At<uint32_t>(entry::kWord2); }
  // The slot offset inside a sliced buffer: the low half of the first delivery word.
  uint32_t SlotOffset() const { return Word1().Relaxed() & 0xFFFF; }
  operator ListNode() const { return ListNode(m_p); }  // NOLINT: every entry is a list node
};

// Queue slot (4 bytes in a bank's slot table): the link of a free queue record's list node.
class QueueSlot : public PoolView<QueueSlot> {
 public:
  using PoolView::PoolView;
  SharedU32 Next() const { return At<uint32_t>(entry::kNext); }
  operator ListNode() const { return ListNode(m_p); }  // NOLINT: every slot is a list node
};

// Buffer slot (stride bytes): kind, type, reference count, chain link, first slot's usage count
// or -1, flag byte, then the content.
class BufferSlot : public PoolView<BufferSlot> {
 public:
  using PoolView::PoolView;
  SharedU32 Kind() const { return At<uint32_t>(buffer::kKind); }
  SharedU32 Type() const { return At<uint32_t>(buffer::kType); }
  SharedI32 RefCount() const { return At<int32_t>(buffer::kRefCount); }
  SharedU32 Chain() const { return At<uint32_t>(buffer::kChain); }
  SharedU32 SlotField() const { return At<uint32_t>(buffer::kSlotField); }
  SharedU8 Flag() const { return At<uint8_t>(buffer::kFlag); }
  uint8_t* Data() const { return m_p ? m_p + buffer::kHeaderSize : nullptr; }
  SharedU32 Sentinel(uint32_t stride) const { return At<uint32_t>(stride - 4); }
  bool Sliced() const { return (Kind().Acquire() & 1) != 0; }

  // A slot offset read from shared memory names a usage count only when the count lies inside a
  // buffer of `stride` bytes and is aligned for atomic access.
  static bool SlotUsable(uint32_t offset, uint32_t stride) {
    return offset % 4 == 0 && uint64_t{offset} + buffer::kHeaderSize <= stride;
  }
  // The usage count of the slot at `offset` (from 16) of a sliced buffer; check SlotUsable first.
  SharedI32 SlotUsage(uint32_t offset) const { return At<int32_t>(buffer::kSlotField + offset); }
  // The payload of that slot, after its usage count and padding.
  uint8_t* SlotPayload(uint32_t offset) const { return m_p + buffer::kHeaderSize + offset; }

  // The header of a fresh or recycled buffer: 0x80000, 0, 0, -1, -1, 0.
  void Reset() const {
    Kind().SetRelaxed(kPlainKind);
    Type().SetRelaxed(0);
    RefCount().SetRelaxed(0);
    Chain().SetRelaxed(kNoHandle);
    SlotField().SetRelaxed(kNoHandle);
    Flag().SetRelaxed(0);
  }
};

// Queue record (104 bytes): writer list, reader waiting count and event, state, capacity, reader
// list, statistics, handle (id and generation), name, owner's process id and module name.
class QueueRecord : public PoolView<QueueRecord> {
 public:
  using PoolView::PoolView;
  ListHead WriterList() const { return ListHead(m_p + queue::kWriterList); }
  SharedI32 ReaderWaiting() const { return At<int32_t>(queue::kReaderWaiting); }
  FutexWord Event() const { return FutexWord(m_p + queue::kEvent); }
  SharedI32 State() const { return At<int32_t>(queue::kState); }
  SharedU32 Capacity() const { return At<uint32_t>(queue::kCapacity); }
  ListHead ReaderList() const { return ListHead(m_p + queue::kReaderList); }
  SharedU32 PushCount() const { return At<uint32_t>(queue::kPushCount); }
  SharedU32 HighWater() const { return At<uint32_t>(queue::kHighWater); }
  // When the reader last took an entry or woke from a wait (MMSharedPool::TakenClockMs), 0 before
  // then; written by the reader only.
  SharedU32 TakenAt() const { return At<uint32_t>(queue::kTakenAt); }
  // The buffers the queued messages take beyond one each (MMSharedPool::ExtraBuffersOf each).
  // Counted before the push, so never below what the lists hold; above it by what a writer killed
  // between its count and its push left, until the queue is allocated again.
  SharedI32 ExtraBuffers() const { return At<int32_t>(queue::kExtraBuffers); }
  SharedU32 Handle() const { return At<uint32_t>(queue::kHandle); }
  SharedU16 Id() const { return At<uint16_t>(queue::kId); }
  SharedU16 Generation() const { return At<uint16_t>(queue::kGeneration); }
  SharedU32 Pid() const { return At<uint32_t>(queue::kPid); }

  // The name fields are written by the allocating process before it publishes the handle.
  std::string Name() const { return ReadText(queue::kName); }
  std::string Module() const { return ReadText(queue::kModule); }
  void SetName(const std::string& text) const { WriteText(queue::kName, text); }
  void SetModule(const std::string& text) const { WriteText(queue::kModule, text); }
  // Compares with `text` cut to the field's 19 characters.
  bool NameIs(const std::string& text) const { return Name() == text.substr(0, queue::kNameMax); }
  bool ModuleIs(const std::string& text) const {
    return Module() == text.substr(0, queue::kNameMax);
  }

  // The record of a free queue; only for a record that its caller holds alone.
  void InitFree() const {
    WriterList().Init();
    ReaderList().Init();
    Capacity().SetRelaxed(0xFFFFFFFF);
    Handle().SetRelaxed(queue::kAnyHandle);
  }

 private:
  std::string ReadText(uint32_t offset) const {
    char stored[queue::kNameMax + 1];
    std::memcpy(stored, m_p + offset, queue::kNameMax);
    stored[queue::kNameMax] = 0;
    return stored;
  }
  // At most 19 characters and a NUL in a 20-byte field.
  void WriteText(uint32_t offset, const std::string& text) const {
    const size_t n = text.size() < queue::kNameMax ? text.size() : queue::kNameMax;
    std::memset(m_p + offset, 0, queue::kNameMax + 1);
    std::memcpy(m_p + offset, text.data(), n);
  }
};

// A chain slot of bank 0's reserved area (see pool_format.h).
class ChainSlot : public PoolView<ChainSlot> {
 public:
  using PoolView::PoolView;
  SharedU32 Pid() const { return At<uint32_t>(chain_slot::kPid); }
  SharedU16 QueueId() const { return At<uint16_t>(chain_slot::kQueueId); }
  SharedU16 Phase() const { return At<uint16_t>(chain_slot::kPhase); }
  // Reversed part's first handle in the low half, the unreversed rest's first in the high half.
  SharedU64 Word() const { return SharedU64(m_p + chain_slot::kWord); }
  SharedU32 Following() const { return At<uint32_t>(chain_slot::kFollowing); }
  SharedU32 Count() const { return At<uint32_t>(chain_slot::kCount); }
  static constexpr uint64_t MakeWord(uint32_t first, uint32_t rest) {
    return first | (uint64_t{rest} << 32);
  }
};

// A waiter slot of bank 0's reserved area: a process id and how many of its threads wait for a
// free buffer. Its count is the process's whole share of the free-buffer waiters, kept in one
// word, so that whoever finds the process gone (the daemon, or any caller that meets the count)
// takes back exactly that. Its pid is kTakingBack while that happens.
class WaiterSlot : public PoolView<WaiterSlot> {
 public:
  static constexpr uint32_t kTakingBack = 0xFFFFFFFF;  // no process has this id
  using PoolView::PoolView;
  SharedU32 Pid() const { return At<uint32_t>(0); }
  SharedI32 Count() const { return At<int32_t>(4); }
};

// Bank header (256 bytes): geometry, the bank's free lists with their waiters and semaphores,
// and in bank 0 the pool-wide bank-count word.
class BankHeader : public PoolView<BankHeader> {
 public:
  using PoolView::PoolView;
  SharedU32 TotalSize() const { return At<uint32_t>(bank::kTotalSize); }
  FutexWord Ready() const { return FutexWord(m_p + bank::kReady); }
  SharedU16 VersionLow() const { return At<uint16_t>(bank::kVersionLowOff); }
  SharedU16 VersionHigh() const { return At<uint16_t>(bank::kVersionHighOff); }
  SharedI32 AttachCount() const { return At<int32_t>(bank::kAttachCount); }
  SharedU32 StackEntryCount() const { return At<uint32_t>(bank::kStackEntryCount); }
  SharedU32 StackEntryOffset() const { return At<uint32_t>(bank::kStackEntryOffset); }
  ListHead FreeEntryList() const { return ListHead(m_p + bank::kFreeEntryList); }
  SharedI32 FreeEntryWaiters() const { return At<int32_t>(bank::kFreeEntryWaiters); }
  FutexWord FreeEntrySemaphore() const { return FutexWord(m_p + bank::kFreeEntrySemaphore); }
  SharedU32 QueueSlotOffset() const { return At<uint32_t>(bank::kQueueSlotOffset); }
  SharedU16 QueueCount() const { return At<uint16_t>(bank::kQueueCount); }
  SharedU32 QueueRecordOffset() const { return At<uint32_t>(bank::kQueueRecordOffset); }
  SharedU32 QueueRecordSize() const { return At<uint32_t>(bank::kQueueRecordSize); }
  SharedU16 QueueGeneration() const { return At<uint16_t>(bank::kQueueGeneration); }
  ListHead FreeQueueList() const { return ListHead(m_p + bank::kFreeQueueList); }
  SharedU32 BufferCount() const { return At<uint32_t>(bank::kBufferCount); }
  SharedU32 BufferOffset() const { return At<uint32_t>(bank::kBufferOffset); }
  SharedU32 BufferStride() const { return At<uint32_t>(bank::kBufferStride); }
  SharedU32 BufferDataSize() const { return At<uint32_t>(bank::kBufferDataSize); }
  ListHead FreeBufferList() const { return ListHead(m_p + bank::kFreeBufferList); }
  // The shared waiter count of the format, left at 0 (see bank::kWaiterSlots).
  SharedI32 FreeBufferWaiters() const { return At<int32_t>(bank::kFreeBufferWaiters); }
  FutexWord FreeBufferSemaphore() const { return FutexWord(m_p + bank::kFreeBufferSemaphore); }
  SharedU64 BankCountWord() const { return SharedU64(m_p + bank::kBankCountWord); }
  SharedU16 MaxBankCount() const { return At<uint16_t>(bank::kMaxBankCount); }
  SharedU16 ExpansionState() const { return At<uint16_t>(bank::kExpansionState); }
  SharedU16 LastUsedBank() const { return At<uint16_t>(bank::kLastUsedBank); }
  SharedU8 BankIndex() const { return At<uint8_t>(bank::kBankIndex); }
  SharedU32 CreatorPid() const { return At<uint32_t>(bank::kCreatorPid); }

  ChainSlot ChainSlotAt(uint32_t i) const {
    return ChainSlot(m_p + bank::kChainSlots + i * bank::kChainSlotSize);
  }
  WaiterSlot WaiterSlotAt(uint32_t i) const {
    return WaiterSlot(m_p + bank::kWaiterSlots + i * bank::kWaiterSlotSize);
  }
  // The counted waiters for a free buffer: the waiter slots' counts, those of processes that
  // ended included until they are taken back. Fenced loads: a waiter counts itself and then
  // looks at the free list, a freer pushes and then looks here.
  int32_t FreeBufferWaiterTotal() const {
    int32_t total = 0;
    for (uint32_t i = 0; i < bank::kWaiterSlotCount; ++i) total += WaiterSlotAt(i).Count().Fenced();
    return total;
  }

  // The regions of a bank whose layout was checked.
  StackEntry EntryAt(uint32_t offset, uint32_t index) const {
    return StackEntry(m_p + offset + uint64_t{index} * entry::kSize);
  }
  BufferSlot BufferAt(uint32_t offset, uint32_t stride, uint32_t index) const {
    return BufferSlot(m_p + offset + uint64_t{index} * stride);
  }
  QueueSlot QueueSlotAt(uint32_t offset, uint32_t index) const {
    return QueueSlot(m_p + offset + 4ull * index);
  }
  QueueRecord RecordAt(uint32_t offset, uint32_t index) const {
    return QueueRecord(m_p + offset + uint64_t{index} * queue::kSize);
  }
};

// A stack entry held by this process, with its handle.
struct EntryRef {
  StackEntry m_entry;
  uint32_t m_handle = kNoHandle;
};

}  // namespace kx_smq_ns
