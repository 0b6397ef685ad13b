// Futex waits and wakes on 32-bit words in memory shared between processes.
#include "platform/shared_futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace kx_platform_ns {

SharedFutexWaitResult SharedFutexWait(uint32_t* word, uint32_t expected, int64_t timeout_ms) {
  timespec ts{};
  timespec* tp = nullptr;
  if (timeout_ms >= 0) {
    ts.tv_sec = static_cast<time_t>(timeout_ms / 1000);
    ts.tv_nsec = static_cast<long>((timeout_ms % 1000) * 1000000);
    tp = &ts;
  }
  // Not FUTEX_PRIVATE: the word may be shared with other processes.
  if (syscall(SYS_futex, word, FUTEX_WAIT, expected, tp, nullptr, 0) == 0)
    return SharedFutexWaitResult::Woken;
  switch (errno) {
    case EAGAIN:
      return SharedFutexWaitResult::ValueChanged;
    case ETIMEDOUT:
      return SharedFutexWaitResult::TimedOut;
    default:
      return SharedFutexWaitResult::Interrupted;
  }
}

int SharedFutexWake(uint32_t* word, int count) {
  const long n =
      syscall(SYS_futex, word, FUTEX_WAKE, count < 0 ? INT_MAX : count, nullptr, nullptr, 0);
  return n < 0 ? 0 : static_cast<int>(n);
}

}  // namespace kx_platform_ns
