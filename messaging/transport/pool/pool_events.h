// The pool's events and semaphores as futex words in its shared memory: an auto-reset event per
// queue, a counting semaphore per free list with waiters, and the ready flag of each bank as a
// manual-reset event.
#pragma once

#include <cstdint>

#include "messaging/transport/pool/adaptive_spin.h"
#include "messaging/transport/pool/pool_views.h"
#include "messaging/transport/pool/smq_result.h"

namespace kx_smq_ns {

// Nanoseconds of the monotonic clock.
[[nodiscard]] int64_t MonotonicNs();
// What is left of `timeout_ms` (< 0: no limit, kept) since `start_ns`, in whole milliseconds
// rounded up, never below 0.
[[nodiscard]] int64_t TimeoutLeft(int64_t timeout_ms, int64_t start_ns);

// Auto-reset event: Set wakes one waiter, or the next one to wait. `waiters` is the number of
// waiters the caller saw counted: each set wakes one of them, however fast the sets follow.
void EventSet(FutexWord word, int32_t waiters);
// SMQ_SIGNALLED, or SMQ_TIMED_OUT (timeout_ms < 0: no limit).
[[nodiscard]] SMQResult EventWait(FutexWord word, int64_t timeout_ms);

// Semaphore with a maximum count (below 65536); a release beyond it is dropped. A release makes a
// system call only when a waiter sleeps.
void SemaphoreRelease(FutexWord word, uint32_t maximum);
// True when a count was taken within the time-out. With `spin`, polls the count for the spin's
// budget before it sleeps.
[[nodiscard]] bool SemaphoreWait(FutexWord word, int64_t timeout_ms, AdaptiveSpin* spin = nullptr);

// The number of waiters that sleep, or are about to, on a semaphore or event.
[[nodiscard]] uint32_t SemaphoreSleepers(FutexWord word);

// Manual-reset ready flag: waits while it is 0, up to `timeout_ms`; true when it became non-zero.
[[nodiscard]] bool ReadyWait(FutexWord word, int64_t timeout_ms);
void ReadySet(FutexWord word);

}  // namespace kx_smq_ns
