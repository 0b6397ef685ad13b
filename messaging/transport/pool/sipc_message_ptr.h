// A process's counted reference to one pool buffer (or one slot of a sliced buffer) through a
// held stack entry: the common core of message and request pointers. While a client process
// holds the reference, its entry is marked in the process's ownership ledger, so that the
// daemon gives the reference back when the process is killed.
#pragma once

#include <cstdint>
#include <utility>

#include "messaging/transport/pool/mm_shared_pool_ptr.h"
#include "messaging/transport/pool/pool_views.h"

namespace kx_smq_ns {

class sIPCMessagePtr {
 public:
  sIPCMessagePtr() = default;
  sIPCMessagePtr(const sIPCMessagePtr&) = delete;
  sIPCMessagePtr& operator=(const sIPCMessagePtr&) = delete;
  sIPCMessagePtr(sIPCMessagePtr&& other) noexcept { *this = std::move(other); }
  sIPCMessagePtr& operator=(sIPCMessagePtr&& other) noexcept;
  ~sIPCMessagePtr() { Release(); }

  // Drops what this reference held and takes over a held entry and the buffer it carries; the
  // caller has already counted the reference on the buffer (or its slot).
  void Assign(const MMSharedPoolPtr& pool, EntryRef entry, BufferSlot buffer);
  // The same with a pool reference that is handed over, which spares a count up and down.
  void Assign(MMSharedPoolPtr&& pool, EntryRef entry, BufferSlot buffer);
  // The same for a reference whose count the caller has not taken yet: it is marked as this
  // process's (Mark) only once counted.
  void AssignUncounted(const MMSharedPoolPtr& pool, EntryRef entry, BufferSlot buffer);
  // The same with a pool reference that is handed over.
  void AssignUncounted(MMSharedPoolPtr&& pool, EntryRef entry, BufferSlot buffer);
  // The same as Assign for an entry the caller marked as this process's before it took it (a
  // queue's reader, see MMSharedPool::PopQueue).
  void AssignMarked(MMSharedPoolPtr&& pool, EntryRef entry, BufferSlot buffer);

  bool IsValid() const {
    return m_pool && m_handle != kNoHandle && m_entry && m_entry.Buffer().Relaxed() != kNoHandle;
  }
  // Drops this reference: the buffer is recycled with its last reference. An empty reference
  // (no pool) holds nothing, so callers need no check of their own.
  void Release() {
    if (m_pool) ReleaseHeld();
  }
  // A further reference to the same buffer (or slot) on a new stack entry; false when none is free.
  [[nodiscard]] bool Duplicate(sIPCMessagePtr& out) const;
  // Gives up the reference without releasing it (the entry now belongs to a queue).
  void Detach();
  // Ownership marks around a hand-off: Disown before the entry is pushed or linked where others
  // own it, Mark again when that failed. Both are nothing when already in that state.
  void Disown();
  void Mark();
  // Gives up the pointer but keeps the mark: the caller keeps the entry in its own memory and
  // assigns it to a pointer again later.
  void DetachKeepingMark();

  BufferSlot Buffer() const { return m_buffer; }
  uint8_t* Data() const { return m_buffer.Data(); }
  StackEntry Entry() const { return m_entry; }
  EntryRef Held() const { return EntryRef{m_entry, m_handle}; }
  uint32_t Handle() const { return m_handle; }
  const MMSharedPoolPtr& Pool() const { return m_pool; }

 private:
  void ReleaseHeld();
  void Clear();

  MMSharedPoolPtr m_pool;
  StackEntry m_entry;
  uint32_t m_handle = kNoHandle;
  BufferSlot m_buffer;
  bool m_marked = false;
};

}  // namespace kx_smq_ns
