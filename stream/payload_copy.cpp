// Copy assignments of carried payloads, keyed by class code.
#include "stream/payload_copy.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>

namespace kx_core_ns {

namespace {

// One slot per class code: filled during static initialisation, read without a lock later.
std::array<std::atomic<PayloadCopyFn>, 65536> g_copyFunctions;

// Must stay in ascending order because RequestCopiesClass does a binary search here. A code
// missing from the list still gets copied, but by streaming.
constexpr uint16_t kRequestCodes[] = {15,  17,  19,  21,  25,  31,  35,  37,  39,
                                      41,  43,  45,  47,  49,  57,  59,  111, 159,
                                      161, 165, 167, 169, 173, 175, 259, 355, 519};
// Differs from the request list in both directions: 17 is only there and 65 only here, so one
// class can be copied by assignment in one carrier and by streaming in the other.
constexpr uint16_t kReplyCodes[] = {15,  21,  47,  65,  67,  69,  71,  73,  87,  89,  93,  97,
                                    105, 107, 111, 113, 115, 117, 119, 127, 129, 131, 135, 137,
                                    139, 141, 145, 147, 151, 159, 165, 167, 169, 177, 179, 189,
                                    193, 227, 355, 489, 495, 521, 523, 525, 527};
static_assert(std::is_sorted(std::begin(kRequestCodes), std::end(kRequestCodes)));
static_assert(std::is_sorted(std::begin(kReplyCodes), std::end(kReplyCodes)));

}  // namespace

void RegisterPayloadCopy(uint16_t code, PayloadCopyFn fn) {
  PayloadCopyFn none = nullptr;
  // The exchange succeeds only while the slot is null, so a second registration for a code leaves
  // the first function in place. A uint16_t code cannot index past the 65536 slots.
  g_copyFunctions[code].compare_exchange_strong(none, fn, std::memory_order_acq_rel);
}

PayloadCopyFn FindPayloadCopy(uint16_t code) {
  return g_copyFunctions[code].load(std::memory_order_acquire);
}

bool RequestCopiesClass(uint16_t code) {
  return std::binary_search(std::begin(kRequestCodes), std::end(kRequestCodes), code);
}

bool ReplyCopiesClass(uint16_t code) {
  return std::binary_search(std::begin(kReplyCodes), std::end(kReplyCodes), code);
}

void CopyPayloadContent(kx_stream_ns::Streamable& target, const kx_stream_ns::Streamable& source,
                        bool (*copiesClass)(uint16_t)) {
  if (&target == &source) return;
  const uint16_t code = target.GetVerClsId().code;
  // Code 0 skips the lookup and goes straight to streaming.
  if (code != 0 && copiesClass(code)) {
    // A null or false result falls through to streaming. CopyAssignAs returns false before it
    // touches the target, so no half-assigned state is left behind.
    if (PayloadCopyFn fn = FindPayloadCopy(code); fn && fn(target, source)) return;
  }
  target.AssignByStreaming(source);
}

}  // namespace kx_core_ns
