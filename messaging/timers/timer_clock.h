// The millisecond clock of the library's timers: a 32-bit count that wraps after 2^32 ms, read
// from CLOCK_MONOTONIC so it never jumps with the wall clock.
#pragma once

#include <cstdint>

namespace kxm::util {

using TimerClock = uint32_t (*)();

// Milliseconds since an arbitrary start, modulo 2^32.
uint32_t TimeGetTime();

}  // namespace kxm::util
