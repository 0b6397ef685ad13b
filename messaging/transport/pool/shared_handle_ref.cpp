// Shared slot references: sharing, transfer, claim and release, and the moves to and from
// message pointers.
#include "messaging/transport/pool/shared_handle_ref.h"

#include <cstring>

#include "messaging/transport/pool/shared_atomic.h"

namespace kx_smq_ns {
namespace {

constexpr uint64_t Pack(const SharedHandle& v) {
  return uint64_t{static_cast<uint16_t>(v.m_access)} | (uint64_t{v.m_offset} << 16) |
         (uint64_t{v.m_buffer} << 32);
}
constexpr uint64_t kEmptyWord = uint64_t{kNoHandle} << 32;

uint32_t EntryBuffer(const uint8_t* entry) {
  return SharedU32(const_cast<uint8_t*>(entry) + entry::kBuffer).Relaxed();
}

}  // namespace

void SharedHandleRef::EnterRead() const { SharedU64(m_slot).Add(1); }
void SharedHandleRef::LeaveRead() const { SharedU64(m_slot).Sub(1); }

bool SharedHandleRef::Share(SharedHandleRef destination) const {
  if (Empty() || !destination.Empty()) return false;
  EnterRead();
  SharedHandle value = Load();
  bool shared = false;
  if (!value.Empty()) {
    value.m_access = 0;
    SharedU64 dest(destination.m_slot);
    uint64_t expected = dest.Acquire();
    // Retry while the destination is still empty (only its access count moved).
    while ((expected >> 32) == kNoHandle) {
      const uint64_t emptyWithReaders = expected;
      if (dest.CompareExchange(expected, Pack(value) | (emptyWithReaders & 0xFFFF))) {
        shared = true;
        break;
      }
    }
  }
  LeaveRead();
  return shared;
}

bool SharedHandleRef::Transfer(sIPCMessagePtr& message) {
  if (!Empty() || !message.IsValid()) return false;
  uint8_t* entry = message.Entry();
  const SharedHandle value{0,
                           static_cast<uint16_t>(SharedU32(entry + entry::kWord1).Relaxed()),
                           EntryBuffer(entry)};
  uint64_t expected = kEmptyWord;
  if (!SharedU64(m_slot).CompareExchange(expected, Pack(value))) return false;
  // The reference now lives in the slot: the entry goes back without its buffer.
  MMSharedPool& pool = *message.Pool();
  pool.ReturnQueueEntry(EntryRef{entry, message.Handle()});
  message.Detach();
  return true;
}

uint64_t SharedHandleRef::ReadTypeKey(MMSharedPool& pool) const {
  const SharedHandle v = Load();
  if (v.Empty()) return ~uint64_t{0};
  uint8_t* buffer = pool.GetBufferAddress(v.m_buffer);
  if (!buffer) return ~uint64_t{0};
  return SharedU64(buffer).Acquire();
}

void SharedHandleRef::Release(MMSharedPool& pool) {
  SharedHandle claimed;
  if (SharedCounter::TryClaim(m_slot, claimed)) pool.ReleaseClaimed(claimed);
}

bool TakeFromHandle(sIPCMessagePtr& out, const MMSharedPoolPtr& pool, SharedHandleRef slot) {
  if (!pool || slot.Empty()) return false;
  EntryRef entry;
  if (!pool->AllocateStackEntry(entry)) return false;
  SharedHandle claimed;
  if (!SharedCounter::TryClaim(slot.Address(), claimed)) {
    pool->ReturnQueueEntry(entry);
    return false;
  }
  uint8_t* buffer = pool->GetBufferAddress(claimed.m_buffer);
  if (!buffer) {
    // The value cannot be resolved here: put it back rather than lose the reference.
    SharedCounter::Store(slot.Address(), claimed);
    pool->ReturnQueueEntry(entry);
    return false;
  }
  SharedU32(entry.m_address + entry::kBuffer).SetRelaxed(claimed.m_buffer);
  SharedU32(entry.m_address + entry::kWord1).SetRelaxed(claimed.m_offset);
  SharedU32(entry.m_address + entry::kWord2).SetRelaxed(0);
  out.Assign(pool, entry, buffer);
  return true;
}

bool CopyFromHandle(sIPCMessagePtr& out, const MMSharedPoolPtr& pool, SharedHandleRef slot) {
  if (!pool || slot.Empty() || out.IsValid()) return false;
  slot.EnterRead();
  bool copied = false;
  const SharedHandle v = slot.Load();
  if (!v.Empty()) {
    EntryRef entry;
    uint8_t* buffer = pool->GetBufferAddress(v.m_buffer);
    if (buffer && pool->AllocateStackEntry(entry)) {
      SharedU32(entry.m_address + entry::kBuffer).SetRelaxed(v.m_buffer);
      SharedU32(entry.m_address + entry::kWord1).SetRelaxed(v.m_offset);
      SharedU32(entry.m_address + entry::kWord2).SetRelaxed(0);
      out.Assign(pool, entry, buffer);
      copied = true;
    }
  }
  slot.LeaveRead();
  return copied;
}

bool ShareIntoHandle(const sIPCMessagePtr& message, SharedHandleRef slot) {
  if (!message.IsValid()) return false;
  const SharedHandle value{0, 0, EntryBuffer(message.Entry())};
  uint64_t expected = kEmptyWord;
  if (!SharedU64(slot.Address()).CompareExchange(expected, Pack(value))) return false;
  SharedI32(message.Buffer() + buffer::kRefCount).Add(1);
  return true;
}

uint64_t TypeKeyOf(const sIPCMessagePtr& message) {
  return message.Buffer() ? SharedU64(message.Buffer()).Acquire() : ~uint64_t{0};
}

uint32_t SlotOffsetOf(const sIPCMessagePtr& message) {
  return message.Entry() ? SharedU32(message.Entry() + entry::kWord1).Relaxed() & 0xFFFF : 0;
}

bool SetDeliveryWords(sIPCMessagePtr& message, uint32_t wordA, uint32_t wordB) {
  if (!message.IsValid() || (SharedU32(message.Buffer() + buffer::kKind).Acquire() & 1) != 0)
    return false;
  SharedU32(message.Entry() + entry::kWord1).SetRelaxed(wordA);
  SharedU32(message.Entry() + entry::kWord2).SetRelaxed(wordB);
  return true;
}

bool TakeIfType(sIPCMessagePtr& target, sIPCMessagePtr& source, uint64_t typeKey) {
  if (!source.IsValid() || TypeKeyOf(source) != typeKey) return false;
  target = std::move(source);
  return true;
}

}  // namespace kx_smq_ns
