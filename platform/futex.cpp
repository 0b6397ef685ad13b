#include "platform/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace platform {

FutexWaitResult FutexWait(uint32_t* word, uint32_t expected, int64_t timeout_ms) {
  timespec ts{};
  timespec* tp = nullptr;
  if (timeout_ms >= 0) {
    ts.tv_sec = static_cast<time_t>(timeout_ms / 1000);
    ts.tv_nsec = static_cast<long>((timeout_ms % 1000) * 1000000);
    tp = &ts;
  }
  // Not FUTEX_PRIVATE: the word may be shared with other processes.
  if (syscall(SYS_futex, word, FUTEX_WAIT, expected, tp, nullptr, 0) == 0)
    return FutexWaitResult::Woken;
  switch (errno) {
    case EAGAIN: return FutexWaitResult::ValueChanged;
    case ETIMEDOUT: return FutexWaitResult::TimedOut;
    default: return FutexWaitResult::Interrupted;
  }
}

int FutexWake(uint32_t* word, int count) {
  const long n = syscall(SYS_futex, word, FUTEX_WAKE, count < 0 ? INT_MAX : count, nullptr, nullptr, 0);
  return n < 0 ? 0 : static_cast<int>(n);
}

}  // namespace platform
