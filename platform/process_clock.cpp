// Steady clocks of the process.
#include "platform/process_clock.h"

#include <ctime>

namespace kx_platform_ns {
namespace {

uint64_t ReadMonotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t ProcessStartNs() {
  static const uint64_t start = ReadMonotonicNs();
  return start;
}

// Fixes the start during static initialisation, before main runs.
const uint64_t g_processStartTouched = ProcessStartNs();

}  // namespace

uint64_t SteadyNanoseconds() { return ReadMonotonicNs(); }

uint64_t ProcessElapsedMilliseconds() {
  return (ReadMonotonicNs() - ProcessStartNs()) / 1000000ULL;
}

}  // namespace kx_platform_ns
