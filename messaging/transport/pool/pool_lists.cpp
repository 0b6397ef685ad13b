// Lock-free list operations on list heads in pool memory, and shared slot references.
#include "messaging/transport/pool/pool_lists.h"

#include <sched.h>

#include <atomic>
#include <chrono>

#include "messaging/transport/pool/shared_atomic.h"

namespace kx_smq_ns {
namespace {

constexpr auto ListWord = ListHead::MakeWord;
constexpr auto CountTag = ListHead::CountTagOf;
constexpr auto Head = ListHead::HeadOf;

constexpr uint64_t PackHandle(const SharedHandle& v) {
  return uint64_t{static_cast<uint16_t>(v.m_access)} | (uint64_t{v.m_offset} << 16) |
         (uint64_t{v.m_buffer} << 32);
}
constexpr SharedHandle UnpackHandle(uint64_t w) {
  return SharedHandle{static_cast<int16_t>(w & 0xFFFF), static_cast<uint16_t>(w >> 16),
                      static_cast<uint32_t>(w >> 32)};
}

}  // namespace

namespace lists {

SMQResult Push(ListHead head, uint32_t handle, ListNode node) {
  if (handle == kNoHandle || !node) return SMQ_INVALID_ENTRY;
  SharedU64 word = head.Word();
  SharedU32 next = node.Next();
  uint64_t old = word.Acquire();
  for (;;) {
    next.SetRelaxed(Head(old));
    if (word.CompareExchange(old, ListWord(CountTag(old) + kTagUnit + 1, handle))) break;
  }
  const uint32_t threshold = head.Threshold().Acquire();
  return (CountTag(old) & kCountMask) + 1 == threshold ? SMQ_THRESHOLD_MET : SMQ_OK;
}

bool PushChain(ListHead head, uint32_t first, ListNode last, uint32_t count) {
  if (first == kNoHandle || !last || count == 0) return false;
  SharedU64 word = head.Word();
  SharedU32 next = last.Next();
  uint64_t old = word.Acquire();
  for (;;) {
    next.SetRelaxed(Head(old));
    if (word.CompareExchange(old, ListWord(CountTag(old) + count + kTagUnit, first))) return true;
  }
}

bool TakeAll(ListHead head, uint64_t& old) {
  SharedU64 word = head.Word();
  old = word.Acquire();
  for (;;) {
    if (Head(old) == kNoHandle) return false;
    if (word.CompareExchange(old, ListWord((CountTag(old) + kTagUnit) & ~kCountMask, kNoHandle)))
      return true;
  }
}

uint32_t Count(ListHead head) { return head.CountTag().Fenced() & kCountMask; }
uint32_t HeadHandle(ListHead head) { return head.Head().Fenced(); }

}  // namespace lists

void SharedCounter::Store(uint8_t* shared, const SharedHandle& value) {
  SharedU64(shared).Release(PackHandle(value));
}

SharedHandle SharedCounter::Load(uint8_t* shared) {
  const SharedHandle v = UnpackHandle(SharedU64(shared).Acquire());
  return (static_cast<uint16_t>(v.m_access) & SharedHandle::kReleasePending) != 0 ? SharedHandle{}
                                                                                  : v;
}

namespace {
std::atomic<int64_t> g_claimWaitMs{
    std::chrono::duration_cast<std::chrono::milliseconds>(SharedCounter::kClaimWait).count()};
}  // namespace

std::chrono::milliseconds SharedCounter::SetClaimWait(std::chrono::milliseconds wait) {
  return std::chrono::milliseconds(g_claimWaitMs.exchange(wait.count()));
}

bool SharedCounter::TryClaim(uint8_t* shared, SharedHandle& claimed) {
  return Claim(shared, claimed, false);
}

bool SharedCounter::ClaimForRelease(uint8_t* shared, SharedHandle& claimed) {
  return Claim(shared, claimed, true);
}

bool SharedCounter::Claim(uint8_t* shared, SharedHandle& claimed, bool markOnGivingUp) {
  if (!claimed.Empty()) return false;
  SharedU64 word(shared);
  uint64_t cur = word.Acquire();
  std::chrono::steady_clock::time_point giveUp{};
  for (uint32_t yields = 0;;) {
    SharedHandle v = UnpackHandle(cur);
    if (v.Empty() || (static_cast<uint16_t>(v.m_access) & SharedHandle::kReleasePending) != 0)
      return false;
    // Only a value without readers may be taken; otherwise wait for them to finish.
    v.m_access = 0;
    uint64_t expected = PackHandle(v);
    if (word.CompareExchange(expected, PackHandle(SharedHandle{}))) {
      claimed = v;
      return true;
    }
    cur = expected;
    if (UnpackHandle(cur).m_access == 0) continue;
    // A reader holds its access for a few instructions; one killed there never gives it back.
    // The wait is bounded so that no claimer (the daemon's release of a gone process among them)
    // waits for good. At the bound a taking claim leaves the value where it is and goes on as if
    // there were nothing to take; a releasing one marks it, so that a reader that was only
    // stopped or descheduled releases it when it leaves (one killed there leaves it held).
    if (++yields % 64 == 0) {
      const auto now = std::chrono::steady_clock::now();
      if (giveUp == std::chrono::steady_clock::time_point{}) {
        giveUp = now + std::chrono::milliseconds(g_claimWaitMs.load(std::memory_order_relaxed));
      } else if (now >= giveUp) {
        if (!markOnGivingUp) return false;
        // Marked only while readers remain: once they have gone the value is claimed above.
        expected = cur;
        if ((cur & 0x7FFF) != 0 &&
            word.CompareExchange(expected, cur | SharedHandle::kReleasePending))
          return false;
        cur = expected;
        continue;
      }
    }
    sched_yield();
  }
}

}  // namespace kx_smq_ns
