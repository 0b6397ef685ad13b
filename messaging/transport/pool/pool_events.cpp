// Events, semaphores and ready flags on futex words in pool memory.
#include "messaging/transport/pool/pool_events.h"

#include <time.h>

#include "messaging/transport/pool/shared_atomic.h"
#include "platform/shared_futex.h"

namespace kx_smq_ns {
namespace {

int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// Remaining milliseconds to a deadline (-1 when there is none), 0 once it passed.
int64_t Remaining(int64_t deadline) {
  if (deadline < 0) return -1;
  const int64_t left = deadline - NowMs();
  return left > 0 ? left : 0;
}

}  // namespace

void SemaphoreRelease(FutexWord word, uint32_t maximum) {
  SharedU32 count = word.Value();
  uint32_t v = count.Acquire();
  while (v < maximum && !count.CompareExchange(v, v + 1)) {
  }
  // Waiters sleep only on a count of 0, so only the release that lifts it from 0 wakes one; a
  // woken waiter that leaves counts behind wakes the next (SemaphoreWait). This saves a system
  // call on every release while the count is above 0.
  if (v == 0) kx_platform_ns::SharedFutexWake(word.Word(), 1);
}

bool SemaphoreWait(FutexWord word, int64_t timeout_ms) {
  const int64_t deadline = timeout_ms < 0 ? -1 : NowMs() + timeout_ms;
  SharedU32 count = word.Value();
  bool slept = false;
  for (;;) {
    uint32_t v = count.Acquire();
    while (v > 0) {
      if (count.CompareExchange(v, v - 1)) {
        if (slept && v > 1) kx_platform_ns::SharedFutexWake(word.Word(), 1);  // pass the wake on
        return true;
      }
    }
    const int64_t left = Remaining(deadline);
    if (left == 0) return false;
    kx_platform_ns::SharedFutexWait(word.Word(), 0, left);
    slept = true;
  }
}

bool ReadyWait(FutexWord word, int64_t timeout_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    if (word.Value().Acquire() != 0) return true;
    const int64_t left = Remaining(deadline);
    if (left == 0) return false;
    kx_platform_ns::SharedFutexWait(word.Word(), 0, left);
  }
}

void ReadySet(FutexWord word) {
  word.Value().Release(1);
  kx_platform_ns::SharedFutexWake(word.Word(), -1);
}

void EventSet(FutexWord word, int32_t waiters) {
  // The word counts wakes not yet taken, so the event is a semaphore bounded by the waiters seen.
  // A woken waiter takes its wake only when it runs, so a set that finds one pending still adds
  // one while more waiters are counted than wakes are pending; otherwise sets before the first
  // woken waiter runs would wake only one waiter.
  SemaphoreRelease(word, waiters > 1 ? static_cast<uint32_t>(waiters) : 1);
}

SMQResult EventWait(FutexWord word, int64_t timeout_ms) {
  return SemaphoreWait(word, timeout_ms) ? SMQ_SIGNALLED : SMQ_TIMED_OUT;
}

}  // namespace kx_smq_ns
