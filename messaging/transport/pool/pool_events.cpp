// Events, semaphores and ready flags on futex words in pool memory.
#include "messaging/transport/pool/pool_events.h"

#include <time.h>

#include "messaging/transport/pool/shared_atomic.h"
#include "platform/shared_futex.h"

namespace kx_smq_ns {
int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

int64_t TimeoutLeft(int64_t timeout_ms, int64_t start_ns) {
  if (timeout_ms < 0) return timeout_ms;
  const int64_t left = timeout_ms - (MonotonicNs() - start_ns) / 1000000;
  return left > 0 ? left : 0;
}

namespace {

int64_t NowMs() { return MonotonicNs() / 1000000; }

// Remaining milliseconds to a deadline (-1 when there is none), 0 once it passed.
int64_t Remaining(int64_t deadline) {
  if (deadline < 0) return -1;
  const int64_t left = deadline - NowMs();
  return left > 0 ? left : 0;
}

}  // namespace

// The low half of a semaphore word is its count, the high half the number of waiters that sleep
// or are about to sleep on it. A release wakes only when someone sleeps, so a waiter that is
// counted but still polling, or about to re-check, costs the releasing side no system call. A
// sleeper that is killed stays in the high half: releases then wake as if it slept, which costs a
// system call but never a wake-up.
namespace {
constexpr uint32_t kWaiterCountMask = 0xFFFF;
constexpr uint32_t kSleeper = 0x10000;
uint32_t CountOf(uint32_t v) { return v & kWaiterCountMask; }
uint32_t SleepersOf(uint32_t v) { return v >> 16; }
}  // namespace

void SemaphoreRelease(FutexWord word, uint32_t maximum) {
  SharedU32 value = word.Value();
  uint32_t v = value.Acquire();
  while (CountOf(v) < maximum && !value.CompareExchange(v, v + 1)) {
  }
  // Sleepers sleep only on a count of 0, so only the release that lifts it from 0 wakes one; a
  // woken waiter that leaves counts behind wakes the next (SemaphoreWait). This saves a system
  // call on every release while the count is above 0.
  if (CountOf(v) == 0 && SleepersOf(v) != 0) kx_platform_ns::SharedFutexWake(word.Word(), 1);
}

bool SemaphoreWait(FutexWord word, int64_t timeout_ms, AdaptiveSpin* spin) {
  const int64_t deadline = timeout_ms < 0 ? -1 : NowMs() + timeout_ms;
  SharedU32 value = word.Value();
  bool spun = spin == nullptr || timeout_ms == 0;
  bool sleeper = false;  // counted in the high half
  bool slept = false;
  for (;;) {
    uint32_t v = value.Acquire();
    while (CountOf(v) > 0) {
      const uint32_t after = v - 1 - (sleeper ? kSleeper : 0);
      if (value.CompareExchange(v, after)) {
        // Pass the wake on to the next sleeper when counts are left.
        if (slept && CountOf(after) > 0 && SleepersOf(after) != 0)
          kx_platform_ns::SharedFutexWake(word.Word(), 1);
        return true;
      }
    }
    if (!spun) {
      spun = true;
      if (spin->Spin([&value] { return CountOf(value.Acquire()) > 0; })) continue;
    }
    const int64_t left = Remaining(deadline);
    if (left == 0) {
      if (sleeper) value.Sub(kSleeper);
      return false;
    }
    if (!sleeper) {
      // Counted before the count is read again: a release from here on sees this sleeper.
      v = value.Add(kSleeper) + kSleeper;
      sleeper = true;
      if (CountOf(v) > 0) continue;
    }
    kx_platform_ns::SharedFutexWait(word.Word(), v, left);
    slept = true;
  }
}

uint32_t SemaphoreSleepers(FutexWord word) { return SleepersOf(word.Value().Acquire()); }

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
  return SemaphoreWait(word, timeout_ms, nullptr) ? SMQ_SIGNALLED : SMQ_TIMED_OUT;
}

}  // namespace kx_smq_ns
