// Lock-free lists of stack entries and queue slots on list heads in pool memory, and the shared
// slot reference (`SharedHandle`) that payloads embed to point at another slot.
#pragma once

#include <chrono>
#include <cstdint>

#include "messaging/transport/pool/pool_views.h"
#include "messaging/transport/pool/smq_result.h"

namespace kx_smq_ns {

namespace lists {
// Links one held node in front: SMQ_INVALID_ENTRY for an empty handle, SMQ_THRESHOLD_MET when
// the count reached the head's threshold.
[[nodiscard]] SMQResult Push(ListHead head, uint32_t handle, ListNode node);
// Splices a private chain (first handle, last node, count) in front in one step.
[[nodiscard]] bool PushChain(ListHead head, uint32_t first, ListNode last, uint32_t count);
// Detaches the whole list; false when it was empty. `old` is the previous list word.
[[nodiscard]] bool TakeAll(ListHead head, uint64_t& old);
[[nodiscard]] uint32_t Count(ListHead head);
[[nodiscard]] uint32_t HeadHandle(ListHead head);
}  // namespace lists

// A shared slot reference as copied out of pool memory: 8 bytes, access count, slot offset and
// buffer handle. The access count's top bit marks a value whose release a claim left to its
// readers (SharedCounter::ClaimForRelease).
struct SharedHandle {
  static constexpr uint16_t kReleasePending = 0x8000;
  int16_t m_access = 0;
  uint16_t m_offset = 0;
  uint32_t m_buffer = kNoHandle;
  bool Empty() const { return m_buffer == kNoHandle; }
};

class SharedCounter {
 public:
  // How long a claim waits for readers to give back their access count.
  static constexpr std::chrono::seconds kClaimWait{2};
  // Test seam: the wait of later claims (kClaimWait unless set); returns the previous one.
  static std::chrono::milliseconds SetClaimWait(std::chrono::milliseconds wait);
  // Takes the reference at `shared` (8-byte aligned, in pool memory) into `claimed` and empties
  // it, waiting while a reader holds its access count, at most about kClaimWait. False when
  // `claimed` is not empty, there is nothing to take, or a reader kept its access that long (the
  // reference then stays in place).
  // A value marked for release is not taken.
  [[nodiscard]] static bool TryClaim(uint8_t* shared, SharedHandle& claimed);
  // A claim that releases what it takes: as TryClaim, but where a reader keeps its access past
  // the wait the value is marked for release instead of left held, and the last reader to leave
  // it releases it (SharedHandleRef::LeaveRead). False then, and when there is nothing to take.
  [[nodiscard]] static bool ClaimForRelease(uint8_t* shared, SharedHandle& claimed);
  static void Store(uint8_t* shared, const SharedHandle& value);
  // The value; empty for one marked for release, which no reader may take a use of.
  [[nodiscard]] static SharedHandle Load(uint8_t* shared);

 private:
  static bool Claim(uint8_t* shared, SharedHandle& claimed, bool markOnGivingUp);
};

}  // namespace kx_smq_ns
