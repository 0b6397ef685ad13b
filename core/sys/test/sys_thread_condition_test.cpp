#include "core/sys/sys_thread_condition.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/sys/sys_thread.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"

namespace kx_coreutils_ns {
namespace {

TEST(SYSThreadCondition, AutoResetReleasesOneWaitManualStaysSignalled) {
  SYSThreadCondition autoEvent(false);
  EXPECT_FALSE(autoEvent.TimedWait(0));
  EXPECT_TRUE(autoEvent.Signal());
  EXPECT_TRUE(autoEvent.Signal());  // setting a set event changes nothing
  EXPECT_TRUE(autoEvent.TimedWait(0));
  EXPECT_FALSE(autoEvent.TimedWait(0));

  SYSThreadCondition manualEvent(true);
  manualEvent.Signal();
  EXPECT_TRUE(manualEvent.TimedWait(0));
  EXPECT_TRUE(SysConditionWait(manualEvent, 0));
  EXPECT_TRUE(manualEvent.Reset());
  EXPECT_FALSE(SysConditionWait(manualEvent, 5));
}

TEST(SYSThreadCondition, CopiesShareTheEventAndCloseIndependently) {
  SYSThreadCondition original(false);
  SYSThreadCondition copy(original);
  SYSThreadCondition assigned;
  EXPECT_FALSE(assigned.IsValid());
  EXPECT_EQ(assigned.Close(), 0u);
  assigned = original;
  SYSThreadCondition duplicate = original.Duplicate();
  EXPECT_EQ(copy.GetHandle(), original.GetHandle());

  std::thread signaller([copy]() mutable { copy.Signal(); });
  EXPECT_TRUE(SysConditionWait(assigned, SYS_WAIT_INFINITE));
  signaller.join();

  EXPECT_EQ(original.Close(), 1u);
  EXPECT_FALSE(original.IsValid());
  EXPECT_FALSE(original.Signal());
  EXPECT_TRUE(duplicate.Signal());  // the event lives on in the other handles
  EXPECT_TRUE(copy.TimedWait(0));
}

TEST(SYSThreadCondition, WaitWithoutHandleThrowsAndTimedWaitDoesNot) {
  SYSThreadCondition none;
  EXPECT_FALSE(none.TimedWait(0));
  try {
    SysConditionWait(none, 0);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "SysConditionWait Error");
  }
}

TEST(SYSThreadCondition, NamedEventsOfOneNameAreOneEvent) {
  SYSThreadCondition first, second, other;
  ASSERT_TRUE(first.CreateNamed(false, "kx.test.named", nullptr));
  ASSERT_TRUE(second.CreateNamed(false, "kx.test.named", nullptr));
  ASSERT_TRUE(other.CreateNamed(false, "kx.test.other", nullptr));
  first.Signal();
  EXPECT_FALSE(other.TimedWait(0));
  EXPECT_TRUE(second.TimedWait(0));
}

TEST(SysWaitForMultiple, AnyReturnsIndexOfSignalledEvent) {
  SYSThreadCondition events[3] = {SYSThreadCondition(false), SYSThreadCondition(false),
                                  SYSThreadCondition(true)};
  EXPECT_EQ(SysWaitForMultiple(3, events, 0, 0), SYS_WAIT_TIMEOUT);
  events[2].Signal();
  events[1].Signal();
  EXPECT_EQ(SysWaitForMultiple(3, events, 0, 0), SYS_WAIT_OBJECT_0 + 1);  // lowest index first
  EXPECT_EQ(SysWaitForMultiple(3, events, 0, 0), SYS_WAIT_OBJECT_0 + 2);
  EXPECT_EQ(SysWaitForMultiple(3, events, 0, 0), SYS_WAIT_OBJECT_0 + 2);  // manual stays set

  std::thread signaller([&] {
    SysSleep(10);
    events[0].Signal();
  });
  events[2].Reset();
  EXPECT_EQ(SysWaitForMultiple(3, events, 0, SYS_WAIT_INFINITE), SYS_WAIT_OBJECT_0);
  signaller.join();
}

TEST(SysWaitForMultiple, WaitAllOnlyWithFlagExactlyOne) {
  SYSThreadCondition events[2] = {SYSThreadCondition(false), SYSThreadCondition(false)};
  events[1].Signal();
  // Flag 2 waits for any, not all.
  EXPECT_EQ(SysWaitForMultiple(2, events, 2, 0), SYS_WAIT_OBJECT_0 + 1);

  events[1].Signal();
  EXPECT_EQ(SysWaitForMultiple(2, events, 1, 5), SYS_WAIT_TIMEOUT);
  EXPECT_TRUE(events[1].TimedWait(0));  // a failed wait-all consumes nothing

  events[1].Signal();
  std::thread signaller([&] {
    SysSleep(10);
    events[0].Signal();
  });
  EXPECT_EQ(SysWaitForMultiple(2, events, 1, SYS_WAIT_INFINITE), SYS_WAIT_OBJECT_0);
  signaller.join();
  EXPECT_FALSE(events[0].TimedWait(0));  // both auto-reset events consumed
  EXPECT_FALSE(events[1].TimedWait(0));
}

TEST(SysWaitForMultiple, InvalidArgumentsFail) {
  SYSThreadCondition events[2] = {SYSThreadCondition(false), SYSThreadCondition()};
  EXPECT_EQ(SysWaitForMultiple(0, events, 0, 0), SYS_WAIT_FAILED);
  EXPECT_EQ(SysWaitForMultiple(2, events, 0, 0), SYS_WAIT_FAILED);
  const SYSThreadCondition* twice[2] = {&events[0], &events[0]};
  EXPECT_EQ(SysWaitForMultiple(2, twice, 1, 0), SYS_WAIT_FAILED);
  events[0].Signal();
  EXPECT_EQ(SysWaitForMultiple(2, twice, 0, 0), SYS_WAIT_OBJECT_0);
}

}  // namespace
}  // namespace kx_coreutils_ns

namespace kx_coreutils_ns {
namespace {

// Whether a thread of this process sleeps (in a wait, once it has reached one).
bool Sleeping(uint32_t id) {
  const std::string text = kx_test::ReadText("/proc/self/task/" + std::to_string(id) + "/stat");
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

// A wait-all is released only when every event is signalled: an auto-reset event signalled
// twice before then holds one signal, which the wait takes.
TEST(SysWaitForMultiple, WaitAllTakesTheOneSignalOfAnEventSignalledTwiceMeanwhile) {
  SYSThreadCondition events[2] = {SYSThreadCondition(false), SYSThreadCondition(false)};
  std::atomic<uint32_t> id{0};
  std::atomic<uint32_t> result{0};
  std::thread waiter([&] {
    id = SysGetCurrentThreadId();
    result = SysWaitForMultiple(2, events, 1, 60000);
  });
  ASSERT_TRUE(kx_test::WaitUntil([&] { return id != 0 && Sleeping(id); }));
  events[0].Signal();
  events[0].Signal();
  events[1].Signal();
  waiter.join();
  EXPECT_EQ(result.load(), SYS_WAIT_OBJECT_0);
  EXPECT_FALSE(events[0].TimedWait(0));
  EXPECT_FALSE(events[1].TimedWait(0));
}

// Two threads hand a token back and forth through auto-reset events, one side waiting on a
// single event, the other through SysWaitForMultiple: a lost or doubled wake-up stalls or
// skips a round.
TEST(SYSThreadCondition, PingPongLosesNoWakeUp) {
  constexpr int kRounds = 5000;
  SYSThreadCondition ping(false), pong(false), unused(false);
  int pongRounds = 0;
  std::thread other([&] {
    const SYSThreadCondition* waitOn[2] = {&unused, &ping};
    for (int i = 0; i < kRounds; ++i) {
      if (SysWaitForMultiple(2, waitOn, 0, 10000) != SYS_WAIT_OBJECT_0 + 1) {
        return;
      }
      ++pongRounds;
      pong.Signal();
    }
  });
  int rounds = 0;
  for (; rounds < kRounds; ++rounds) {
    ping.Signal();
    if (!pong.TimedWait(10000)) {
      break;
    }
  }
  other.join();
  EXPECT_EQ(rounds, kRounds);
  EXPECT_EQ(pongRounds, kRounds);
}

// Each signal of an auto-reset event releases one thread that is already waiting, even when
// the signals follow each other before any released thread has run: none may be swallowed.
TEST(SYSThreadCondition, BackToBackSignalsReleaseAsManyWaitingThreads) {
  constexpr int kWaiters = 4;
  SYSThreadCondition event(false);
  SYSThreadCondition other(false);
  std::atomic<uint32_t> ids[kWaiters] = {};
  std::atomic<int> released{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      ids[i].store(SysGetCurrentThreadId());
      bool got;
      if (i % 2 == 0) {
        got = event.TimedWait(3000);
      } else {
        const SYSThreadCondition* waitOn[2] = {&other, &event};
        got = SysWaitForMultiple(2, waitOn, 0, 3000) == SYS_WAIT_OBJECT_0 + 1;
      }
      if (got) released.fetch_add(1);
    });
  }
  // Wait until every waiter sleeps in its wait.
  for (int i = 0; i < kWaiters; ++i) {
    EXPECT_TRUE(kx_test::WaitUntil([&] { return ids[i] != 0 && Sleeping(ids[i]); }));
  }
  for (int i = 0; i < kWaiters; ++i) event.Signal();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(released.load(), kWaiters);
  EXPECT_FALSE(event.TimedWait(0));  // every signal went to a waiter
}

}  // namespace
}  // namespace kx_coreutils_ns
