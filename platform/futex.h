// Process-private futex wait and wake on a 32-bit word.
#pragma once

#include <atomic>
#include <cstdint>

namespace kx_platform_ns {

// Sleeps while *word == expected; wakes spuriously, on FutexWake or after timeoutNs (< 0: none).
// Returns false only on time-out.
bool FutexWait(std::atomic<uint32_t>& word, uint32_t expected, int64_t timeoutNs = -1);

// Wakes up to count threads sleeping on word.
void FutexWake(std::atomic<uint32_t>& word, int count);

}  // namespace kx_platform_ns
