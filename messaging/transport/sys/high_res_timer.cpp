// The library's high-resolution clock and interval timer.
#include "messaging/transport/sys/high_res_timer.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace kxm::sys {
namespace {

constexpr uint64_t kFrequency = 1000000000;  // nanoseconds
// Relaxed order is enough because no other data is published with the offset. The offset belongs
// to this process alone, so shifted readings no longer compare with those of other processes.
std::atomic<int64_t> g_offset{0};

}  // namespace

uint64_t InitHighResClock() { return kFrequency; }

uint64_t ReadHighResClock() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // A negative offset becomes a huge unsigned value, and the sum wraps modulo 2^64 to the earlier
  // time.
  return static_cast<uint64_t>(ts.tv_sec) * kFrequency + static_cast<uint64_t>(ts.tv_nsec) +
         static_cast<uint64_t>(g_offset.load(std::memory_order_relaxed));
}

void SetHighResClockOffset(int64_t ticks) { g_offset.store(ticks, std::memory_order_relaxed); }

HighResTimer::HighResTimer(uint64_t units_per_second) : m_units(units_per_second) {
  InitHighResClock();
}

uint64_t HighResTimer::TicksToUnits(uint64_t ticks) const {
  // Fractions are cut off: at 1000000 units per second, 2500999 ticks give 2500 units.
  return ConvertRate(ticks, kFrequency, m_units);
}

uint64_t HighResTimer::UnitsToTicks(uint64_t value) const {
  return ConvertRate(value, m_units, kFrequency);
}

uint64_t HighResTimer::WaitFor(uint64_t duration) const {
  const uint64_t ticks = UnitsToTicks(duration);
  uint64_t now = ReadHighResClock();
  const uint64_t target = now + ticks;
  const uint64_t ms = std::min<uint64_t>(ticks / (kFrequency / 1000), 2147483647);
  // A wait of 5 ms sleeps 4 ms and spins the rest; one under 2 ms only spins, and a zero duration
  // does neither.
  if (ms > 1) {
    const uint64_t sleep_ns = (ms - 1) * 1000000;
    timespec ts{static_cast<time_t>(sleep_ns / kFrequency),
                static_cast<long>(sleep_ns % kFrequency)};
    // On a signal, nanosleep writes the unslept time back into ts, so the retry sleeps only the
    // remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    now = ReadHighResClock();
  }
  // Spin the last stretch for microsecond precision.
  while (now < target) now = ReadHighResClock();
  return TicksToUnits(now);
}

void PreciseWaitMicroseconds(uint64_t microseconds) { HighResTimer(1000000).WaitFor(microseconds); }

}  // namespace kxm::sys
