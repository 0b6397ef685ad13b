// Receiver timers delivering task handles into a pool queue read by a test receive loop: the
// slow-callback and already-queued skips, stale handles after a cancel, and cancels that wait.
#include "messaging/timers/ipc_timer.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/sys/sys_thread.h"
#include "messaging/timers/test/wait_for.h"
#include "messaging/transport/pool/pool_manager.h"
#include "messaging/transport/pool/smq_queue.h"
#include "messaging/transport/pool/test/pool_fixture.h"

namespace kxm::client {
namespace {

using kx_smq_ns::QueueKey;
using kx_smq_ns::test::Params;
using kx_smq_ns::test::TestPool;
using kxm::ipc::sIPCMessagePtr;

using kxm::test::WaitFor;

// A receive loop: pops task handles from its pool queue and runs them. It can be held so that
// handles stay queued.
class TestReceiver : public cTimerTarget {
 public:
  // A receive loop on the pool of the given request manager.
  explicit TestReceiver(std::shared_ptr<kxm::ipc::cExecutionRequestManager> manager)
      : m_manager(std::move(manager)), m_pool(m_manager->GetPool()) {
    QueueKey key;
    key.m_name = "receiver";
    m_ok = m_reader.CreateQueue(m_pool, key) && m_writer.Open(m_pool, key);
    m_reader.OpenForWriters(0xFFFFFFFF);
    m_thread = std::thread([this] { Loop(); });
    WaitFor([this] { return m_threadId.load() != 0; });
  }
  ~TestReceiver() override { StopLoop(); }

  kxm::ipc::MMSharedPoolPtr QueuePool() const override { return m_pool; }
  uint32_t ReceiveLoopThreadId() const override { return m_threadId.load(); }
  bool IsQueueOpen() const override { return m_open.load(); }
  bool PushExecutionRequest(sIPCMessagePtr& handle) override {
    return m_writer.Push(handle) == kx_smq_ns::SMQ_OK;
  }

  // Stops the loop before its next pop, so that pushed handles stay queued.
  bool Hold() {
    m_hold = true;
    return WaitFor([this] { return m_held.load(); });
  }
  void StopLoop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  // Handles still queued (the loop must be stopped).
  int Drain() {
    int n = 0;
    sIPCMessagePtr handle;
    while (m_reader.Pop(handle)) {
      kxm::ipc::RunTaskHandle(handle, *m_manager);
      ++n;
    }
    return n;
  }

  std::shared_ptr<kxm::ipc::cExecutionRequestManager> m_manager;
  std::atomic<bool> m_hold{false}, m_held{false}, m_open{true};
  std::atomic<int> m_handled{0};
  bool m_ok = false;

 private:
  void Loop() {
    m_threadId = kx_coreutils_ns::SysGetCurrentThreadId();
    while (!m_stop) {
      m_held = m_hold.load();
      if (m_held) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      sIPCMessagePtr handle;
      if (!m_reader.PopWait(handle, 20)) continue;
      kxm::ipc::RunTaskHandle(handle, *m_manager);
      ++m_handled;
    }
  }

  kxm::ipc::MMSharedPoolPtr m_pool;
  kx_smq_ns::QueueReader m_reader;
  kx_smq_ns::QueueWriter m_writer;
  std::thread m_thread;
  std::atomic<uint32_t> m_threadId{0};
  std::atomic<bool> m_stop{false};
};

// The callback of a timer: counts runs and runs an optional action on the loop thread.
struct Callback {
  std::atomic<int> runs{0};
  std::atomic<uint32_t> thread{0};
  std::function<void()> action;
  void OnTimer() {
    thread = kx_coreutils_ns::SysGetCurrentThreadId();
    if (action) action();
    ++runs;
  }
};

// A target that forwards to a receive loop the test can change: its queue stays in the pool of
// the loop it names while the pool manager moves on, until the test moves it.
class MovableTarget : public cTimerTarget {
 public:
  explicit MovableTarget(std::shared_ptr<TestReceiver> at) : m_at(std::move(at)) {}
  kxm::ipc::MMSharedPoolPtr QueuePool() const override { return At()->QueuePool(); }
  uint32_t ReceiveLoopThreadId() const override { return At()->ReceiveLoopThreadId(); }
  bool IsQueueOpen() const override { return At()->IsQueueOpen(); }
  bool PushExecutionRequest(sIPCMessagePtr& handle) override {
    return At()->PushExecutionRequest(handle);
  }
  void MoveTo(std::shared_ptr<TestReceiver> at) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_at = std::move(at);
  }

 private:
  std::shared_ptr<TestReceiver> At() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_at;
  }
  mutable std::mutex m_lock;
  std::shared_ptr<TestReceiver> m_at;
};

struct IpcTimerTest : ::testing::Test {
  TestPool p{"tmr", Params(8, 64, 64, 1000, 1, true)};
  std::shared_ptr<TestReceiver> receiver;
  Callback callback;
  std::unique_ptr<cTimer> timer;

  void SetUp() override {
    ASSERT_TRUE(p.pool);
    ASSERT_TRUE(kxm::util::cTimerManager::Instance()->StartThread());
    receiver = std::make_shared<TestReceiver>(
        std::make_shared<kxm::ipc::cExecutionRequestManager>(p.pool));
    ASSERT_TRUE(receiver->m_ok);
    timer = std::make_unique<cTimer>(receiver->m_manager, receiver);
    ASSERT_TRUE((timer->Create<Callback, &Callback::OnTimer>(&callback)));
  }
  void TearDown() override {
    if (timer) timer->Cancel();
    if (receiver) receiver->StopLoop();
    timer.reset();
  }
  // Armed with an interval that never comes due in a test, so expiries are driven by hand.
  void ArmForHandExpiries() { ASSERT_TRUE(timer->Reset(3600000, true)); }
};

TEST_F(IpcTimerTest, RepeatingTimerRunsOnTheReceiveLoopUntilCancelled) {
  ASSERT_TRUE(timer->Reset(5, true));
  ASSERT_TRUE(WaitFor([&] { return callback.runs >= 3; }));
  EXPECT_EQ(callback.thread.load(), receiver->ReceiveLoopThreadId());
  EXPECT_TRUE(timer->Cancel());
  EXPECT_FALSE(timer->IsActive());
  receiver->StopLoop();
  const int runs = callback.runs;
  receiver->Drain();  // handles queued before the cancel are stale
  EXPECT_EQ(callback.runs, runs);
}

TEST_F(IpcTimerTest, ExpiriesWhileAHandleIsQueuedAreSkippedAndTheCallbackRunsOnce) {
  ArmForHandExpiries();
  ASSERT_TRUE(receiver->Hold());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(timer->OnTimerEvent());
  receiver->m_hold = false;
  ASSERT_TRUE(WaitFor([&] { return receiver->m_handled == 1; }));
  EXPECT_EQ(callback.runs, 1);
  EXPECT_TRUE(timer->OnTimerEvent());  // nothing queued any more: a new handle goes
  ASSERT_TRUE(WaitFor([&] { return callback.runs == 2; }));
}

TEST_F(IpcTimerTest, ExpiriesDuringARunningCallbackAreSkipped) {
  ArmForHandExpiries();
  std::atomic<bool> entered{false}, release{false};
  callback.action = [&] {
    entered = true;
    WaitFor([&] { return release.load(); });
  };
  EXPECT_TRUE(timer->OnTimerEvent());
  ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
  EXPECT_TRUE(timer->IsSlowTimerCallback());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(timer->OnTimerEvent());
  release = true;
  ASSERT_TRUE(WaitFor([&] { return callback.runs == 1 && timer->RunningCount() == 0; }));
  receiver->StopLoop();
  EXPECT_EQ(receiver->Drain(), 0);  // the skipped expiries queued nothing
  EXPECT_EQ(callback.runs, 1);
}

TEST_F(IpcTimerTest, AHandleQueuedBeforeACancelIsDroppedWithoutRunning) {
  ArmForHandExpiries();
  ASSERT_TRUE(receiver->Hold());
  EXPECT_TRUE(timer->OnTimerEvent());
  EXPECT_TRUE(timer->Cancel());
  receiver->m_hold = false;
  ASSERT_TRUE(WaitFor([&] { return receiver->m_handled == 1; }));
  EXPECT_EQ(callback.runs, 0);
}

TEST_F(IpcTimerTest, CancelWaitsForARunningCallbackButNotOnTheLoopThread) {
  // The action is in place before the timer is armed: the loop thread reads it at each expiry.
  std::atomic<bool> cancelling{false}, cancelReturned{false}, sawEarlyReturn{false};
  callback.action = [&] {
    if (callback.runs != 0) return;
    WaitFor([&] { return cancelling.load(); });
    std::this_thread::yield();
    sawEarlyReturn = cancelReturned.load();
  };
  ASSERT_TRUE(timer->Reset(5, true));
  std::thread canceller([&] {
    WaitFor([&] { return timer->RunningCount() != 0; });
    cancelling = true;
    timer->Cancel();
    cancelReturned = true;
  });
  canceller.join();
  EXPECT_FALSE(sawEarlyReturn);
  EXPECT_EQ(timer->RunningCount(), 0);

  // From its own callback on the receive loop a cancel returns without waiting for itself. The
  // callback cancels only once the reset has left the gate: a loop-thread cancel that meets a
  // reset inside returns at once without cancelling.
  std::atomic<bool> cancelledInside{false}, resetDone{false};
  callback.action = [&] {
    if (resetDone.load()) cancelledInside = timer->Cancel();
  };
  ASSERT_TRUE(timer->Reset(5, true));
  resetDone = true;
  ASSERT_TRUE(WaitFor([&] { return cancelledInside.load(); }));
  EXPECT_FALSE(timer->IsActive());
}

TEST_F(IpcTimerTest, ArmAndResetEdges) {
  // Interval 0 without repeat expires at once; with repeat it fails and leaves the task disarmed.
  EXPECT_TRUE(timer->Arm(0, false));
  ASSERT_TRUE(WaitFor([&] { return callback.runs == 1; }));
  EXPECT_FALSE(timer->Arm(0, true));
  ASSERT_TRUE(receiver->Hold());
  EXPECT_TRUE(timer->OnTimerExpired());
  receiver->m_hold = false;
  ASSERT_TRUE(WaitFor([&] { return receiver->m_handled == 2; }));
  EXPECT_EQ(callback.runs, 1);

  // A receiver whose queue is closed gets no timer; a closed timer ignores resets.
  receiver->m_open = false;
  EXPECT_FALSE(timer->Reset(10, true));
  EXPECT_FALSE(timer->IsActive());
  receiver->m_open = true;
  timer->Close();
  EXPECT_TRUE(timer->Reset(10, true));
  EXPECT_FALSE(timer->IsActive());
}

TEST_F(IpcTimerTest, AfterAReconnectionTheFirstExpiryMovesTheTaskAndQueuesIt) {
  ArmForHandExpiries();
  TestPool next{"tmr2", Params(32, 64, 16, 8192, 1, true)};
  ASSERT_TRUE(next.pool);
  ASSERT_TRUE(kxm::ipc::cPoolManager::Instance()->Connect(next.name, false));
  auto moved = std::make_shared<TestReceiver>(
      kxm::ipc::cPoolManager::Instance()->GetExecutionRequestManager());
  ASSERT_TRUE(moved->m_ok);
  cTimer follower(receiver->m_manager, moved);
  ASSERT_TRUE((follower.Create<Callback, &Callback::OnTimer>(&callback)));
  ASSERT_TRUE(follower.Arm(3600000, true));
  EXPECT_TRUE(follower.OnTimerEvent());
  ASSERT_TRUE(WaitFor([&] { return callback.runs == 1; }));
  EXPECT_EQ(callback.thread.load(), moved->ReceiveLoopThreadId());
  EXPECT_TRUE(follower.Cancel());
  moved->StopLoop();
}

// One timer thread serves every timer: a receiver whose queue has not moved to the new pool must
// not hold it. Its expiries are skipped until it moves, while another receiver's timer fires.
TEST_F(IpcTimerTest, AReceiverLeftInTheOldPoolHoldsNoOtherTimerBack) {
  auto left = std::make_shared<MovableTarget>(receiver);
  cTimer stranded(receiver->m_manager, left);
  Callback strandedRuns;
  ASSERT_TRUE((stranded.Create<Callback, &Callback::OnTimer>(&strandedRuns)));
  ASSERT_TRUE(stranded.Reset(20, true));
  ASSERT_TRUE(WaitFor([&] { return strandedRuns.runs >= 1; }));

  TestPool next{"tmr3", Params(32, 64, 16, 8192, 1, true)};
  ASSERT_TRUE(next.pool);
  ASSERT_TRUE(kxm::ipc::cPoolManager::Instance()->Connect(next.name, false));
  // As after a reconnection: every timer's task moves to the new pool before the receivers do.
  kxm::util::cTimerManager::Instance()->Heap().ChangePoolForAll();
  auto moved = std::make_shared<TestReceiver>(
      kxm::ipc::cPoolManager::Instance()->GetExecutionRequestManager());
  ASSERT_TRUE(moved->m_ok);
  cTimer firing(moved->m_manager, moved);
  Callback firingRuns;
  ASSERT_TRUE((firing.Create<Callback, &Callback::OnTimer>(&firingRuns)));
  ASSERT_TRUE(firing.Reset(20, true));
  EXPECT_TRUE(WaitFor([&] { return firingRuns.runs >= 5; }, 10));
  const int skippedFrom = strandedRuns.runs;
  EXPECT_TRUE(WaitFor([&] { return firingRuns.runs >= 10; }, 10));
  EXPECT_EQ(strandedRuns.runs, skippedFrom);

  left->MoveTo(moved);  // its loop moves now: the expiries reach it again
  EXPECT_TRUE(WaitFor([&] { return strandedRuns.runs > skippedFrom; }, 10));
  EXPECT_EQ(strandedRuns.thread.load(), moved->ReceiveLoopThreadId());
  EXPECT_TRUE(stranded.Cancel());
  EXPECT_TRUE(firing.Cancel());
  moved->StopLoop();
}

// A reconnection moves every timer's task while the loop may be running one of their callbacks:
// that run ends on the old task, so the moved task must not count it as still running, or every
// later expiry would be skipped as a slow callback and the timer would never fire again.
TEST_F(IpcTimerTest, ATaskMovedWhileItsCallbackRunsFiresAgainAfterIt) {
  auto target = std::make_shared<MovableTarget>(receiver);
  cTimer timer(receiver->m_manager, target);
  TestPool next{"tmr4", Params(32, 64, 16, 8192, 1, true)};
  ASSERT_TRUE(next.pool);
  callback.action = [&] {
    if (callback.runs != 0) return;
    ASSERT_TRUE(kxm::ipc::cPoolManager::Instance()->Connect(next.name, false));
    kxm::util::cTimerManager::Instance()->Heap().ChangePoolForAll();
  };
  ASSERT_TRUE((timer.Create<Callback, &Callback::OnTimer>(&callback)));
  ASSERT_TRUE(timer.Reset(20, true));
  ASSERT_TRUE(WaitFor([&] { return callback.runs >= 1; }));
  auto moved = std::make_shared<TestReceiver>(
      kxm::ipc::cPoolManager::Instance()->GetExecutionRequestManager());
  ASSERT_TRUE(moved->m_ok);
  target->MoveTo(moved);
  EXPECT_TRUE(WaitFor([&] { return callback.runs >= 3; }, 10));
  EXPECT_TRUE(timer.Cancel());
  moved->StopLoop();
}

}  // namespace
}  // namespace kxm::client
