// The library's high-resolution clock and interval timer. Readings are CLOCK_MONOTONIC
// nanoseconds, so they compare across the processes of one machine (valid in shared memory).
#pragma once

#include <cstdint>

namespace kxm::sys {

// Ticks per second of the clock (chosen once; later calls return at once).
uint64_t InitHighResClock();
// Current tick count.
uint64_t ReadHighResClock();
// Shifts every later reading by the given ticks; tests use it to move time forward.
void SetHighResClockOffset(int64_t ticks);

// Converts a count between two rates, splitting off whole periods so that the product cannot
// overflow for intervals of practical length.
inline uint64_t ConvertRate(uint64_t value, uint64_t from_per_second, uint64_t to_per_second) {
  return (value / from_per_second) * to_per_second +
         ((value % from_per_second) * to_per_second) / from_per_second;
}

class HighResTimer {
 public:
  explicit HighResTimer(uint64_t units_per_second);
  virtual ~HighResTimer() = default;

  void Restart() { m_start = ReadHighResClock(); }
  uint64_t Elapsed() const { return TicksToUnits(ReadHighResClock() - m_start); }
  uint64_t TicksToUnits(uint64_t ticks) const;
  uint64_t UnitsToTicks(uint64_t value) const;
  // Waits the given duration (in this timer's units): sleeps all but the last millisecond, then
  // spins the last stretch. Returns the clock reading at the end, in units.
  uint64_t WaitFor(uint64_t duration) const;

 private:
  uint64_t m_start = 0;
  uint64_t m_units;
};

void PreciseWaitMicroseconds(uint64_t microseconds);

}  // namespace kxm::sys
