/*
 * Checks that gathering stacks does not wait for a thread that blocks the stack signal, while a
 * thread that can answer is still captured. Two helper threads publish their ids and idle until
 * released; the gatherer runs asynchronously, so the test can bound the wait itself.
 */
#include "platform/thread_stacks.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/thread_id.h"
#include "testsupport/wait_until.h"

namespace {

using kx_platform_ns::ThreadStack;

TEST(ThreadStacks, ThreadBlockingTheSignalIsListedWithoutFramesAndNotWaitedFor) {
  std::atomic<pid_t> blockingId{0}, waitingId{0};
  std::atomic<bool> release{false};
  std::thread blocking([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, kx_platform_ns::ThreadStackSignal());
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Published only after the signal is blocked, so gathering cannot start while this thread
    // could still answer.
    blockingId = static_cast<pid_t>(kx_platform_ns::CurrentThreadId());
    kx_test::WaitUntil([&] { return release.load(); });
  });
  std::thread waiting([&] {
    waitingId = static_cast<pid_t>(kx_platform_ns::CurrentThreadId());
    kx_test::WaitUntil([&] { return release.load(); });
  });
  ASSERT_TRUE(kx_test::WaitUntil([&] { return blockingId != 0 && waitingId != 0; }));

  // Each thread may take up to ten minutes to answer: only the one that can answer is waited for.
  std::vector<ThreadStack> stacks(64);
  auto gathered = std::async(std::launch::async, [&] {
    return kx_platform_ns::GatherThreadStacks(stacks.data(), stacks.size(), 0, 600000);
  });
  const bool done = kx_test::WaitUntil(
      [&] { return gathered.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  // The helpers are released and joined before the assertion, because leaving the test with a
  // joinable std::thread would terminate the program. Their end also frees a gatherer still
  // waiting for one of them.
  release = true;
  blocking.join();
  waiting.join();
  ASSERT_TRUE(done) << "the gatherer waited for a thread that blocks the signal";
  const std::size_t count = gathered.get();
  int seen = 0;
  // Other threads, such as the gatherer's own, are listed too, so entries are matched by id.
  for (std::size_t i = 0; i < count; ++i) {
    if (stacks[i].m_threadId == blockingId) {
      EXPECT_FALSE(stacks[i].m_captured);
      ++seen;
    } else if (stacks[i].m_threadId == waitingId) {
      EXPECT_TRUE(stacks[i].m_captured);
      EXPECT_GT(stacks[i].m_count, 0u);
      ++seen;
    }
  }
  EXPECT_EQ(seen, 2);
}

}  // namespace
