// Counted references between records of sliced pool buffers: a record lives while its slot's
// usage count is above 0, and a record that holds references to other records gives them up
// when its own last use goes. The nested references of each record type are listed in
// NestedReferences (request_types.h); a data message named by a record is released as a
// whole-buffer reference.
#pragma once

#include <cstdint>

#include "messaging/transport/pool/mm_shared_pool.h"
#include "messaging/transport/pool/shared_handle_ref.h"

namespace kx_smq_ns {

// A use of one record, taken by a counted read; released when the pointer goes.
class RecordPtr {
 public:
  RecordPtr() = default;
  RecordPtr(const RecordPtr&) = delete;
  RecordPtr& operator=(const RecordPtr&) = delete;
  RecordPtr(RecordPtr&& other) noexcept { *this = std::move(other); }
  RecordPtr& operator=(RecordPtr&& other) noexcept;
  ~RecordPtr() { Release(); }

  bool IsValid() const { return m_payload != nullptr; }
  uint8_t* Payload() const { return m_payload; }
  uint32_t BufferHandle() const { return m_buffer; }
  uint16_t SlotOffset() const { return m_offset; }
  // Gives up the use by the record type's rule.
  void Release();

 private:
  friend struct SharedObjectRef;
  MMSharedPoolPtr m_pool;
  uint32_t m_buffer = kNoHandle;
  uint16_t m_offset = 0;
  uint8_t* m_payload = nullptr;
};

struct SharedObjectRef {
  // Copies a set reference into an empty place and counts one more use of the record.
  static bool AddRef(SharedHandleRef source, MMSharedPool& pool, SharedHandleRef destination);
  // A counted read of the record a reference names. With a type key, a slot of another record
  // type is refused. False (and no use taken) when the reference is empty or unresolvable.
  static bool Read(const MMSharedPoolPtr& pool, SharedHandleRef reference, RecordPtr& out,
                   uint64_t typeKey = 0);
  // Gives up one use of a record (or a whole-buffer reference) by its type's rule.
  static void Release(MMSharedPool& pool, const SharedHandle& reference);
  // Empties the place and releases what it held; nothing when empty. Where a reader keeps its
  // access past the claim's wait, that reader releases it when it leaves.
  static void ClaimAndRelease(MMSharedPool& pool, SharedHandleRef place);
};

// Gives up one use of the record slot a held message pointer (request pointer) refers to: at
// the last use its nested references are released and the buffer goes with its last slot;
// otherwise only the stack entry is returned. The pointer becomes empty.
void ReleaseRequest(sIPCMessagePtr& request);

// Releases the nested references of a record whose last use went (the reset hook first).
void ReleaseRecordContents(MMSharedPool& pool, BufferSlot buffer, uint8_t* payload);

// Called before a record of the given type is freed, to reset state kept beside it in this
// process (a task's callable). One hook per process; null for none.
using RecordResetHook = void (*)(uint32_t requestType, uint8_t* payload);
void SetRecordResetHook(RecordResetHook hook);

}  // namespace kx_smq_ns
