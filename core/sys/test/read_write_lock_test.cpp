/*
 * Tests the read-write lock through its scoped holders, which enter on construction and give back
 * every hold they took on release or destruction. One test fixes the order of a waiting writer and
 * a later reader by means of events; the others check nested holds and exclusion under load.
 */
#include "core/sys/read_write_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/sys/sys_thread.h"
#include "core/sys/sys_thread_condition.h"
#include "testsupport/wait_until.h"

namespace kx_coreutils_ns {
namespace {

using kx_test::WaitUntil;

TEST(ReadWriteLock, ReaderArrivingWhileWriterWaitsBlocksUntilWriterReleases) {
  ReadWriteLock lock;
  std::mutex orderLock;
  std::vector<std::string> order;
  auto record = [&](const char* what) {
    std::lock_guard<std::mutex> guard(orderLock);
    order.emplace_back(what);
  };

  auto firstReader = std::make_unique<ReadLockHolder>(lock);
  SYSThreadCondition writerIn(true), releaseWriter(true), secondReaderIn(true);

  std::thread writer([&] {
    WriteLockHolder hold(lock);
    record("writer");
    writerIn.Signal();
    SysConditionWait(releaseWriter, SYS_WAIT_INFINITE);
    record("writer out");
  });
  // The count includes a writer that is still waiting, which shows here that it has queued.
  // Started any earlier, the second reader could simply join the first.
  ASSERT_TRUE(WaitUntil([&] { return lock.GetWriterCount() == 1; }));

  std::thread secondReader([&] {
    ReadLockHolder hold(lock);
    record("reader");
    secondReaderIn.Signal();
  });
  // The writer waits for the first reader; the second reader queues behind the writer.
  EXPECT_FALSE(secondReaderIn.TimedWait(100));
  EXPECT_FALSE(writerIn.TimedWait(0));

  firstReader.reset();
  ASSERT_TRUE(writerIn.TimedWait(10000));
  EXPECT_FALSE(secondReaderIn.TimedWait(50));
  releaseWriter.Signal();
  ASSERT_TRUE(secondReaderIn.TimedWait(10000));
  writer.join();
  secondReader.join();
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "writer out", "reader"}));
  EXPECT_EQ(lock.GetReaderCount(), 0);
  EXPECT_EQ(lock.GetWriterCount(), 0);
}

TEST(ReadWriteLock, HoldersReleaseEveryHoldTheyTook) {
  ReadWriteLock lock;
  {
    ReadLockHolder read(lock);
    read.Lock();
    EXPECT_EQ(read.GetCount(), 2);
    EXPECT_EQ(lock.GetReaderCount(), 2);
    read.Release();
    EXPECT_EQ(lock.GetReaderCount(), 0);
  }
  {
    WriteLockHolder write(lock);
    write.Lock();  // re-entrant for the writing thread
    EXPECT_EQ(write.GetCount(), 2);
    EXPECT_EQ(lock.GetWriterCount(), 2);
  }
  EXPECT_EQ(lock.GetWriterCount(), 0);
  bool writable = false;
  // A fresh thread is needed, because the thread that took the holds could re-enter; a hold left
  // behind would keep this one waiting.
  std::thread([&] {
    WriteLockHolder write(lock);
    writable = true;
  }).join();
  EXPECT_TRUE(writable);
}

TEST(ReadWriteLock, WritersAreExclusiveAgainstReadersAndEachOther) {
  ReadWriteLock lock;
  std::atomic<int> readersInside{0};
  std::atomic<bool> violation{false};
  int64_t value = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        // Each thread writes on a quarter of its passes, 750 of 3000, so four threads bring value
        // to 3000; adding t shifts the turns against each other.
        if ((i + t) % 4 == 0) {
          WriteLockHolder hold(lock);
          if (readersInside.load() != 0) {
            violation = true;
          }
          ++value;
        } else {
          ReadLockHolder hold(lock);
          ++readersInside;
          // The volatile copy keeps the read of value from being dropped, so readers really touch
          // it while inside.
          volatile int64_t seen = value;
          (void)seen;
          --readersInside;
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_FALSE(violation);
  EXPECT_EQ(value, 3000);
}

}  // namespace
}  // namespace kx_coreutils_ns
