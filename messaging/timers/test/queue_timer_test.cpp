// Queue timers pushing task handles into a pool queue read by a test thread.
#include "messaging/timers/queue_timer.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "messaging/timers/test/wait_for.h"
#include "messaging/transport/pool/test/pool_fixture.h"

namespace kxm::ipc {
namespace {

using kx_smq_ns::test::Params;
using kx_smq_ns::test::TestPool;

using kxm::test::WaitFor;

// The count rises after the action, so runs == n means the nth action has finished. The action is
// not atomic: tests replace it only while no callback can be running.
struct Work {
  std::atomic<int> runs{0};
  std::function<void()> action;
  void Run() {
    if (action) action();
    ++runs;
  }
};

// A reader thread pops task handles and runs them while the tests drive the timer. Handled counts
// every popped handle, stale ones included, while work.runs counts only callbacks that ran; the
// difference shows a dropped handle.
class QueueTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(p.pool);
    ASSERT_TRUE(kxm::util::cTimerManager::Instance()->StartThread());
    manager = std::make_shared<cExecutionRequestManager>(p.pool);
    kx_smq_ns::QueueKey key;
    key.m_name = "work";
    ASSERT_TRUE(reader.CreateQueue(p.pool, key));
    reader.OpenForWriters(0xFFFFFFFF);
    thread = std::thread([this] {
      while (!stop) {
        // Publishes that the loop has seen the hold. Hold() waits for this because a PopWait
        // already under way could still take a handle.
        held = hold.load();
        if (held) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        sIPCMessagePtr handle;
        // The short wait lets the loop notice stop and hold even when nothing is queued.
        if (!reader.PopWait(handle, 20)) continue;
        RunTaskHandle(handle, *manager);
        ++handled;
      }
    });
    timer = std::make_unique<cQueueTimer>(manager);
  }
  // Stops the reader before its next pop, so that pushed handles stay queued.
  void Hold() {
    hold = true;
    ASSERT_TRUE(WaitFor([&] { return held.load(); }));
  }
  void TearDown() override {
    // Cancelled while the reader still runs, since the cancel waits for a running callback that
    // only the reader can finish.
    if (timer) timer->Cancel(false);
    stop = true;
    if (thread.joinable()) thread.join();
    timer.reset();
  }

  TestPool p{"qtm", Params(8, 64, 64, 1000, 1, true)};
  std::shared_ptr<cExecutionRequestManager> manager;
  kx_smq_ns::QueueReader reader;
  std::thread thread;
  std::atomic<bool> stop{false}, hold{false}, held{false};
  std::atomic<int> handled{0};
  Work work;
  std::unique_ptr<cQueueTimer> timer;
};

TEST_F(QueueTimerTest, RepeatingTimerFeedsTheQueueUntilCancelled) {
  ASSERT_TRUE((timer->Create<Work, &Work::Run>(reader.QueueHandle(), &work, 5, true)));
  ASSERT_TRUE(WaitFor([&] { return work.runs >= 3; }));
  EXPECT_TRUE(timer->Cancel(false));
  EXPECT_FALSE(timer->IsActive());
}

TEST_F(QueueTimerTest, HandlesQueuedWhileTheReaderIsBusyAllRunButRunningCallbacksSkip) {
  // An interval of one hour never comes due here, so each expiry is a direct OnTimerEvent call.
  ASSERT_TRUE((timer->Create<Work, &Work::Run>(reader.QueueHandle(), &work, 3600000, true)));
  Hold();
  // No callback is running while the reader is held, so none of the three is skipped and three
  // handles queue up.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(timer->OnTimerEvent());
  hold = false;
  ASSERT_TRUE(WaitFor([&] { return work.runs == 3; }));

  std::atomic<bool> entered{false}, release{false};
  work.action = [&] {
    entered = true;
    WaitFor([&] { return release.load(); });
  };
  EXPECT_TRUE(timer->OnTimerEvent());
  ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
  EXPECT_TRUE(timer->OnTimerEvent());  // skipped: the previous callback still runs
  release = true;
  // Three earlier handles plus one make 4. OnTimerEvent returns true for a skip as well, so the
  // counts are what show that the second expiry queued nothing.
  ASSERT_TRUE(WaitFor([&] { return handled == 4; }));
  EXPECT_EQ(work.runs, 4);

  // Handles queued before a cancel are dropped.
  work.action = nullptr;
  Hold();
  EXPECT_TRUE(timer->OnTimerEvent());
  EXPECT_TRUE(timer->Cancel(false));
  hold = false;
  // The fifth handle is popped but its callback does not run, so handled reaches 5 while runs
  // stays at 4.
  ASSERT_TRUE(WaitFor([&] { return handled == 5; }));
  EXPECT_EQ(work.runs, 4);
}

TEST_F(QueueTimerTest, ResetFromTheReaderWithReturnIfBusyReturnsAtOnceAndCreateNeedsALiveQueue) {
  ASSERT_TRUE((timer->Create<Work, &Work::Run>(reader.QueueHandle(), &work, 3600000, false)));
  std::atomic<bool> result{false};
  // The gate is free here, so this reset goes through: it cancels and arms again from inside the
  // callback without waiting for that callback to end.
  work.action = [&] { result = timer->Reset(3600000, false, true); };
  EXPECT_TRUE(timer->OnTimerEvent());
  ASSERT_TRUE(WaitFor([&] { return work.runs == 1; }));
  EXPECT_TRUE(result);
  EXPECT_TRUE(timer->Cancel(true));

  // The handle word is saved before the release, and the reader thread is joined first so that
  // nothing pops from the queue as it goes.
  const uint32_t released = reader.QueueHandle();
  stop = true;
  thread.join();
  reader.ReleaseQueue();
  cQueueTimer late(manager);
  // Create fails at opening the writer, before the timer gets a task or is armed.
  EXPECT_FALSE((late.Create<Work, &Work::Run>(released, &work, 10, true)));
}

}  // namespace
}  // namespace kxm::ipc
