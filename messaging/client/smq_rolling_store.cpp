// The caching store: entry layout, reservation across chained buffers, commit, read-back with
// data messages rebuilt in the pool, and release of buffers behind the reader.
#include "messaging/client/smq_rolling_store.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "messaging/transport/pool/kxm_pool.h"
#include "messaging/transport/pool/message_block.h"
#include "messaging/transport/pool/pool_manager.h"
#include "messaging/transport/pool/record_words.h"
#include "messaging/transport/pool/shared_handle_ref.h"

namespace kxm::message {

namespace {

// Entry header fields.
constexpr uint32_t kReady = 0, kKind = 1, kSize = 4, kPayload = 8, kType1 = 16, kType2 = 20,
                   kMore = 24, kSavedHandle = 36, kWord1 = 40, kWord2 = 44;
// A continue entry carries no message data: it tells the reader that the writer went on at the
// start of the next chained buffer.
constexpr uint8_t kKindEntry = 0, kKindContinue = 1;
constexpr uint32_t kReferenceType = 0xFFFFFFFF;

// All ones in both type words mark the entry that closes a message and stands for its handle. Data
// entries carry the block kind and type there instead.
bool IsReference(const uint8_t* entry) {
  return kx_smq_ns::LoadWord(entry, kType1) == kReferenceType &&
         kx_smq_ns::LoadWord(entry, kType2) == kReferenceType;
}

// The byte works the other way round from its name: 0 lets the reader in, 1 stops it. The acquire
// here pairs with the release in StoreReady, so a reader that sees 0 also sees what was written to
// the entry before.
uint8_t LoadReady(uint8_t* entry) {
  return std::atomic_ref<uint8_t>(entry[kReady]).load(std::memory_order_acquire);
}
void StoreReady(uint8_t* entry, uint8_t v) {
  std::atomic_ref<uint8_t>(entry[kReady]).store(v, std::memory_order_release);
}

// A marker is a closed entry just past the last one written. The reader halts on it, and the next
// ReserveEntry overwrites it in place.
void WriteMarker(uint8_t* at) {
  StoreReady(at, 1);
  at[kKind] = kKindEntry;
  kx_smq_ns::StoreWord(at, kSize, cSMQRollingStore::kMarkerSize);
}

// The pool can change while messages wait in the store, so copied data is rebuilt in the pool that
// is current at reading time, not in the one it came from.
MMSharedPoolPtr CurrentPool(const MMSharedPoolPtr& fallback) {
  if (auto* manager = kxm::ipc::cPoolManager::Peek()) {
    if (auto pool = manager->GetPool(); pool && pool->Pool()) return pool->Pool();
  }
  return fallback;
}

}  // namespace

void cSMQRollingStore::Init(const MMSharedPoolPtr& pool, IntrusiveRef<BufferManager> manager,
                            uint32_t byteLimit, bool takeFirstBuffer) {
  // Must run before m_pool is replaced: Clear uses the old pool to find the messages whose
  // references the store still keeps.
  if (m_pool) Clear();
  m_manager = std::move(manager);
  m_limit = byteLimit;
  if (takeFirstBuffer && !m_hasBuffer.load(std::memory_order_acquire) && TakeBuffer(m_scratch, 0)) {
    WriteMarker(m_scratch.buffer->Data());
    m_committed = m_scratch;
    m_read = m_scratch;
    // Set last, with release order: the reader checks this flag before it touches m_read, so the
    // cursor must be complete by then.
    m_hasBuffer.store(true, std::memory_order_release);
  }
  m_pool = pool;
  ZeroCounters();
}

void cSMQRollingStore::ZeroCounters() {
  for (auto& c : m_counters) c.store(0, std::memory_order_relaxed);
}

bool cSMQRollingStore::TakeBuffer(Cursor& cursor, uint32_t entrySize) {
  if (!m_manager) return false;
  // An entry larger than a class-size buffer (blocks of a pool with large buffers) gets a
  // buffer of its own size.
  IntrusiveRef<ChainedBuffer> fresh =
      m_manager->GetBuffer(std::max(kBufferSize, entrySize + 2 * kMarkerSize));
  if (!fresh) return false;
  m_allocated.fetch_add(fresh->Size(), std::memory_order_acq_rel);
  // Linking the new buffer behind the current one is what lets the reader follow a continue entry.
  // When no buffer can be had, the cursor is left unchanged.
  if (cursor.buffer) cursor.buffer->SetNext(fresh);
  cursor.buffer = std::move(fresh);
  cursor.position = 0;
  return true;
}

uint8_t* cSMQRollingStore::ReserveEntry(uint32_t payload) {
  // Rounds up to a multiple of 8 to keep entries aligned: header and payload of 61 bytes together
  // take 64.
  const uint32_t size = (payload + kEntryHeader + 7) & ~7u;
  if (!m_hasBuffer.load(std::memory_order_acquire)) {
    if (AllocatedBytes() >= m_limit || !TakeBuffer(m_scratch, size)) return nullptr;
    WriteMarker(m_scratch.buffer->Data());
    m_committed = m_scratch;
    m_read = m_scratch;
    m_hasBuffer.store(true, std::memory_order_release);
  }
  Cursor& c = m_scratch;
  auto atCommitted = [this, &c] {
    return c.buffer == m_committed.buffer && c.position == m_committed.position;
  };
  // Room for a closing marker is always kept behind the entry. The sum is done in 64 bits so that
  // a large size cannot wrap and appear to fit.
  if (uint64_t{c.position} + size + kMarkerSize >= c.buffer->Size()) {
    // The limit is tested before a buffer is added, not against the total afterwards, so the store
    // can end up above it by the size of that last buffer.
    if (AllocatedBytes() >= m_limit) return nullptr;
    uint8_t* marker = c.buffer->Data() + c.position;
    // At the committed position stands the byte the reader is halted on. It has to stay 1 until
    // Commit, or the reader would enter a half-written message; entries further on can be opened
    // at once, since the reader cannot get past that byte.
    const bool hidden = atCommitted();
    StoreReady(marker, 1);
    marker[kKind] = kKindContinue;
    kx_smq_ns::StoreWord(marker, kSize, kMarkerSize);
    if (!hidden) StoreReady(marker, 0);
    IntrusiveRef<ChainedBuffer> next = c.buffer->Next();
    // A next buffer exists here when an abandoned message left one chained. Abandon took its size
    // off the total, so it is added again on reuse; one that is too small is replaced by
    // TakeBuffer.
    if (next && uint64_t{size} + kMarkerSize < next->Size()) {
      m_allocated.fetch_add(next->Size(), std::memory_order_acq_rel);
      c.buffer = std::move(next);
      c.position = 0;
    } else if (!TakeBuffer(c, size)) {
      return nullptr;
    }
  }
  uint8_t* entry = c.buffer->Data() + c.position;
  const bool hidden = atCommitted();
  StoreReady(entry, 1);
  entry[kKind] = kKindEntry;
  entry[2] = entry[3] = 0;
  kx_smq_ns::StoreWord(entry, kSize, size);
  kx_smq_ns::StoreWord(entry, kPayload, payload);
  std::memset(entry + 12, 0, kEntryHeader - 12);
  // The new end marker is in place before this entry can be opened, so the reader never runs on
  // into stale bytes.
  WriteMarker(entry + size);
  if (!hidden) StoreReady(entry, 0);
  c.position += size;
  return entry;
}

// Opens everything reserved since the last commit with one store. A message of two data entries
// and a reference has only its first entry closed, so the reader sees either all three or none.
void cSMQRollingStore::Commit() {
  if (m_scratch.buffer == m_committed.buffer && m_scratch.position == m_committed.position) return;
  StoreReady(m_committed.buffer->Data() + m_committed.position, 0);
  m_committed = m_scratch;
}

// Takes the buffers entered since the last commit off the total: with the committed cursor in A
// and the scratch cursor in C of a chain A, B, C, the sizes of B and C are subtracted. The
// committed marker was never opened, so the reader notices nothing.
void cSMQRollingStore::Abandon() {
  // Buffers taken meanwhile stay chained behind the committed one and are used next.
  for (IntrusiveRef<ChainedBuffer> b = m_committed.buffer; b && !(b == m_scratch.buffer);
       b = b->Next()) {
    if (b->Next()) m_allocated.fetch_sub(b->Next()->Size(), std::memory_order_acq_rel);
  }
  m_scratch = m_committed;
}

void cSMQRollingStore::Peak(Counter peak, Counter written, Counter read) {
  const uint32_t now = Get(written) - Get(read);
  if (now > Get(peak)) m_counters[peak].store(now, std::memory_order_relaxed);
}

// On true the store has taken over the message and the caller's handle is empty; on false the
// message stays with the caller and nothing of it becomes readable.
bool cSMQRollingStore::Push(sIPCMessagePtr& message) {
  if (!message.IsValid() || !message.Pool()) return false;
  const kx_smq_ns::StackEntry e = message.Entry();
  const uint32_t words[3] = {e.Buffer().Relaxed(), e.Word1().Relaxed(), e.Word2().Relaxed()};
  // A message equal to the last one copied gets only another reference entry, and its data is not
  // stored twice. m_lastData holds a reference of its own, so the buffer cannot be recycled for
  // another message while its handle is compared.
  if (m_lastData.IsValid() && m_lastData.Pool() == message.Pool() &&
      std::equal(words, words + 3, m_lastDataEntry + 1)) {
    Add(DupPush, 1);
  } else if (kx_smq_ns::TypeKeyOf(message) == kMessageBlockKey) {
    if (!CopyData(message)) return false;
  }
  if (!AddReference(message)) return false;
  Add(WrPckts, 1);
  Peak(PeakPckts, WrPckts, RdPckts);
  return true;
}

// Writes one data entry per block but does not commit. AddReference does that, so data and
// reference become readable together.
bool cSMQRollingStore::CopyData(sIPCMessagePtr& message) {
  sIPCMessagePtr second;
  if (!message.Duplicate(second)) return false;
  m_lastData.Release();
  kx_smq_ns::MMSharedPool& pool = *message.Pool();
  const uint32_t dataSize = pool.DataSize();
  uint8_t* block = second.Buffer().Address();
  uint32_t copied = 0;
  for (uint64_t steps = 0; block; ++steps) {
    const MessageHeader header(block + kMessageHeaderOffset);
    const uint32_t used = std::min(header.UsedLength(), dataSize);
    uint8_t* entry = ReserveEntry(used);
    if (!entry) {
      Abandon();
      return false;
    }
    // The step count is bounded by the number of buffers in the pool, so a chain that loops back
    // on itself still ends.
    const bool more = BlockLink::HasNext(block) &&
                      BlockLink::NextBuffer(block) != kx_smq_ns::kNoHandle &&
                      steps < pool.TotalBuffers();
    kx_smq_ns::StoreWord(entry, kType1, kMessageBlockKind);
    kx_smq_ns::StoreWord(entry, kType2, kMessageBlockType);
    kx_smq_ns::StoreWord(entry, kMore, more ? 1 : 0);
    kx_smq_ns::StoreWord(entry, kSavedHandle, kx_smq_ns::kNoHandle);
    std::memcpy(entry + kEntryHeader, header.Base(), used);
    copied += used;
    block = more ? pool.GetBufferAddress(BlockLink::NextBuffer(block)).Address() : nullptr;
  }
  const kx_smq_ns::StackEntry e = message.Entry();
  m_lastDataEntry[0] = 0;
  m_lastDataEntry[1] = e.Buffer().Relaxed();
  m_lastDataEntry[2] = e.Word1().Relaxed();
  m_lastDataEntry[3] = e.Word2().Relaxed();
  m_lastData = std::move(second);
  Add(WrBytes, copied);
  Peak(PeakBytes, WrBytes, RdBytes);
  return true;
}

bool cSMQRollingStore::AddReference(sIPCMessagePtr& message) {
  uint8_t* entry = ReserveEntry(0);
  if (!entry) {
    Abandon();
    // The data entries of this message were not committed: it is not the last copied one.
    if (m_lastData.IsValid() && m_lastData.Buffer() == message.Buffer()) m_lastData.Release();
    return false;
  }
  const kx_smq_ns::StackEntry e = message.Entry();
  kx_smq_ns::StoreWord(entry, kType1, kReferenceType);
  kx_smq_ns::StoreWord(entry, kType2, kReferenceType);
  kx_smq_ns::StoreWord(entry, kWord1, e.Word1().Relaxed());
  kx_smq_ns::StoreWord(entry, kWord2, e.Word2().Relaxed());
  // A copied message needs no saved handle, since the reader rebuilds it from the data entries,
  // and the caller's reference can go. Any other message exists only in the pool, so its handle is
  // stored and the reference kept.
  const bool copied = m_lastData.IsValid() && m_lastData.Pool() == message.Pool() &&
                      m_lastData.Buffer() == message.Buffer();
  if (copied) {
    kx_smq_ns::StoreWord(entry, kSavedHandle, kx_smq_ns::kNoHandle);
    Commit();
    message.Release();
  } else {
    // The store keeps the caller's reference (its stack entry) until the message is read.
    kx_smq_ns::StoreWord(entry, kSavedHandle, message.Handle());
    Commit();
    message.DetachKeepingMark();
  }
  return true;
}

uint8_t* cSMQRollingStore::ReadableEntry() {
  if (!m_hasBuffer.load(std::memory_order_acquire) || !m_read.buffer) return nullptr;
  for (;;) {
    uint8_t* entry = m_read.buffer->Data() + m_read.position;
    if (LoadReady(entry) != 0) return nullptr;
    if (entry[kKind] != kKindContinue) return entry;
    IntrusiveRef<ChainedBuffer> next = m_read.buffer->Next();
    if (!next) return nullptr;
    // Leaving a buffer lowers the total, which gives a writer halted by the limit room to go on.
    m_allocated.fetch_sub(m_read.buffer->Size(), std::memory_order_acq_rel);
    m_read.buffer = std::move(next);  // the buffer left goes back when no one else holds it
    m_read.position = 0;
  }
}

void cSMQRollingStore::AdvanceRead(uint8_t* entry) {
  m_read.position += kx_smq_ns::LoadWord(entry, kSize);
}

bool cSMQRollingStore::RebuildBlock(const MMSharedPoolPtr& pool, const uint8_t* entry,
                                    sIPCMessagePtr& block) {
  if (!StampMessageBlock(pool, block)) return false;
  MessageHeader header = MessageHeader::Of(block);
  const uint32_t capacity = header.Capacity();
  const uint32_t n = std::min(capacity, kx_smq_ns::LoadWord(entry, kPayload));
  std::memcpy(header.Base(), entry + kEntryHeader, n);
  // The copied bytes include the header of the original block and overwrite the new block's
  // capacity, so the value read beforehand is put back. The two differ when the pools have
  // different block sizes.
  header.Set(msghdr::kCapacity, capacity);
  Add(RdBytes, n);
  return true;
}

// Looks the handle up in m_pool, not in the current pool, because a handle has meaning only in the
// pool it was taken from.
bool cSMQRollingStore::SavedMessage(const uint8_t* entry, sIPCMessagePtr& out) const {
  const uint32_t saved = kx_smq_ns::LoadWord(entry, kSavedHandle);
  if (saved == kx_smq_ns::kNoHandle || !m_pool) return false;
  const kx_smq_ns::StackEntry e = m_pool->GetEntryAddress(saved);
  const kx_smq_ns::BufferSlot b =
      e ? m_pool->GetBufferAddress(e.Buffer().Relaxed()) : kx_smq_ns::BufferSlot();
  if (!b) return false;
  out.Assign(m_pool, kx_smq_ns::EntryRef{e, saved}, b);
  return true;
}

// Returns one message per reference entry. For a message of two blocks the loop reads a data entry
// with kMore 1, one with kMore 0, keeps the chain in m_rebuilt, then meets the reference and hands
// out a duplicate. False means that nothing is readable or that the store is stuck.
bool cSMQRollingStore::ReadNext(sIPCMessagePtr& out) {
  if (m_stuck) return false;
  // Entries are left that cannot be read now: the store stays stuck until cleared, since a
  // message whose first blocks were read cannot be read again whole.
  const auto stuck = [this] {
    m_stuck = true;
    return false;
  };
  for (;;) {
    uint8_t* entry = ReadableEntry();
    if (!entry) return false;
    if (IsReference(entry)) {
      if (kx_smq_ns::LoadWord(entry, kSavedHandle) != kx_smq_ns::kNoHandle) {
        if (!SavedMessage(entry, out)) return stuck();
      } else if (!m_rebuilt.IsValid() || !m_rebuilt.Duplicate(out)) {
        return stuck();
      }
      // The two words belong to the single push, so they are restored from the reference entry
      // even when several references share one rebuilt chain.
      out.Entry().Word1().SetRelaxed(kx_smq_ns::LoadWord(entry, kWord1));
      out.Entry().Word2().SetRelaxed(kx_smq_ns::LoadWord(entry, kWord2));
      AdvanceRead(entry);
      Add(RdPckts, 1);
      return true;
    }
    // Data entries: one block each, chained in the order written.
    m_rebuilt.Release();
    const MMSharedPoolPtr pool = CurrentPool(m_pool);
    sIPCMessagePtr first;
    if (!RebuildBlock(pool, entry, first)) return stuck();
    for (bool more = kx_smq_ns::LoadWord(entry, kMore) != 0; more;) {
      AdvanceRead(entry);
      entry = ReadableEntry();
      sIPCMessagePtr block;
      if (!entry || !RebuildBlock(pool, entry, block) || !AppendBlock(first, block)) return stuck();
      more = kx_smq_ns::LoadWord(entry, kMore) != 0;
    }
    AdvanceRead(entry);
    m_rebuilt = std::move(first);
  }
}

// Skips forward without rebuilding data and works on a stuck store too. True means only that
// entries were passed: out is empty when the dropped message had been copied, and holds the
// message when the store had kept its reference.
bool cSMQRollingStore::DropNext(sIPCMessagePtr& out) {
  out.Release();
  bool skipped = false;
  while (uint8_t* entry = ReadableEntry()) {
    if (!IsReference(entry)) {
      AdvanceRead(entry);
      skipped = true;
      continue;
    }
    if (SavedMessage(entry, out)) {
      out.Entry().Word1().SetRelaxed(kx_smq_ns::LoadWord(entry, kWord1));
      out.Entry().Word2().SetRelaxed(kx_smq_ns::LoadWord(entry, kWord2));
    }
    AdvanceRead(entry);
    return true;
  }
  return skipped;  // the data entries of a message whose reference was never written
}

// Drains first, so that references kept through saved handles are given back to the pool, and only
// then lets go of the buffers. Both the writer's and the reader's cursors are reset without a
// lock, so neither side may be at work. The next reservation starts again with a fresh buffer.
void cSMQRollingStore::Clear() {
  sIPCMessagePtr held;  // released as it is replaced
  while (DropNext(held)) {
  }
  held.Release();
  m_stuck = false;
  // The data entries are gone, so the last message must not count as copied any more: pushed
  // again, it has to be stored in full.
  m_lastData.Release();
  m_rebuilt.Release();
  m_hasBuffer.store(false, std::memory_order_release);
  m_read = Cursor();
  m_committed = Cursor();
  m_scratch = Cursor();
  m_allocated.store(0, std::memory_order_release);
}

std::string cSMQRollingStore::Statistics(int width) {
  // These two are not counted along the way but are brought up to date just before printing.
  m_counters[CacheBytes].store(AllocatedBytes(), std::memory_order_relaxed);
  m_counters[CacheLimit].store(m_limit, std::memory_order_relaxed);
  char line[256];
  const int base[] = {static_cast<int>(Get(WrBytes)),   static_cast<int>(Get(WrPckts)),
                      static_cast<int>(Get(RdBytes)),   static_cast<int>(Get(RdPckts)),
                      static_cast<int>(Get(PeakBytes)), static_cast<int>(Get(PeakPckts))};
  if (width == 0) {
    std::snprintf(line, sizeof line,
                  "WrBytes=%d WrPckts=%d RdBytes=%d RdPckts=%d PeakBytes=%d PeakPckts=%d", base[0],
                  base[1], base[2], base[3], base[4], base[5]);
  } else if (width == 1) {
    std::snprintf(line, sizeof line,
                  "WrBytes=%d WrPckts=%d RdBytes=%d RdPckts=%d PeakBytes=%d PeakPckts=%d "
                  "DupPush=%d CacheBytes=%d",
                  base[0], base[1], base[2], base[3], base[4], base[5],
                  static_cast<int>(Get(DupPush)), static_cast<int>(Get(CacheBytes)));
  } else {
    std::snprintf(line, sizeof line,
                  "WrBytes=%d WrPckts=%d RdBytes=%d RdPckts=%d PeakBytes=%d PeakPckts=%d "
                  "DupPush=%d CacheBytes=%d CacheLimit=%d",
                  base[0], base[1], base[2], base[3], base[4], base[5],
                  static_cast<int>(Get(DupPush)), static_cast<int>(Get(CacheBytes)),
                  static_cast<int>(Get(CacheLimit)));
  }
  return line;
}

}  // namespace kxm::message
