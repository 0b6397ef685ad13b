// Process-private futex wait and wake on a 32-bit word.
#include "platform/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <ctime>

namespace kx_platform_ns {

// Lets a thread sleep in the kernel while a word keeps an expected value. Callers change the word
// before FutexWake, because a waiter whose expected value is outdated returns at once.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
static_assert(std::atomic<uint32_t>::is_always_lock_free);

bool FutexWait(std::atomic<uint32_t>& word, uint32_t expected, int64_t timeoutNs) {
  timespec ts{};
  timespec* tsp = nullptr;
  if (timeoutNs >= 0) {
    // 1500000000 ns becomes 1 s plus 500000000 ns.
    ts.tv_sec = static_cast<time_t>(timeoutNs / 1000000000);
    ts.tv_nsec = static_cast<long>(timeoutNs % 1000000000);
    tsp = &ts;
  }
  long rc = ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
                      tsp, nullptr, 0);
  // A changed word (EAGAIN) or a signal (EINTR) also gives true, so callers must test the word
  // again.
  return !(rc == -1 && errno == ETIMEDOUT);
}

void FutexWake(std::atomic<uint32_t>& word, int count) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr,
            nullptr, 0);
}

}  // namespace kx_platform_ns
