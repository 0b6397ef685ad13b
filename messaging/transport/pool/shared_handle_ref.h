// Operations on a shared slot reference in pool memory (8 bytes: 16-bit access count, 16-bit
// slot offset, 32-bit buffer handle; empty = 0, 0, -1), and the moves of references between
// such slots and message pointers. Moving a reference never changes a count; copying into a
// slot (Share, CopyFromHandle) leaves the count to the caller; ShareIntoHandle and
// DuplicateObject add one. Nothing here throws or logs: failures are results, and a failed
// operation leaves its source intact.
#pragma once

#include <cstdint>

#include "messaging/transport/pool/mm_shared_pool.h"
#include "messaging/transport/pool/pool_lists.h"
#include "messaging/transport/pool/sipc_message_ptr.h"

namespace kx_smq_ns {

// The slot of a record: its usage count lies at buffer + 16 + offset, its payload 8 bytes on.
constexpr uint32_t kSlotBase = 16;
constexpr uint32_t kSlotPayload = 8;

class SharedHandleRef {
 public:
  explicit SharedHandleRef(uint8_t* slot) : m_slot(slot) {}
  uint8_t* Address() const { return m_slot; }
  SharedHandle Load() const { return SharedCounter::Load(m_slot); }
  bool Empty() const { return Load().Empty(); }

  // Copies this slot's value into an empty destination without counting. False when this slot
  // is empty (also when it empties while being shared) or the destination is not empty.
  bool Share(MMSharedPool& pool, SharedHandleRef destination) const;
  // Moves a message pointer's reference into this empty slot; the pointer becomes empty.
  bool Transfer(sIPCMessagePtr& message);
  // The type key (type word high, kind word low) of the named buffer; all ones when empty or
  // unresolvable.
  uint64_t ReadTypeKey(MMSharedPool& pool) const;
  // Claims the value and drops it: a whole-buffer reference, or one use of a record (with its
  // nested references at the last).
  void Release(MMSharedPool& pool);

  // Readers announce themselves so that a claim waits until they are done. The last reader to
  // leave a value that a releasing claim gave up waiting for releases it. The access count has
  // 15 bits under the release mark: at its top (readers killed inside a read leave their count)
  // a further reader is refused, false, rather than carried into the mark and the slot offset;
  // only a reader that entered leaves.
  [[nodiscard]] bool EnterRead() const;
  void LeaveRead(MMSharedPool& pool) const;

 private:
  uint8_t* m_slot;
};

// A reference stored into (`holds`) or taken out of a slot in this process's own memory rather
// than the pool's is counted on the process's ownership ledger; nothing for a pool slot. The
// operations here do it themselves; callers that move a value by hand call it.
void NotePrivateSlot(MMSharedPool& pool, SharedHandleRef slot, const SharedHandle& value,
                     bool holds);
// Moves the reference held by a slot into `out` (taking a free stack entry without waiting).
bool TakeFromHandle(sIPCMessagePtr& out, const MMSharedPoolPtr& pool, SharedHandleRef slot);
// Makes the empty `out` refer to what the slot names, leaving it in place; takes no count.
bool CopyFromHandle(sIPCMessagePtr& out, const MMSharedPoolPtr& pool, SharedHandleRef slot);
// Stores a further reference to the message's whole buffer into an empty slot (count + 1).
bool ShareIntoHandle(const sIPCMessagePtr& message, SharedHandleRef slot);
// A further reference on a new stack entry: to the slot for a sliced buffer, else the buffer.
inline bool DuplicateObject(const sIPCMessagePtr& message, sIPCMessagePtr& out) {
  return message.Duplicate(out);
}
// Stores the two delivery words into the stack entry; refused for a sliced buffer.
bool SetDeliveryWords(sIPCMessagePtr& message, uint32_t wordA, uint32_t wordB);
// Takes over `source` when its buffer carries the given type key; otherwise nothing changes.
bool TakeIfType(sIPCMessagePtr& target, sIPCMessagePtr& source, uint64_t typeKey);
// The type key of the buffer a pointer refers to (all ones when none).
uint64_t TypeKeyOf(const sIPCMessagePtr& message);
// The slot offset of a pointer to a record (low 16 bits of the first delivery word).
uint32_t SlotOffsetOf(const sIPCMessagePtr& message);

}  // namespace kx_smq_ns
