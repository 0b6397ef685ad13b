// Shared slot references: sharing, transfer, claim and release, and the moves to and from
// message pointers.
#include "messaging/transport/pool/shared_handle_ref.h"

#include <cstring>

#include "messaging/transport/pool/handoff_sync.h"
#include "messaging/transport/pool/shared_atomic.h"
#include "messaging/transport/pool/shared_object_ref.h"

namespace kx_smq_ns {
namespace {

// Packs a handle into one 64-bit word (access count in bits 0-15, slot offset in 16-31, buffer
// handle in 32-63), so that a single compare-exchange checks and changes all three. Share and
// CopyFromHandle raise the count through EnterRead before they use the value; LeaveRead drops it
// and carries out a release left pending. Message pointers take a slot's reference by claiming or
// copying it, and fill a slot only while it is empty.
constexpr uint64_t Pack(const SharedHandle& v) {
  return uint64_t{static_cast<uint16_t>(v.m_access)} | (uint64_t{v.m_offset} << 16) |
         (uint64_t{v.m_buffer} << 32);
}
// Includes offset 0 and count 0, so an exchange that expects this word also fails on an empty slot
// that is still being read.
constexpr uint64_t kEmptyWord = uint64_t{kNoHandle} << 32;
// The access count's bits under the release mark.
constexpr uint64_t kAccessMax = SharedHandle::kReleasePending - 1;

}  // namespace

// Callers pass true after filling a slot and false after emptying it. Slots inside the pool, empty
// values and buffers without a ledger change nothing.
void NotePrivateSlot(MMSharedPool& pool, SharedHandleRef slot, const SharedHandle& value,
                     bool holds) {
  OwnershipLedger* ledger = value.Empty() ? nullptr : pool.LedgerOf(value.m_buffer);
  if (!ledger || pool.InPool(slot.Address())) return;
  if (holds) {
    ledger->AddUse(HandleIndex(value.m_buffer), value.m_offset);
  } else {
    ledger->DropUse(HandleIndex(value.m_buffer), value.m_offset);
  }
}

bool SharedHandleRef::EnterRead() const {
  SharedU64 word(m_slot);
  uint64_t cur = word.Acquire();
  for (;;) {
    // One more reader would carry into the release mark. The mark alone does not keep readers out.
    if ((cur & kAccessMax) == kAccessMax) return false;
    if (word.CompareExchange(cur, cur + 1)) return true;
  }
}
void SharedHandleRef::LeaveRead(MMSharedPool& pool) const {
  // Sub returns the old word, so `left` is the word without this reader. Mark + 1 becomes the bare
  // mark and goes on to release; mark + 2 still has a reader and returns.
  const uint64_t left = SharedU64(m_slot).Sub(1) - 1;
  if ((left & 0xFFFF) != SharedHandle::kReleasePending) return;
  // Readers that come meanwhile make this fail: the last of them releases it.
  uint64_t expected = left;
  if (!SharedU64(m_slot).CompareExchange(expected, kEmptyWord)) return;
  const SharedHandle value{0, static_cast<uint16_t>(left >> 16), static_cast<uint32_t>(left >> 32)};
  NotePrivateSlot(pool, *this, value, false);
  SharedObjectRef::Release(pool, value);
}

bool SharedHandleRef::Share(MMSharedPool& pool, SharedHandleRef destination) const {
  if (Empty() || !destination.Empty() || !EnterRead()) return false;
  // Loaded again under the access count, as the slot may have been emptied since the first check.
  SharedHandle value = Load();
  bool shared = false;
  if (!value.Empty()) {
    value.m_access = 0;
    SharedU64 dest(destination.m_slot);
    uint64_t expected = dest.Acquire();
    // Retry while the destination is still empty (only its access count moved).
    while ((expected >> 32) == kNoHandle) {
      const uint64_t emptyWithReaders = expected;
      // Keeps the destination's own reader count: with 2 readers there, the new word ends in 2.
      if (dest.CompareExchange(expected, Pack(value) | (emptyWithReaders & 0xFFFF))) {
        shared = true;
        break;
      }
    }
  }
  LeaveRead(pool);
  return shared;
}

bool SharedHandleRef::Transfer(sIPCMessagePtr& message) {
  if (!Empty() || !message.IsValid()) return false;
  const StackEntry entry = message.Entry();
  const SharedHandle value{0, static_cast<uint16_t>(entry.SlotOffset()), entry.Buffer().Relaxed()};
  handoff::Release(message.Buffer());
  uint64_t expected = kEmptyWord;
  // Given up before the slot can show the value to others; if the exchange fails, Mark takes it
  // back.
  message.Disown();
  if (!SharedU64(m_slot).CompareExchange(expected, Pack(value))) {
    message.Mark();
    return false;
  }
  // The reference now lives in the slot: the entry goes back without its buffer.
  MMSharedPool& pool = *message.Pool();
  NotePrivateSlot(pool, *this, value, true);
  const EntryRef held = message.Held();
  message.Detach();
  pool.ReturnQueueEntry(held);
  return true;
}

// All ones means an empty slot or an unresolved buffer; keys from RequestTypeKey cannot equal it,
// as their low 16 bits are 1.
uint64_t SharedHandleRef::ReadTypeKey(MMSharedPool& pool) const {
  const SharedHandle v = Load();
  if (v.Empty()) return ~uint64_t{0};
  const BufferSlot buffer = pool.GetBufferAddress(v.m_buffer);
  if (!buffer) return ~uint64_t{0};
  return SharedU64(buffer.Address()).Acquire();
}

void SharedHandleRef::Release(MMSharedPool& pool) {
  // A record named by the slot gives up its nested references with its last use.
  SharedObjectRef::ClaimAndRelease(pool, *this);
}

bool TakeFromHandle(sIPCMessagePtr& out, const MMSharedPoolPtr& pool, SharedHandleRef slot) {
  if (!pool || slot.Empty()) return false;
  EntryRef entry;
  // Allocated before the claim, so running out of entries leaves the slot untouched.
  if (!pool->AllocateStackEntry(entry)) return false;
  SharedHandle claimed;
  if (!SharedCounter::TryClaim(slot.Address(), claimed)) {
    pool->ReturnQueueEntry(entry);
    return false;
  }
  const BufferSlot buffer = pool->GetBufferAddress(claimed.m_buffer);
  if (!buffer) {
    // The value cannot be resolved here: put it back rather than lose the reference.
    SharedCounter::Store(slot.Address(), claimed);
    pool->ReturnQueueEntry(entry);
    return false;
  }
  NotePrivateSlot(*pool, slot, claimed, false);  // the entry is marked instead
  entry.m_entry.Buffer().SetRelaxed(claimed.m_buffer);
  entry.m_entry.Word1().SetRelaxed(claimed.m_offset);
  entry.m_entry.Word2().SetRelaxed(0);
  out.Assign(pool, entry, buffer);
  return true;
}

// The slot keeps its value, and the access count is held until `out` is assigned. Failures after
// EnterRead also pass through LeaveRead, which keeps the count balanced.
bool CopyFromHandle(sIPCMessagePtr& out, const MMSharedPoolPtr& pool, SharedHandleRef slot) {
  if (!pool || slot.Empty() || out.IsValid() || !slot.EnterRead()) return false;
  bool copied = false;
  const SharedHandle v = slot.Load();
  if (!v.Empty()) {
    EntryRef entry;
    const BufferSlot buffer = pool->GetBufferAddress(v.m_buffer);
    if (buffer && pool->AllocateStackEntry(entry)) {
      entry.m_entry.Buffer().SetRelaxed(v.m_buffer);
      entry.m_entry.Word1().SetRelaxed(v.m_offset);
      entry.m_entry.Word2().SetRelaxed(0);
      out.AssignUncounted(pool, entry, buffer);
      copied = true;
    }
  }
  slot.LeaveRead(*pool);
  return copied;
}

// The message keeps its own reference, so success raises the buffer's count, say from 1 to 2; a
// filled slot leaves it unchanged.
bool ShareIntoHandle(const sIPCMessagePtr& message, SharedHandleRef slot) {
  if (!message.IsValid()) return false;
  const SharedHandle value{0, 0, message.Entry().Buffer().Relaxed()};
  handoff::Release(message.Buffer());
  uint64_t expected = kEmptyWord;
  if (!SharedU64(slot.Address()).CompareExchange(expected, Pack(value))) return false;
  message.Buffer().RefCount().Add(1);
  NotePrivateSlot(*message.Pool(), slot, value, true);
  return true;
}

uint64_t TypeKeyOf(const sIPCMessagePtr& message) {
  return message.Buffer() ? SharedU64(message.Buffer().Address()).Acquire() : ~uint64_t{0};
}

uint32_t SlotOffsetOf(const sIPCMessagePtr& message) {
  return message.Entry() ? message.Entry().SlotOffset() : 0;
}

bool SetDeliveryWords(sIPCMessagePtr& message, uint32_t wordA, uint32_t wordB) {
  // Entries of sliced buffers keep their slot offset in Word1, which a delivery word would
  // overwrite.
  if (!message.IsValid() || message.Buffer().Sliced()) return false;
  message.Entry().Word1().SetRelaxed(wordA);
  message.Entry().Word2().SetRelaxed(wordB);
  return true;
}

bool TakeIfType(sIPCMessagePtr& target, sIPCMessagePtr& source, uint64_t typeKey) {
  // The key covers type and record size: kTaskKey, type 0x804 and size 48, is 0x0000080400300001.
  // A mismatch leaves both pointers alone.
  if (!source.IsValid() || TypeKeyOf(source) != typeKey) return false;
  target = std::move(source);
  return true;
}

}  // namespace kx_smq_ns
