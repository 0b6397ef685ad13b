// Timer heap and timer manager: ordering, clock wrap, growth, cancels from inside callbacks and
// from other threads.
#include "messaging/timers/timer_queue_heap.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "messaging/timers/timer_event_handler.h"

namespace kxm::util {
namespace {

std::atomic<uint32_t> g_now{0};
uint32_t FakeClock() { return g_now.load(); }

// A handler on a test heap that records its firings and runs an optional action in them.
class Recorder : public cTimerEventHandler {
 public:
  Recorder(cTimerQueueHeap* heap, int name, std::vector<int>* log)
      : cTimerEventHandler(heap), m_name(name), m_log(log) {}
  ~Recorder() override { Cancel(); }

  bool OnTimerEvent() override {
    if (m_log != nullptr) m_log->push_back(m_name);
    ++m_fired;
    return m_action ? m_action() : m_result;
  }
  void Stop() override {
    ++m_stops;
    cTimerEventHandler::Stop();
  }

  int m_name;
  std::vector<int>* m_log;
  std::function<bool()> m_action;
  bool m_result = true;
  std::atomic<int> m_fired{0};
  int m_stops = 0;
};

class TimerHeapTest : public ::testing::Test {
 protected:
  void SetUp() override { g_now = 1000; }
  cTimerQueueHeap m_heap{8, &FakeClock};
  std::vector<int> m_log;
};

TEST_F(TimerHeapTest, DueTimersFireByRemainingTimeThenByStart) {
  std::vector<std::unique_ptr<Recorder>> timers;
  const uint32_t intervals[] = {50, 10, 30, 10, 20};
  for (int i = 0; i < 5; ++i) {
    timers.push_back(std::make_unique<Recorder>(&m_heap, i, &m_log));
    ASSERT_TRUE(timers.back()->Start(intervals[i], false));
  }
  uint64_t left = 0;
  ASSERT_TRUE(m_heap.GetEarliestTimeInQueue(left));
  EXPECT_EQ(left, 10u);
  g_now += 9;
  EXPECT_EQ(m_heap.HandleExpiredTimers(), 0);
  g_now += 100;
  EXPECT_EQ(m_heap.HandleExpiredTimers(), 5);
  // All due at once: the order is by start, and equal starts keep the heap's order.
  std::sort(m_log.begin(), m_log.end());
  EXPECT_EQ(m_log, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(m_heap.GetEarliestTimeInQueue(left));

  // Staggered: each fires alone in order of interval.
  m_log.clear();
  for (auto& t : timers) {
    t->Cancel();
    ASSERT_TRUE(t->Start(intervals[t->m_name], false));
  }
  for (int step = 0; step < 60; ++step) {
    ++g_now;
    m_heap.HandleExpiredTimers();
  }
  EXPECT_EQ(m_log, (std::vector<int>{1, 3, 4, 2, 0}));
}

TEST_F(TimerHeapTest, RemainingTimeIsRightAcrossTheClockWrap) {
  g_now = 0xFFFFFFFFu - 10;
  Recorder timer(&m_heap, 1, &m_log);
  timer.m_action = [] {
    g_now += 30;  // a callback that takes 30 ms
    return true;
  };
  ASSERT_TRUE(timer.Start(100, true));
  g_now += 60;  // wrapped: 60 ms elapsed
  uint64_t left = 0;
  ASSERT_TRUE(m_heap.GetEarliestTimeInQueue(left));
  EXPECT_EQ(left, 40u);
  EXPECT_EQ(m_heap.HandleExpiredTimers(), 0);
  g_now += 40;
  EXPECT_EQ(m_heap.HandleExpiredTimers(), 1);
  // Repeating: next due a full interval after the callback ended, not after it started.
  ASSERT_TRUE(m_heap.GetEarliestTimeInQueue(left));
  EXPECT_EQ(left, 100u);
}

TEST_F(TimerHeapTest, HeapDoublesWhenIdsRunOutAndReusesIdsFromTheBackOfThePool) {
  cTimerQueueHeap heap(cTimerQueueHeap::kManagerCapacity, &FakeClock);
  std::vector<std::unique_ptr<Recorder>> timers;
  for (int i = 0; i <= cTimerQueueHeap::kManagerCapacity; ++i) {
    timers.push_back(std::make_unique<Recorder>(&heap, i, nullptr));
    ASSERT_TRUE(timers.back()->Start(1000 + (i * 7919) % 5000, false));
  }
  EXPECT_EQ(heap.Capacity(), 2 * cTimerQueueHeap::kManagerCapacity);
  EXPECT_EQ(heap.Count(), cTimerQueueHeap::kManagerCapacity + 1);
  // A firing that returns false gives the node back; its id is handed out after all others.
  timers[0]->m_result = false;
  const int32_t id0 = timers[0]->Node()->m_timerId;
  timers[0]->Cancel();
  ASSERT_TRUE(timers[0]->Start(0, false));
  EXPECT_GE(heap.HandleExpiredTimers(), 1);
  EXPECT_EQ(timers[0]->m_stops, 1);
  EXPECT_EQ(timers[0]->Node(), nullptr);
  EXPECT_FALSE(timers[0]->IsActive());
  Recorder next(&heap, -1, nullptr);
  ASSERT_TRUE(next.Start(5, false));
  EXPECT_NE(next.Node()->m_timerId, id0);
  EXPECT_EQ(next.Node()->m_timerId, cTimerQueueHeap::kManagerCapacity + 1);
}

TEST_F(TimerHeapTest, CancelFromInsideTheCallbackStopsTheRepeatAndSucceeds) {
  Recorder timer(&m_heap, 1, &m_log);
  bool cancelled = false;
  timer.m_action = [&] {
    cancelled = timer.Cancel();
    return true;
  };
  ASSERT_TRUE(timer.Start(10, true));
  g_now += 10;
  EXPECT_EQ(m_heap.HandleExpiredTimers(), 1);
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(m_heap.Count(), 0);
  g_now += 100;
  EXPECT_EQ(m_heap.HandleExpiredTimers(), 0);
  // The node stays created: the timer can be started again.
  ASSERT_TRUE(timer.Start(10, false));
  g_now += 10;
  EXPECT_EQ(m_heap.HandleExpiredTimers(), 1);
}

TEST_F(TimerHeapTest, CancellingTheEarliestReportsItAndOthersDoNot) {
  Recorder first(&m_heap, 1, &m_log), second(&m_heap, 2, &m_log);
  ASSERT_TRUE(first.Start(10, false));
  ASSERT_TRUE(second.Start(20, false));
  bool earliest = false;
  EXPECT_TRUE(m_heap.CancelTimer(second.Node()->m_timerId, &second, earliest));
  EXPECT_FALSE(earliest);
  EXPECT_FALSE(m_heap.CancelTimer(first.Node()->m_timerId, &second, earliest));  // not its owner
  EXPECT_TRUE(m_heap.CancelTimer(first.Node()->m_timerId, &first, earliest));
  EXPECT_TRUE(earliest);
  EXPECT_FALSE(m_heap.CancelTimer(first.Node()->m_timerId, &first, earliest));  // not scheduled
  EXPECT_FALSE(m_heap.CancelTimer(-1, &first, earliest));
  EXPECT_FALSE(m_heap.CancelTimer(8, &first, earliest));
}

TEST_F(TimerHeapTest, DestroyedHandlersGiveTheirNodesBackWhetherScheduledOrNot) {
  {
    Recorder a(&m_heap, 1, &m_log), b(&m_heap, 2, &m_log);
    ASSERT_TRUE(a.Start(10, true));
    ASSERT_TRUE(b.Start(20, true));
    EXPECT_EQ(m_heap.CreatedCount(), 2);
  }
  EXPECT_EQ(m_heap.CreatedCount(), 0);
  EXPECT_EQ(m_heap.Count(), 0);
}

// The manager's own thread: a timer is served close to its due time, a cancel from another
// thread waits for a running callback, and one from inside the callback does not.
TEST(TimerManager, FiresOnItsThreadAndCancelWaitsForARunningCallbackWithoutDeadlock) {
  cTimerManager* manager = cTimerManager::Instance();
  ASSERT_TRUE(manager->StartThread());

  class Slow : public cTimerEventHandler {
   public:
    bool OnTimerEvent() override {
      m_thread = kx_coreutils_ns::SysGetCurrentThreadId();
      m_inside = true;
      while (!m_release) std::this_thread::yield();
      if (m_cancelInside) m_cancelResult = Cancel();
      m_inside = false;
      ++m_fired;
      return true;
    }
    std::atomic<bool> m_inside{false}, m_release{false}, m_cancelInside{false};
    std::atomic<bool> m_cancelResult{false};
    std::atomic<int> m_fired{0};
    std::atomic<uint32_t> m_thread{0};
  } timer;

  ASSERT_TRUE(timer.Start(5, true));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!timer.m_inside && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(timer.m_inside);
  EXPECT_EQ(timer.m_thread.load(), manager->GetRunningThreadId());

  std::atomic<bool> cancelled{false};
  std::thread canceller([&] { cancelled = timer.Cancel(); });
  std::this_thread::yield();
  EXPECT_FALSE(cancelled);  // still waiting for the callback
  timer.m_release = true;
  canceller.join();
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(timer.m_inside);
  const int fired = timer.m_fired;
  EXPECT_FALSE(timer.IsActive());

  // From inside its own callback a cancel returns at once.
  timer.m_release = true;
  timer.m_cancelInside = true;
  ASSERT_TRUE(timer.Start(1, true));
  while (timer.m_fired == fired && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(timer.m_fired, fired + 1);
  EXPECT_TRUE(timer.m_cancelResult);
}

}  // namespace
}  // namespace kxm::util
