// The low-priority worker on a real pool: stack-report bursts and their limits, the clean-up
// timer, unknown buffers, and restarts racing mini-dump requests.
#include "messaging/core/low_priority_worker.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/sys/sys_thread.h"
#include "messaging/timers/test/wait_for.h"
#include "messaging/transport/pool/test/pool_fixture.h"

namespace kxm::client {
namespace {

using kx_smq_ns::test::Params;
using kx_smq_ns::test::TestPool;

using kxm::test::WaitFor;

// Puts the worker on a real pool with its report writer and clean-up replaced by counters, so a
// test can wait for what the worker's thread has done. The callbacks are set before Start, so they
// are in place when the worker begins.
class LowPriorityWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(p.pool);
    ASSERT_TRUE(kxm::util::cTimerManager::Instance()->StartThread());
    manager = std::make_shared<kxm::ipc::cExecutionRequestManager>(p.pool);
    worker.SetReportWriter([this] { ++reports; });
    worker.SetCleanup([this] { ++cleanups; });
  }
  void Start(uint32_t cleanupMs, uint32_t dumpIntervalMs) {
    cLowPriorityWorker::Settings settings;
    settings.publisherCleanupTimerMs = cleanupMs;
    settings.minidumpIntervalMs = dumpIntervalMs;
    worker.SetSettings(settings);
    ASSERT_TRUE(worker.Initialize(manager));
  }

  TestPool p{"lpw", Params(8, 64, 64, 1000, 1, true)};
  std::shared_ptr<kxm::ipc::cExecutionRequestManager> manager;
  std::atomic<int> reports{0}, cleanups{0};
  // Declared last and so destroyed first, while the counters its callbacks use, the manager and
  // the pool still exist.
  cLowPriorityWorker worker;
};

TEST_F(LowPriorityWorkerTest, BurstsTakeThreeReportsAndTheProcessAtMostNine) {
  // The clean-up is an hour away, so only the 5 ms reports run.
  Start(3600000, 5);
  for (int burst = 1; burst <= 3; ++burst) {
    for (int i = 0; i < 3; ++i) worker.RequestMinidump();  // the later two are ignored
    EXPECT_TRUE(worker.BurstPending());
    ASSERT_TRUE(WaitFor([&] { return !worker.BurstPending(); }));
    EXPECT_EQ(reports, 3 * burst);
  }
  // Three bursts of three have used up the nine reports, so a tenth request must not even start a
  // burst.
  worker.RequestMinidump();
  EXPECT_FALSE(worker.BurstPending());
  EXPECT_EQ(worker.MinidumpsTaken(), 9u);
}

TEST_F(LowPriorityWorkerTest, CleanupRunsOnTheWorkerAndUnknownBuffersAreDropped) {
  Start(5, 5);
  ASSERT_TRUE(WaitFor([&] { return cleanups >= 2; }));
  kx_smq_ns::QueueWriter writer;
  kx_smq_ns::QueueKey key;
  key.m_handle = worker.QueueHandle();
  ASSERT_TRUE(writer.Open(p.pool, key));
  kxm::ipc::sIPCMessagePtr stray;
  ASSERT_TRUE(manager->AllocateTask(stray));  // a task record, not a task handle
  ASSERT_EQ(writer.Push(stray), kx_smq_ns::SMQ_OK);
  // Two more clean-ups are awaited because one may already have been under way when the stray
  // buffer was pushed.
  const int before = cleanups;
  ASSERT_TRUE(WaitFor([&] { return cleanups >= before + 2; }));  // the thread went on
}

// Stack reports name threads from the thread-name table: the worker's full name is there.
TEST_F(LowPriorityWorkerTest, TheWorkerThreadCarriesItsFullNameInTheThreadTable) {
  // Guards name, which is written on the worker's thread and read on the test's.
  std::mutex lock;
  std::string name;
  worker.SetCleanup([&] {
    std::lock_guard<std::mutex> guard(lock);
    name = kx_coreutils_ns::SysThreadGetName(kx_coreutils_ns::SysGetCurrentThreadId());
    ++cleanups;
  });
  Start(5, 5);
  // The result is kept and asserted only after Stop: an assertion here would leave the test while
  // the callback can still run.
  const bool ran = WaitFor([&] { return cleanups >= 1; });
  worker.Stop();  // the callback uses this test's locals
  ASSERT_TRUE(ran);
  // These 18 characters exceed the 15 that Linux keeps for a thread's name, so a name read back
  // from the kernel would be cut short.
  EXPECT_EQ(name, "cLowPriorityWorker");
}

TEST_F(LowPriorityWorkerTest, StopEndsABurstAndRestartsRaceRequestsSafely) {
  Start(3600000, 3600000);
  worker.RequestMinidump();
  // The first report of a burst comes at once; the interval separates only the following ones.
  ASSERT_TRUE(WaitFor([&] { return reports == 1; }));
  EXPECT_TRUE(worker.BurstPending());  // the next report is an hour away
  worker.Stop();
  EXPECT_FALSE(worker.BurstPending());
  ASSERT_TRUE(worker.Initialize(manager));
  worker.RequestMinidump();
  ASSERT_TRUE(WaitFor([&] { return reports == 2; }));

  std::atomic<bool> done{false};
  std::thread requester([&] {
    while (!done) worker.RequestMinidump();
  });
  for (int i = 0; i < 20; ++i) {
    worker.Stop();
    ASSERT_TRUE(worker.Initialize(manager));
  }
  done = true;
  requester.join();
  // The requester is joined before this Stop, so no late request can start a burst ahead of the
  // checks.
  worker.Stop();
  EXPECT_LE(worker.MinidumpsTaken(), 9u);
  EXPECT_FALSE(worker.BurstPending());
}

}  // namespace
}  // namespace kxm::client
