// Steady clocks of the process.
#pragma once

#include <cstdint>

namespace kx_platform_ns {

// Milliseconds elapsed on the steady clock since the process started (library load).
uint64_t ProcessElapsedMilliseconds();

// The steady clock in nanoseconds (arbitrary origin).
uint64_t SteadyNanoseconds();

}  // namespace kx_platform_ns
