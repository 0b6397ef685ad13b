// A (seconds, microseconds) time value of the real-time clock.
#include "messaging/transport/sys/time_value.h"

#include <time.h>

namespace kxm::sys {

// Whole seconds are carried first; division truncates toward zero, so the remainder keeps its
// sign. Then one second is borrowed if the signs differ: {2, -200000} becomes {1, 800000}. With
// zero seconds, the microseconds alone carry the sign.
void TimeValue::Normalize() {
  constexpr int32_t kMicro = 1000000;
  if (m_usec >= kMicro || m_usec <= -kMicro) {
    m_sec += m_usec / kMicro;
    m_usec %= kMicro;
  }
  if (m_sec > 0 && m_usec < 0) {
    --m_sec;
    m_usec += kMicro;
  } else if (m_sec < 0 && m_usec > 0) {
    ++m_sec;
    m_usec -= kMicro;
  }
}

TimeValue TimeValue::Now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  TimeValue v{static_cast<int32_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec / 1000)};
  v.Normalize();
  return v;
}

TimeValue TimeValue::Subtract(const TimeValue& a, const TimeValue& b) {
  TimeValue v{a.m_sec - b.m_sec, a.m_usec - b.m_usec};
  v.Normalize();
  return v;
}

}  // namespace kxm::sys
