// Futex waits and wakes on 32-bit words in memory shared between processes (not the
// process-private futex of the locks).
#pragma once

#include <cstdint>

namespace kx_platform_ns {

enum class SharedFutexWaitResult { Woken, ValueChanged, TimedOut, Interrupted };

// Sleeps while *word equals `expected`, at most `timeout_ms` (negative: no limit).
SharedFutexWaitResult SharedFutexWait(uint32_t* word, uint32_t expected, int64_t timeout_ms);
// Wakes up to `count` waiters; returns how many were woken.
int SharedFutexWake(uint32_t* word, int count);

}  // namespace kx_platform_ns
