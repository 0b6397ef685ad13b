// Clocks of the operating-system layer.
#pragma once

#include <cstdint>

namespace kx_coreutils_ns {

// Milliseconds elapsed since the process started, on the steady clock.
int64_t SysGetClockMilliseconds();

// The high-resolution counter (steady clock, in SysGetHighResolutionFrequency units).
void SysGetHighResolutionTime(int64_t* time);
int64_t SysGetHighResolutionFrequency();

// The 32-bit millisecond tick count used for wrap-safe interval tests (unsigned difference).
uint32_t SysGetTickCount();

}  // namespace kx_coreutils_ns
