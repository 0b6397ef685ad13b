// Pool behaviour across processes: several writers, a writer killed mid-work, lazy bank mapping.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include "messaging/transport/pool/mm_shared_pool.h"
#include "messaging/transport/pool/pool_events.h"
#include "messaging/transport/pool/shared_atomic.h"
#include "messaging/transport/pool/test/pool_fixture.h"

namespace kx_smq_ns {
namespace {

using test::Params;
using test::TestPool;

pid_t Spawn(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

int ExitCode(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Record {
  uint32_t writer;
  uint32_t seq;
};

// Opens the pool in this (child) process and a writer to the named queue.
bool OpenWriter(const std::string& pool_name, const char* queue_name, MMSharedPoolPtr& pool,
                QueueWriter& writer) {
  pool = MMSharedPool::OpenPool(pool_name, false).pool;
  return pool && writer.Open(pool, QueueKey{queue::kAnyHandle, queue_name, 0, ""});
}

TEST(PoolProcesses, FourWritersOneReaderKeepOrderAndLoseNothing) {
  constexpr uint32_t kWriters = 4, kPerWriter = 100000;
  TestPool tp("stress", Params(2, 0, 64, 64));  // few buffers: writers wait for them
  ASSERT_TRUE(tp.pool);
  QueueReader reader;
  ASSERT_TRUE(reader.CreateQueue(tp.pool, QueueKey{queue::kAnyHandle, "stress", 0, ""}));
  reader.OpenForWriters(0xFFFFFFFF);

  std::vector<pid_t> writers;
  for (uint32_t w = 0; w < kWriters; ++w) {
    writers.push_back(Spawn([&, w] {
      MMSharedPoolPtr pool;
      QueueWriter writer;
      if (!OpenWriter(tp.name, "stress", pool, writer)) return 10;
      for (uint32_t seq = 0; seq < kPerWriter; ++seq) {
        sIPCMessagePtr m;
        if (!pool->AllocateBuffer(m, 20000)) return 11;  // a time-out here is a lost wake-up
        const Record rec{w, seq};
        std::memcpy(m.Data(), &rec, sizeof rec);
        if (writer.Push(m) != SMQ_OK) return 12;
      }
      return 0;
    }));
  }
  std::vector<uint32_t> next(kWriters, 0);
  uint32_t received = 0, out_of_order = 0;
  bool timed_out = false;
  while (received < kWriters * kPerWriter) {
    sIPCMessagePtr m;
    if (!reader.PopWait(m, 20000)) {
      timed_out = true;
      break;
    }
    Record rec;
    std::memcpy(&rec, m.Data(), sizeof rec);
    if (rec.writer >= kWriters || rec.seq != next[rec.writer]) ++out_of_order;
    if (rec.writer < kWriters) next[rec.writer] = rec.seq + 1;
    ++received;
  }
  for (pid_t pid : writers) {
    if (timed_out) kill(pid, SIGKILL);
    EXPECT_EQ(ExitCode(pid), 0);
  }
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(out_of_order, 0u);
  EXPECT_EQ(received, kWriters * kPerWriter);
  sIPCMessagePtr extra;
  EXPECT_FALSE(reader.Pop(extra));  // nothing duplicated
  EXPECT_EQ(lists::Count(tp.owner->Bank0().FreeBufferList()), 64u);
}

// Polls `ready` until it holds or `ms` milliseconds passed.
template <class Ready>
bool WaitFor(Ready ready, int ms) {
  for (int waited = 0; !ready(); waited += 1) {
    if (waited >= ms * 10) return false;
    usleep(100);
  }
  return true;
}

// Writers send bursts into a queue whose reader sleeps between them, and in every other burst the
// reader holds back until a writer sleeps for a free buffer: each burst has to wake a sleeper on
// both sides. Nothing may be lost, duplicated or reordered, and no wait may run into its time-out.
TEST(PoolProcesses, BurstsWakeSleepingReaderAndWriters) {
  constexpr uint32_t kWriters = 4, kBursts = 24, kPerBurst = 48;
  TestPool tp("bursts", Params(2, 0, 16, 64));  // 16 buffers: a burst outruns them
  ASSERT_TRUE(tp.pool);
  QueueReader reader;
  ASSERT_TRUE(reader.CreateQueue(tp.pool, QueueKey{queue::kAnyHandle, "bursts", 0, ""}));
  reader.OpenForWriters(0xFFFFFFFF);
  const QueueRecord record = reader.Record();
  const FutexWord buffer_semaphore = tp.owner->Bank0().FreeBufferSemaphore();
  // Shared with the writers: the bursts the reader has let start, the messages it has taken.
  auto* shared = static_cast<uint32_t*>(mmap(nullptr, 2 * sizeof(uint32_t), PROT_READ | PROT_WRITE,
                                             MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(static_cast<void*>(shared), MAP_FAILED);
  SharedU32 started(shared[0]), received(shared[1]);

  std::vector<pid_t> writers;
  for (uint32_t w = 0; w < kWriters; ++w) {
    writers.push_back(Spawn([&, w] {
      MMSharedPoolPtr pool;
      QueueWriter writer;
      if (!OpenWriter(tp.name, "bursts", pool, writer)) return 10;
      for (uint32_t burst = 0; burst < kBursts; ++burst) {
        // The previous burst is all taken and, unless the reader holds back this time, it
        // sleeps on its queue's event.
        if (!WaitFor([&] { return started.Acquire() > burst; }, 20000)) return 11;
        if (burst % 2 == 0 &&
            !WaitFor([&] { return SemaphoreSleepers(record.Event()) > 0; }, 20000))
          return 12;
        for (uint32_t i = 0; i < kPerBurst; ++i) {
          sIPCMessagePtr m;
          if (!pool->AllocateBuffer(m, 20000)) return 13;  // a lost wake-up
          const Record rec{w, burst * kPerBurst + i};
          std::memcpy(m.Data(), &rec, sizeof rec);
          if (writer.Push(m) != SMQ_OK) return 14;
        }
      }
      return 0;
    }));
  }
  std::vector<uint32_t> next(kWriters, 0);
  uint32_t out_of_order = 0, writer_sleeps_seen = 0;
  bool failed = false;
  for (uint32_t burst = 0; burst < kBursts && !failed; ++burst) {
    started.Release(burst + 1);
    if (burst % 2 == 1) {
      // Take nothing until a writer sleeps for a buffer.
      if (WaitFor([&] { return SemaphoreSleepers(buffer_semaphore) > 0; }, 20000))
        ++writer_sleeps_seen;
    }
    for (uint32_t i = 0; i < kWriters * kPerBurst; ++i) {
      sIPCMessagePtr m;
      if (!reader.PopWait(m, 20000)) {  // a lost wake-up
        failed = true;
        break;
      }
      Record rec;
      std::memcpy(&rec, m.Data(), sizeof rec);
      if (rec.writer >= kWriters || rec.seq != next[rec.writer]) ++out_of_order;
      if (rec.writer < kWriters) next[rec.writer] = rec.seq + 1;
      m.Release();
      received.Add(1);
    }
  }
  for (pid_t pid : writers) {
    if (failed) kill(pid, SIGKILL);
    EXPECT_EQ(ExitCode(pid), 0);
  }
  EXPECT_FALSE(failed);
  EXPECT_EQ(out_of_order, 0u);
  EXPECT_EQ(received.Acquire(), kWriters * kBursts * kPerBurst);
  EXPECT_EQ(writer_sleeps_seen, kBursts / 2);
  sIPCMessagePtr extra;
  EXPECT_FALSE(reader.Pop(extra));
  EXPECT_EQ(lists::Count(tp.owner->Bank0().FreeBufferList()), 16u);
  EXPECT_EQ(tp.owner->Bank0().FreeBufferWaiters().Acquire(), 0);
  EXPECT_EQ(SemaphoreSleepers(buffer_semaphore), 0u);
  munmap(shared, 2 * sizeof(uint32_t));
}

// Walks a list: its length, or -1 when it is inconsistent (bad handle, cycle, wrong count).
int64_t WalkList(MMSharedPool& pool, ListHead head, std::set<uint32_t>& seen) {
  uint32_t h = lists::HeadHandle(head);
  int64_t n = 0;
  while (h != kNoHandle) {
    const StackEntry e = pool.GetEntryAddress(h);
    if (!e || !seen.insert(h).second) return -1;
    h = e.Next().Acquire();
    ++n;
  }
  return n == lists::Count(head) ? n : -1;
}

TEST(PoolProcesses, KilledWriterLeavesListsConsistent) {
  TestPool tp("kill", Params(1, 64, 64, 64));
  ASSERT_TRUE(tp.pool);
  QueueReader reader;
  ASSERT_TRUE(reader.CreateQueue(tp.pool, QueueKey{queue::kAnyHandle, "victim", 0, ""}));
  reader.OpenForWriters(0xFFFFFFFF);
  const BankHeader b0 = tp.owner->Bank0();
  for (int round = 0; round < 5; ++round) {
    const pid_t pid = Spawn([&] {
      MMSharedPoolPtr pool;
      QueueWriter writer;
      if (!OpenWriter(tp.name, "victim", pool, writer)) return 10;
      for (;;) {
        sIPCMessagePtr m, d;
        if (!pool->AllocateBuffer(m, 100)) continue;
        if (m.Duplicate(d)) d.Release();
        if (writer.Push(m) != SMQ_OK) return 11;
      }
    });
    // Let it work, popping and releasing alongside, then kill it wherever it is.
    for (int popped = 0; popped < 3000 + round * 1111;) {
      sIPCMessagePtr m;
      if (reader.PopWait(m, 10000))
        ++popped;
      else
        break;
    }
    kill(pid, SIGKILL);
    EXPECT_EQ(ExitCode(pid), 128 + SIGKILL);
  }
  sIPCMessagePtr m;
  while (reader.Pop(m)) m.Release();
  std::set<uint32_t> seen;
  const int64_t free_buffers = WalkList(*tp.pool, b0.FreeBufferList(), seen);
  const int64_t free_entries = WalkList(*tp.pool, b0.FreeEntryList(), seen);
  ASSERT_GE(free_buffers, 0);
  ASSERT_GE(free_entries, 0);
  // Each killed writer may have held a buffer and a duplicate entry; nothing else is missing.
  EXPECT_GE(free_buffers, 64 - 5);
  EXPECT_GE(free_buffers + free_entries, 128 - 10);
  // The others go on: every free buffer can be taken, queued and popped, even when a killed
  // writer is still counted as waiting for a buffer.
  QueueWriter writer;
  ASSERT_TRUE(writer.Open(tp.pool, QueueKey{queue::kAnyHandle, "victim", 0, ""}));
  for (int64_t i = 0; i < free_buffers; ++i) {
    sIPCMessagePtr p;
    ASSERT_TRUE(tp.pool->AllocateBuffer(p, 5000));
    ASSERT_EQ(writer.Push(p), SMQ_OK);
  }
  int64_t popped = 0;
  while (reader.Pop(m)) {
    m.Release();
    ++popped;
  }
  EXPECT_EQ(popped, free_buffers);
}

TEST(PoolProcesses, SecondProcessMapsAnAddedBankLazily) {
  TestPool tp("lazy", Params(2, 0, 2, 64, 2), true);
  ASSERT_TRUE(tp.pool);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = Spawn([&] {
    MMSharedPoolPtr pool = MMSharedPool::OpenPool(tp.name, false).pool;
    QueueReader reader;
    if (!pool || !reader.CreateQueue(pool, QueueKey{queue::kAnyHandle, "lazy", 0, ""})) return 10;
    reader.OpenForWriters(0xFFFFFFFF);
    if (write(ready[1], "r", 1) != 1) return 11;
    if (pool->IsBankMapped(1)) return 12;
    sIPCMessagePtr m;
    if (!reader.PopWait(m, 10000)) return 13;
    if (!pool->IsBankMapped(1)) return 14;
    if (HandleBank(m.Handle()) != 1) return 15;
    uint32_t v = 0;
    std::memcpy(&v, m.Data(), 4);
    return v == 0xfeedu ? 0 : 16;
  });
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  sIPCMessagePtr held[3];
  for (auto& m : held) ASSERT_TRUE(tp.pool->AllocateBuffer(m, 0));  // the third adds bank 1
  ASSERT_EQ(HandleBank(held[2].Handle()), 1u);
  const uint32_t v = 0xfeed;
  std::memcpy(held[2].Data(), &v, 4);
  QueueWriter writer;
  ASSERT_TRUE(writer.Open(tp.pool, QueueKey{queue::kAnyHandle, "lazy", 0, ""}));
  ASSERT_EQ(writer.Push(held[2]), SMQ_OK);
  EXPECT_EQ(ExitCode(child), 0);
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
}  // namespace kx_smq_ns
