// Waiting for a condition with a deadline, the only way a test waits: never for a fixed time.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace kx_test {

// Default deadline: long enough for a loaded machine, short of the test's own time-out.
inline constexpr std::chrono::milliseconds kWaitDeadline{60000};

// Polls until predicate() holds (true) or the deadline passes (false). The poll starts fast and
// backs off to 10 ms, so a quick condition costs little and a slow one little CPU.
template <typename Predicate>
bool WaitUntil(Predicate&& predicate, std::chrono::milliseconds deadline = kWaitDeadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::chrono::microseconds pause{50};
  for (;;) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= until) return predicate();
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
}

}  // namespace kx_test
