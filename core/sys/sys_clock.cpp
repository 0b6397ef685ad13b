// Clocks of the operating-system layer.
#include "core/sys/sys_clock.h"

#include "platform/process_clock.h"

namespace kx_coreutils_ns {

// Serves elapsed process time in milliseconds, and derives both the nanosecond counter and the
// tick count from one steady clock.
int64_t SysGetClockMilliseconds() {
  return static_cast<int64_t>(kx_platform_ns::ProcessElapsedMilliseconds());
}

void SysGetHighResolutionTime(int64_t* time) {
  if (time != nullptr) {
    *time = static_cast<int64_t>(kx_platform_ns::SteadyNanoseconds());
  }
}

int64_t SysGetHighResolutionFrequency() { return 1000000000; }

uint32_t SysGetTickCount() {
  // The cast keeps the low 32 bits, so the count wraps after about 49.7 days.
  return static_cast<uint32_t>(kx_platform_ns::SteadyNanoseconds() / 1000000ULL);
}

}  // namespace kx_coreutils_ns
