// A (seconds, microseconds) time value of the real-time clock.
#pragma once

#include <cstdint>

namespace kxm::sys {

struct TimeValue {
  int32_t m_sec = 0;
  int32_t m_usec = 0;

  // Brings the microseconds within one second of zero, with the sign of the seconds.
  void Normalize();
  static TimeValue Now();
  static TimeValue Subtract(const TimeValue& a, const TimeValue& b);

  bool operator==(const TimeValue&) const = default;
};

}  // namespace kxm::sys
