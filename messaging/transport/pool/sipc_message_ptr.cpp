// Message references: release with recycling on the last reference, duplication and transfer.
#include "messaging/transport/pool/sipc_message_ptr.h"

#include "messaging/transport/pool/handoff_sync.h"
#include "messaging/transport/pool/mm_shared_pool.h"
#include "messaging/transport/pool/ownership_ledger.h"

namespace kx_smq_ns {

// A reference here is a held stack entry plus one count on a whole buffer, or on one slot of a
// sliced buffer. The Assign variants first release what the pointer held, then adopt an entry, and
// differ in who marks it in the ownership ledger. Release drops the counts and either recycles the
// buffer together with the entry or returns the entry alone. Moving passes on the mark with the
// other fields and leaves the source empty, so its destructor releases nothing.
sIPCMessagePtr& sIPCMessagePtr::operator=(sIPCMessagePtr&& other) noexcept {
  if (this != &other) {
    Release();
    m_pool = std::move(other.m_pool);
    m_entry = std::exchange(other.m_entry, StackEntry());
    m_handle = std::exchange(other.m_handle, kNoHandle);
    m_buffer = std::exchange(other.m_buffer, BufferSlot());
    m_marked = std::exchange(other.m_marked, false);
  }
  return *this;
}

void sIPCMessagePtr::Assign(const MMSharedPoolPtr& pool, EntryRef entry, BufferSlot buffer) {
  Assign(MMSharedPoolPtr(pool), entry, buffer);
}

void sIPCMessagePtr::Assign(MMSharedPoolPtr&& pool, EntryRef entry, BufferSlot buffer) {
  AssignUncounted(std::move(pool), entry, buffer);
  // Marking comes after the adoption, because Mark works on the new m_handle and the old entry's
  // mark went with Release.
  Mark();
}

void sIPCMessagePtr::AssignUncounted(MMSharedPoolPtr&& pool, EntryRef entry, BufferSlot buffer) {
  Release();
  m_pool = std::move(pool);
  m_entry = entry.m_entry;
  m_handle = entry.m_handle;
  m_buffer = buffer;
  handoff::Acquire(m_buffer);
}

void sIPCMessagePtr::AssignMarked(MMSharedPoolPtr&& pool, EntryRef entry, BufferSlot buffer) {
  AssignUncounted(std::move(pool), entry, buffer);
  // Only the local flag is set, as the caller has already marked the entry; without a ledger it
  // stays false.
  m_marked = m_pool->LedgerOf(m_handle) != nullptr;
}

void sIPCMessagePtr::AssignUncounted(const MMSharedPoolPtr& pool, EntryRef entry,
                                     BufferSlot buffer) {
  AssignUncounted(MMSharedPoolPtr(pool), entry, buffer);
}

void sIPCMessagePtr::Mark() {
  if (m_marked || !m_pool) return;
  if (OwnershipLedger* ledger = m_pool->LedgerOf(m_handle)) {
    ledger->MarkEntry(HandleIndex(m_handle));
    m_marked = true;
  }
}

void sIPCMessagePtr::Disown() {
  if (!m_marked) return;
  if (OwnershipLedger* ledger = m_pool->LedgerOf(m_handle))
    ledger->UnmarkEntry(HandleIndex(m_handle));
  m_marked = false;
}

void sIPCMessagePtr::Clear() {
  m_pool.Reset();
  m_entry = StackEntry();
  m_handle = kNoHandle;
  m_buffer = BufferSlot();
  m_marked = false;
}

void sIPCMessagePtr::Detach() {
  Disown();
  Clear();
}

// The ledger entry stays marked, since only this pointer's own flag is cleared.
void sIPCMessagePtr::DetachKeepingMark() { Clear(); }

void sIPCMessagePtr::ReleaseHeld() {
  // Unmarked first: a kill during the release must not have the daemon release it again.
  Disown();
  if (IsValid() && m_buffer) {
    MMSharedPool& pool = *m_pool;
    const EntryRef e = Held();
    SharedI32 refs = m_buffer.RefCount();
    // Done before the count drops, since from then on another holder may be the last and recycle
    // the buffer.
    handoff::Release(m_buffer);
    if (!m_buffer.Sliced()) {
      if (refs.Sub(1) == 1)
        pool.RecycleBuffer(m_buffer, e);
      else
        pool.ReturnQueueEntry(e);
    } else {
      // The buffer count is touched only when the slot's usage was 1. With two slots in use,
      // ending one takes the buffer count from 2 to 1, and just the entry is returned.
      const uint32_t slot = m_entry.SlotOffset();
      // The slot offset comes from shared memory: a usage count it cannot name is ignored.
      if (BufferSlot::SlotUsable(slot, pool.Stride()) && m_buffer.SlotUsage(slot).Sub(1) == 1 &&
          refs.Sub(1) == 1)
        pool.RecycleSlicedBuffer(m_buffer, e);
      else
        pool.ReturnQueueEntry(e);
    }
  }
  Clear();
}

bool sIPCMessagePtr::Duplicate(sIPCMessagePtr& out) const {
  if (!IsValid() || !m_buffer) return false;
  EntryRef e;
  if (!m_pool->AllocateStackEntry(e)) return false;
  e.m_entry.Buffer().SetRelaxed(m_entry.Buffer().Relaxed());
  e.m_entry.Word1().SetRelaxed(m_entry.Word1().Relaxed());
  e.m_entry.Word2().SetRelaxed(m_entry.Word2().Relaxed());
  if (!m_buffer.Sliced()) {
    // Counted only after an entry was obtained, so a failed allocation has no count to undo.
    m_buffer.RefCount().Add(1);
  } else {
    const uint32_t slot = m_entry.SlotOffset();
    if (!BufferSlot::SlotUsable(slot, m_pool->Stride())) {
      m_pool->ReturnQueueEntry(e);
      return false;
    }
    m_buffer.SlotUsage(slot).Add(1);
  }
  out.Assign(m_pool, e, m_buffer);
  return true;
}

}  // namespace kx_smq_ns
