// The daemon's release of a gone process's queues frees that process's queues only: not a queue
// record another process is taking off the free list at the same moment.
#include "daemon/process_cleanup.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "messaging/transport/pool/pool_lists.h"
#include "messaging/transport/pool/smq_queue.h"
#include "messaging/transport/pool/test/pool_fixture.h"

namespace kxmd {
namespace {

using kx_smq_ns::MMSharedPool;
using kx_smq_ns::MMSharedPoolPtr;
using kx_smq_ns::QueueKey;
using kx_smq_ns::QueueReader;

MMSharedPoolPtr g_pool;
pid_t g_gone = 0;
int g_released = -1;

// The daemon handles the end of the gone process while this process allocates a queue.
void ReleaseGoneAtAllocation(int step) {
  if (step == 8 && g_released < 0) g_released = ReleaseProcessQueues(g_pool, g_gone);
}

TEST(ProcessCleanup, AQueueTakenWhileAGoneProcesssQueuesAreReleasedStaysItsNewOwners) {
  kx_smq_ns::test::TestPool tp("cln", kx_smq_ns::test::Params(8, 0, 64, 256));
  ASSERT_TRUE(tp.pool);
  // A process uses a queue, gives it back and ends: its record is the next one handed out.
  g_gone = ::fork();
  if (g_gone == 0) {
    MMSharedPoolPtr pool = MMSharedPool::OpenPool(tp.name, false).pool;
    QueueReader reader;
    const bool made = pool && reader.CreateQueue(pool, QueueKey{});
    reader.ReleaseQueue();
    ::_exit(made ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(g_gone, &status, 0), g_gone);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  g_pool = tp.pool;
  MMSharedPool::SetRecoveryStepHook(&ReleaseGoneAtAllocation);
  QueueReader mine;
  const bool allocated = mine.CreateQueue(tp.pool, QueueKey{});
  MMSharedPool::SetRecoveryStepHook(nullptr);
  g_pool.Reset();
  ASSERT_TRUE(allocated);
  // The gone process held no queue any more: nothing was released, and the queue is this
  // process's, not back on the free list for the next caller.
  EXPECT_EQ(g_released, 0);
  EXPECT_EQ(mine.State(), kx_smq_ns::kQueueAllocated);
  EXPECT_EQ(mine.Record().Pid().Acquire(), static_cast<uint32_t>(::getpid()));
  QueueReader next;
  ASSERT_TRUE(next.CreateQueue(tp.pool, QueueKey{}));
  EXPECT_NE(next.Record().Address(), mine.Record().Address());
}

}  // namespace
}  // namespace kxmd
