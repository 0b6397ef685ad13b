// Futex waits and wakes on 32-bit words in memory shared between processes.
#pragma once

#include <cstdint>

namespace platform {

enum class FutexWaitResult { Woken, ValueChanged, TimedOut, Interrupted };

// Sleeps while *word equals `expected`, at most `timeout_ms` (negative: no limit).
FutexWaitResult FutexWait(uint32_t* word, uint32_t expected, int64_t timeout_ms);
// Wakes up to `count` waiters; returns how many were woken.
int FutexWake(uint32_t* word, int count);

}  // namespace platform
