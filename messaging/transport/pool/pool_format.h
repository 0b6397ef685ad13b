// The shared memory format of a pool bank: geometry, header offsets, list heads, stack entries,
// buffer slots and queue records. Offsets and values are binding between processes.
#pragma once

#include <cstdint>
#include <string>

namespace kx_smq_ns {

constexpr uint32_t kMemoryVersion = 0x2040100;
constexpr uint16_t kVersionLow = 0x0100;
constexpr uint16_t kVersionHigh = 0x0204;
constexpr uint32_t kNoHandle = 0xFFFFFFFF;
constexpr uint32_t kCountMask = 0x3ffff;  // bits 0..17 of a list's count-and-tag word
constexpr uint32_t kTagUnit = 0x40000;
constexpr uint32_t kMaxCapacity = kCountMask;
constexpr uint32_t kBufferSentinel = 0xdeadc0de;
constexpr uint32_t kPlainKind = 0x80000;
constexpr uint16_t kNoExpansion = 0xFFFF;
constexpr const char* kObjectPrefix = "/KX_SMQ_";

constexpr uint32_t RoundUp64(uint64_t v) { return static_cast<uint32_t>((v + 63) & ~uint64_t{63}); }

// Handles: bank index in bits 24..31, index within the bank in bits 0..23.
constexpr uint32_t MakeHandle(uint32_t bank, uint32_t index) {
  return (bank << 24) | (index & 0xFFFFFF);
}
constexpr uint32_t HandleBank(uint32_t h) { return h >> 24; }
constexpr uint32_t HandleIndex(uint32_t h) { return h & 0xFFFFFF; }

namespace bank {  // bank header offsets
constexpr uint32_t kHeaderSize = 256;
constexpr uint32_t kTotalSize = 0, kReady = 4, kVersionLowOff = 8, kVersionHighOff = 10,
                   kAttachCount = 12, kStackEntryCount = 16, kStackEntryOffset = 20,
                   kFreeEntryList = 24, kFreeEntryWaiters = 40, kFreeEntrySemaphore = 44,
                   kQueueSlotOffset = 48, kQueueCount = 52, kQueueRecordOffset = 56,
                   kQueueRecordSize = 60, kQueueGeneration = 64, kFreeQueueList = 72,
                   kBufferCount = 88, kBufferOffset = 92, kBufferStride = 96, kBufferDataSize = 100,
                   kFreeBufferList = 104, kFreeBufferWaiters = 120, kFreeBufferSemaphore = 124,
                   kBankCountWord = 128, kMaxBankCount = 128, kExpansionState = 130,
                   kLastUsedBank = 132, kBankIndex = 134,
                   kCreatorPid = 136;  // in the reserved area: lets a new creator tell a stale pool
// Also in the reserved area of bank 0: what the daemon needs to give back what a killed process
// held. Chain slots: a queue reader's detached writer chain while it relinks it. Waiter slots:
// how many of a process's threads wait for a free buffer. The count at kFreeBufferWaiters is
// left at 0: a count there names no process, so nobody could take back what a killed waiter
// left in it; a process that finds no slot free waits uncounted instead.
constexpr uint32_t kChainSlots = 144, kChainSlotSize = 24, kChainSlotCount = 3;
constexpr uint32_t kWaiterSlots = 216, kWaiterSlotSize = 8, kWaiterSlotCount = 5;
}  // namespace bank

namespace chain_slot {  // chain slot offsets
constexpr uint32_t kPid = 0, kQueueId = 4, kPhase = 6, kWord = 8, kFollowing = 16, kCount = 20;
// Phases: detaching (the writer chain's head is recorded; the detach may or may not have
// happened), reversing (the word holds the reversed part's first handle low and the rest's
// high; the following word the rest's successor), pushing (the whole chain from the first
// handle, count entries, is being spliced onto the reader list).
constexpr uint16_t kDetaching = 1, kReversing = 2, kPushing = 3;
}  // namespace chain_slot
constexpr uint32_t kQueueCountMax = 255, kBufferCountMax = 65535, kDataSizeMax = 65535;

namespace list {  // list head offsets
constexpr uint32_t kThreshold = 0, kWord = 8, kCountTag = 8, kHead = 12, kWaiters = 16, kSize = 16;
}  // namespace list

namespace entry {  // stack entry offsets
constexpr uint32_t kNext = 0, kBuffer = 4, kWord1 = 8, kWord2 = 12, kSize = 16;
}  // namespace entry

namespace buffer {  // buffer slot offsets
constexpr uint32_t kKind = 0, kType = 4, kRefCount = 8, kChain = 12, kSlotField = 16, kFlag = 20,
                   kHeaderSize = 24, kOverhead = 28;
}  // namespace buffer

namespace queue {  // queue record offsets
constexpr uint32_t kWriterList = 0, kReaderWaiting = 16, kEvent = 20, kState = 24, kCapacity = 28,
                   kReaderList = 32, kPushCount = 48, kHighWater = 52, kHandle = 56, kId = 56,
                   kGeneration = 58, kName = 60, kPid = 80, kModule = 84, kSize = 104,
                   kNameMax = 19;
// The reserved word of the reader list head: when the reader last took an entry or woke from a
// wait, on the pool's taken clock (MMSharedPool::TakenClockMs); 0 until then.
constexpr uint32_t kTakenAt = kReaderList + 4;
// The reserved word of the writer list head: the buffers that the messages the queue holds take
// beyond one each, added by a writer before its push and taken off by the reader's pop, so that a
// queue's share of the pool is counted in what it takes (a message may span many buffers) while a
// message of one buffer, the common case, costs neither side a further atomic step.
constexpr uint32_t kExtraBuffers = kWriterList + 4;
constexpr uint32_t kAnyHandle = 0xFFFF0000;
}  // namespace queue

enum QueueState : int32_t {
  kQueueFree = 0,
  kQueueDraining = 1,
  kQueueAllocated = 2,
  kQueueOpen = 3,
  kQueueStopped = 4,
  kQueueGlobalAllocator = 5,
  kQueueLocalAllocator = 6,
  kQueueStalled = 7,
  kQueueDisconnecting = 8,
  kQueueDisconnected = 9,
};

// Region sizes and offsets of a bank built from queue count q, extra stack entries e, buffer
// count m, buffer data size r and the exact-size flag x.
struct BankGeometry {
  uint32_t queues = 0, extra_entries = 0, buffers = 0, data_size_request = 0;
  bool exact = false;
  uint32_t slot_table_size = 0, queue_region_size = 0, entry_region_size = 0;
  uint32_t stride = 0, data_size = 0, entry_count = 0;
  uint64_t total = 0;

  uint32_t SlotTableOffset() const { return bank::kHeaderSize; }
  uint32_t QueueRecordOffset() const { return bank::kHeaderSize + slot_table_size; }
  uint32_t EntryOffset() const { return QueueRecordOffset() + queue_region_size; }
  uint32_t BufferOffset() const { return EntryOffset() + entry_region_size; }

  static BankGeometry Compute(uint32_t q, uint32_t e, uint32_t m, uint32_t r, bool x) {
    BankGeometry g;
    g.queues = q;
    g.extra_entries = e;
    g.buffers = m;
    g.data_size_request = r;
    g.exact = x;
    g.slot_table_size = RoundUp64(4ull * q);
    g.queue_region_size = RoundUp64(uint64_t{queue::kSize} * q);
    g.entry_region_size = RoundUp64(16ull * (uint64_t{e} + m));
    g.stride = RoundUp64(uint64_t{r} + buffer::kOverhead);
    g.data_size = x ? r : g.stride - buffer::kOverhead;
    g.entry_count = g.entry_region_size / entry::kSize;
    g.total = uint64_t{g.BufferOffset()} + uint64_t{m} * g.stride;
    return g;
  }
};

// True when a stored version (low and high halves) is accepted by this library.
constexpr bool VersionAccepted(uint16_t low, uint16_t high) {
  return high == kVersionHigh && low >= kVersionLow;
}

// Name of bank n of pool P as given to the memory interface, and its shared-memory object name.
inline std::string BankName(const std::string& pool, uint32_t n) {
  return n == 0 ? pool : pool + "." + std::to_string(n);
}
inline std::string ObjectName(const std::string& name) { return kObjectPrefix + name; }

}  // namespace kx_smq_ns
