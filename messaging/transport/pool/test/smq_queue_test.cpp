#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/sys/environment.h"
#include "messaging/transport/pool/mm_shared_pool.h"
#include "messaging/transport/pool/pool_events.h"
#include "messaging/transport/pool/shared_atomic.h"
#include "messaging/transport/pool/test/pool_fixture.h"

namespace kx_smq_ns {
namespace {

using test::Params;
using test::TestPool;

// A buffer carrying one 32-bit value.
sIPCMessagePtr Message(const MMSharedPoolPtr& pool, uint32_t value) {
  sIPCMessagePtr m;
  if (pool->AllocateBuffer(m, 0)) std::memcpy(m.Data(), &value, 4);
  return m;
}
uint32_t Value(const sIPCMessagePtr& m) {
  uint32_t v = 0;
  std::memcpy(&v, m.Data(), 4);
  return v;
}

struct QueueFixture : ::testing::Test {
  TestPool tp{"queue", Params(4, 8, 8, 64)};
  QueueReader reader;
  QueueWriter writer;
  void SetUp() override {
    ASSERT_TRUE(tp.pool);
    QueueKey key;
    key.m_name = "receive";
    ASSERT_TRUE(reader.CreateQueue(tp.pool, key));
  }
};

TEST_F(QueueFixture, AllocationStampsTheRecordAndFindsItByNameOrHandle) {
  const QueueRecord r = reader.Record();
  EXPECT_EQ(r.State().Acquire(), kQueueAllocated);
  EXPECT_EQ(r.Name(), "receive");
  EXPECT_EQ(r.Pid().Acquire(), static_cast<uint32_t>(getpid()));
  const uint32_t handle = reader.QueueHandle();
  EXPECT_EQ(handle >> 16, 2u);  // generation counter 1 + 1
  QueueKey by_name;
  by_name.m_name = "receive";
  EXPECT_FALSE(writer.Open(tp.pool, QueueKey{queue::kAnyHandle, "other", 0, ""}));
  ASSERT_TRUE(writer.Open(tp.pool, by_name));
  EXPECT_EQ(writer.QueueHandle(), handle);
  QueueKey by_handle;
  by_handle.m_handle = handle;
  QueueRecord found;
  EXPECT_TRUE(tp.pool->FindQueue(by_handle, found));
  EXPECT_EQ(found, r);
  EXPECT_FALSE(tp.pool->FindQueue(by_handle, found, kQueueOpen));
}

TEST_F(QueueFixture, RecordsTheProgramsModuleNameNotTheKernelThreadName) {
  // The kernel's name of the main thread is at most 15 characters and any thread may change it.
  pthread_setname_np(pthread_self(), "renamed");
  const std::string module = kx_coreutils_ns::SysGetModuleName();
  ASSERT_GT(module.size(), 15u) << "the test program's name must be longer than a kernel name";
  QueueReader second;
  ASSERT_TRUE(second.CreateQueue(tp.pool, QueueKey{queue::kAnyHandle, "second", 0, ""}));
  EXPECT_EQ(second.Record().Module(), module.substr(0, 19));
  QueueRecord found;
  ASSERT_TRUE(tp.pool->FindQueue(QueueKey{queue::kAnyHandle, "second", 0, module}, found));
  EXPECT_EQ(found, second.Record());
  // A module name longer than the field is cut to 19 characters and still found by its name.
  const std::string longName = "RiskAdministrationService";
  ASSERT_EQ(kx_coreutils_ns::SysSetModuleName(longName.c_str()), 1);
  QueueReader third;
  ASSERT_TRUE(third.CreateQueue(tp.pool, QueueKey{queue::kAnyHandle, "third", 0, ""}));
  kx_coreutils_ns::SysSetModuleName(module.c_str());
  EXPECT_EQ(third.Record().Module(), "RiskAdministrationS");
  ASSERT_TRUE(tp.pool->FindQueue(
      QueueKey{queue::kAnyHandle, "", static_cast<uint32_t>(getpid()), longName}, found));
  EXPECT_EQ(found, third.Record());
}

TEST_F(QueueFixture, PushResultsAndOrder) {
  ASSERT_TRUE(writer.Open(tp.pool, QueueKey{queue::kAnyHandle, "receive", 0, ""}));
  sIPCMessagePtr m = Message(tp.pool, 1);
  EXPECT_EQ(writer.Push(m), SMQ_QUEUE_NOT_READY);  // allocated, not open
  reader.OpenForWriters(3);
  sIPCMessagePtr empty;
  EXPECT_EQ(writer.Push(empty), SMQ_INVALID_ENTRY);
  TestPool other("other", Params(0, 2, 2, 64));
  sIPCMessagePtr foreign = Message(other.pool, 9);
  EXPECT_EQ(writer.Push(foreign), SMQ_POOL_MISMATCH);
  for (uint32_t v : {1u, 2u, 3u}) {
    sIPCMessagePtr p = Message(tp.pool, v);
    ASSERT_EQ(writer.Push(p), SMQ_OK);
    EXPECT_FALSE(p.IsValid());  // the queue owns it now
  }
  sIPCMessagePtr fourth = Message(tp.pool, 4);
  EXPECT_EQ(writer.Push(fourth), SMQ_QUEUE_FULL);
  sIPCMessagePtr out;
  ASSERT_TRUE(reader.Pop(out));
  EXPECT_EQ(Value(out), 1u);
  EXPECT_EQ(writer.Push(fourth), SMQ_OK);  // reader and writer lists together count
  for (uint32_t v : {2u, 3u, 4u}) {
    ASSERT_TRUE(reader.Pop(out));
    EXPECT_EQ(Value(out), v);
  }
  EXPECT_FALSE(reader.Pop(out));
  EXPECT_EQ(reader.Record().PushCount().Acquire(), 4u);
  EXPECT_EQ(reader.Record().HighWater().Acquire(), 3u);
}

// A queue's share of the pool is counted in the buffers its messages take: those of a message of
// several buffers beyond its first are counted by its writer and taken off by its reader; a message
// of one buffer counts in the lists alone.
TEST_F(QueueFixture, CountsTheBuffersItsMessagesTakeBeyondOneEach) {
  ASSERT_TRUE(writer.Open(tp.pool, QueueKey{queue::kAnyHandle, "receive", 0, ""}));
  reader.OpenForWriters(0xFFFFFFFF);
  sIPCMessagePtr chained = Message(tp.pool, 1), second = Message(tp.pool, 2),
                 third = Message(tp.pool, 3), single = Message(tp.pool, 4);
  chained.Buffer().Chain().Release(second.Handle());
  second.Buffer().Chain().Release(third.Handle());
  second.Detach();  // the chain holds them now
  third.Detach();
  EXPECT_EQ(tp.pool->BuffersOf(chained.Buffer()), 3u);
  ASSERT_EQ(writer.Push(chained), SMQ_OK);
  ASSERT_EQ(writer.Push(single), SMQ_OK);
  EXPECT_EQ(reader.Record().ExtraBuffers().Acquire(), 2);
  sIPCMessagePtr out;
  ASSERT_TRUE(reader.Pop(out));
  EXPECT_EQ(reader.Record().ExtraBuffers().Acquire(), 0);
  out.Release();
  EXPECT_EQ(lists::Count(tp.pool->Bank0().FreeBufferList()), 7u);  // the chain came back whole
  ASSERT_TRUE(reader.Pop(out));
  EXPECT_EQ(reader.Record().ExtraBuffers().Acquire(), 0);
}

TEST_F(QueueFixture, UnlimitedCapacityAndReleasedQueue) {
  reader.OpenForWriters(0xFFFFFFFF);
  ASSERT_TRUE(writer.Open(tp.pool, QueueKey{queue::kAnyHandle, "receive", 0, ""}));
  for (uint32_t v = 0; v < 8; ++v) {
    sIPCMessagePtr p = Message(tp.pool, v);
    ASSERT_EQ(writer.Push(p), SMQ_OK);
  }
  // Same slot, new generation: the old writer is told the queue went away.
  const uint32_t old_handle = reader.QueueHandle();
  reader.ReleaseQueue();  // drops the queued messages' references only through a drain
  QueueReader again;
  ASSERT_TRUE(again.CreateQueue(tp.pool, QueueKey{queue::kAnyHandle, "receive", 0, ""}));
  EXPECT_EQ(again.QueueHandle() & 0xFFFF, old_handle & 0xFFFF);
  EXPECT_NE(again.QueueHandle(), old_handle);
  again.OpenForWriters(0xFFFFFFFF);
  sIPCMessagePtr out;
  while (again.Pop(out)) out.Release();
  sIPCMessagePtr p = Message(tp.pool, 1);
  EXPECT_EQ(writer.Push(p), SMQ_QUEUE_DISCONNECTED);
}

TEST_F(QueueFixture, WaitsAndSignalsOnlyWhenAReaderWaits) {
  reader.OpenForWriters(0xFFFFFFFF);
  ASSERT_TRUE(writer.Open(tp.pool, QueueKey{queue::kAnyHandle, "receive", 0, ""}));
  const QueueRecord r = reader.Record();
  sIPCMessagePtr out;
  EXPECT_FALSE(reader.PopWait(out, 0));
  EXPECT_EQ(tp.pool->WaitOnQueue(r, 0), SMQ_TIMED_OUT);
  // No waiter: no event is set.
  sIPCMessagePtr p = Message(tp.pool, 7);
  ASSERT_EQ(writer.Push(p), SMQ_OK);
  EXPECT_EQ(r.Event().Value().Acquire(), 0u);
  EXPECT_EQ(tp.pool->WaitOnQueue(r, 1000), SMQ_OK);  // data present: no wait
  ASSERT_TRUE(reader.Pop(out));
  out.Release();
  // A counted waiter: the push into the empty queue sets the event once, the second does not.
  r.ReaderWaiting().Add(1);
  sIPCMessagePtr a = Message(tp.pool, 1), b = Message(tp.pool, 2);
  ASSERT_EQ(writer.Push(a), SMQ_OK);
  EXPECT_EQ(r.Event().Value().Exchange(0), 1u);
  ASSERT_EQ(writer.Push(b), SMQ_OK);
  EXPECT_EQ(r.Event().Value().Acquire(), 0u);
  r.ReaderWaiting().Sub(1);
  while (reader.Pop(out)) out.Release();
  // A blocked reader is woken by a push from another thread.
  std::thread pusher([&] {
    while (r.ReaderWaiting().Acquire() == 0) std::this_thread::yield();
    sIPCMessagePtr m = Message(tp.pool, 42);
    EXPECT_EQ(writer.Push(m), SMQ_OK);
  });
  ASSERT_TRUE(reader.PopWait(out, 10000));
  EXPECT_EQ(Value(out), 42u);
  pusher.join();
}

TEST_F(QueueFixture, StateCapacityAndThresholdSetSeparately) {
  ASSERT_TRUE(writer.Open(tp.pool, QueueKey{queue::kAnyHandle, "receive", 0, ""}));
  const QueueRecord r = reader.Record();
  reader.SetThreshold(3);
  reader.SetCapacity(4);
  EXPECT_EQ(reader.State(), kQueueAllocated);
  sIPCMessagePtr m = Message(tp.pool, 1);
  EXPECT_EQ(writer.Push(m), SMQ_QUEUE_NOT_READY);
  reader.SetState(kQueueOpen);
  // A waiting reader is signalled by the push that brings the count to the threshold only.
  r.ReaderWaiting().Add(1);
  for (uint32_t v = 1; v <= 4; ++v) {
    sIPCMessagePtr p = Message(tp.pool, v);
    ASSERT_EQ(writer.Push(p), SMQ_OK);
    EXPECT_EQ(r.Event().Value().Exchange(0), v == 3 ? 1u : 0u) << v;
  }
  r.ReaderWaiting().Sub(1);
  sIPCMessagePtr fifth = Message(tp.pool, 5);
  EXPECT_EQ(writer.Push(fifth), SMQ_QUEUE_FULL);
  reader.SetState(kQueueStalled);
  reader.SetCapacity(0xFFFFFFFF);
  EXPECT_EQ(writer.Push(fifth), SMQ_QUEUE_NOT_READY);
}

TEST_F(QueueFixture, HeldEntryAndBufferBecomeAReferenceOutsideThePool) {
  const int refs = tp.pool->RefCount();
  EntryRef e;
  ASSERT_TRUE(tp.pool->AllocateStackEntry(e));
  sIPCMessagePtr held = Message(tp.pool, 7);
  ASSERT_TRUE(held.IsValid());
  EXPECT_EQ(tp.pool->RefCount(), refs + 1);
  // A second reference on the same buffer, counted by the caller and carried by its own entry.
  const BufferSlot buf = held.Buffer();
  e.m_entry.Buffer().SetRelaxed(held.Entry().Buffer().Relaxed());
  buf.RefCount().Add(1);
  sIPCMessagePtr second;
  second.Assign(tp.pool, e, buf);
  EXPECT_TRUE(second.IsValid());
  EXPECT_EQ(Value(second), 7u);
  EXPECT_EQ(tp.pool->RefCount(), refs + 2);
  const uint32_t free_buffers = lists::Count(tp.owner->Bank0().FreeBufferList());
  held.Release();
  EXPECT_EQ(lists::Count(tp.owner->Bank0().FreeBufferList()), free_buffers);
  second.Release();
  EXPECT_EQ(lists::Count(tp.owner->Bank0().FreeBufferList()), free_buffers + 1);
  EXPECT_EQ(tp.pool->RefCount(), refs);
}

TEST_F(QueueFixture, EachSignalWakesOneOfSeveralWaitingReaders) {
  // Stopping reader threads signals the queue once per thread: every waiting thread must wake,
  // even when the signals come before any woken thread has run.
  const QueueRecord r = reader.Record();
  SharedI32 waiting = r.ReaderWaiting();
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> signalled{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
      readers.emplace_back([&] {
        if (tp.pool->WaitOnQueue(r, 5000) == SMQ_SIGNALLED) ++signalled;
      });
    while (waiting.Acquire() != 3) std::this_thread::yield();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(MMSharedPool::SignalQueue(r));
    for (std::thread& t : readers) t.join();
    ASSERT_EQ(signalled.load(), 3) << "round " << round;
    r.Event().Value().Release(0);  // drop a wake left for a reader that was not asleep
  }
}

TEST(PoolSemaphore, SleepersAreCountedOnlyWhileTheySleep) {
  alignas(4) uint32_t storage = 0;
  const FutexWord word(reinterpret_cast<uint8_t*>(&storage));
  // A release with nobody asleep only counts; a waiter takes the count without sleeping.
  SemaphoreRelease(word, 2);
  SemaphoreRelease(word, 2);
  SemaphoreRelease(word, 2);  // beyond the maximum: dropped
  EXPECT_EQ(storage, 2u);
  AdaptiveSpin spin;
  EXPECT_TRUE(SemaphoreWait(word, 0));
  EXPECT_TRUE(SemaphoreWait(word, 1000, &spin));
  // A waiter that times out, with or without a spin first, takes itself off again.
  EXPECT_FALSE(SemaphoreWait(word, 20));
  EXPECT_FALSE(SemaphoreWait(word, 20, &spin));
  EXPECT_EQ(storage, 0u);
  // Sleepers show in the word until a release wakes them; each takes one count.
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
      waiters.emplace_back([&] { woken += SemaphoreWait(word, 10000, &spin) ? 1 : 0; });
    while (SemaphoreSleepers(word) != 3) std::this_thread::yield();
    for (int i = 0; i < 3; ++i) SemaphoreRelease(word, 1024);
    for (std::thread& t : waiters) t.join();
    ASSERT_EQ(woken.load(), 3) << "round " << round;
    ASSERT_EQ(storage, 0u) << "round " << round;
  }
}

TEST_F(QueueFixture, DrainReturnsEverythingAndFreesTheSlot) {
  reader.OpenForWriters(0xFFFFFFFF);
  ASSERT_TRUE(writer.Open(tp.pool, QueueKey{queue::kAnyHandle, "receive", 0, ""}));
  const BankHeader b0 = tp.owner->Bank0();
  const uint32_t free_queues = lists::Count(b0.FreeQueueList());
  for (uint32_t v = 0; v < 5; ++v) {
    sIPCMessagePtr p = Message(tp.pool, v);
    ASSERT_EQ(writer.Push(p), SMQ_OK);
  }
  EXPECT_EQ(lists::Count(b0.FreeBufferList()), 3u);
  reader.Close();
  EXPECT_EQ(lists::Count(b0.FreeBufferList()), 8u);
  EXPECT_EQ(lists::Count(b0.FreeQueueList()), free_queues + 1);
  // All four queues can be had, then none: the pool cannot grow.
  QueueReader r[5];
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(r[i].CreateQueue(tp.pool, QueueKey{}));
  EXPECT_FALSE(r[4].CreateQueue(tp.pool, QueueKey{}));
}

TEST_F(QueueFixture, HandlesFromSharedMemoryAreRangeChecked) {
  reader.OpenForWriters(0xFFFFFFFF);
  ASSERT_TRUE(writer.Open(tp.pool, QueueKey{queue::kAnyHandle, "receive", 0, ""}));
  // An entry whose buffer handle names a buffer beyond the bank is dropped by the reader.
  sIPCMessagePtr bad = Message(tp.pool, 1), good = Message(tp.pool, 2);
  const uint32_t real = bad.Entry().Buffer().Acquire();
  bad.Entry().Buffer().Release(MakeHandle(0, 9999));
  const BufferSlot orphan = bad.Buffer();
  ASSERT_EQ(writer.Push(bad), SMQ_OK);
  ASSERT_EQ(writer.Push(good), SMQ_OK);
  sIPCMessagePtr out;
  ASSERT_TRUE(reader.Pop(out));
  EXPECT_EQ(Value(out), 2u);
  EXPECT_FALSE(reader.Pop(out));
  tp.pool->FreeBufferByHandle(orphan, real);
  // Queue ids and handles beyond the pool find nothing.
  QueueRecord found;
  for (uint32_t handle : {0x00010005u, 0x0001FF00u, 0x00010100u})
    EXPECT_FALSE(tp.pool->FindQueue(QueueKey{handle, "", 0, ""}, found)) << std::hex << handle;
}

// A reader with an open queue and a writer to it, on a pool of its own.
struct OpenQueue {
  TestPool tp;
  QueueReader reader;
  QueueWriter writer;
  explicit OpenQueue(const BankParams& p) : tp("qpop", p) {
    if (!tp.pool || !reader.CreateQueue(tp.pool, QueueKey{queue::kAnyHandle, "q", 0, ""})) return;
    reader.OpenForWriters(0xFFFFFFFF);
    static_cast<void>(writer.Open(tp.pool, QueueKey{queue::kAnyHandle, "q", 0, ""}));
  }
};

TEST(QueuePop, BankThatCannotBeMappedDoesNotLoseQueuedMessages) {
  OpenQueue q(Params(1, 4, 4, 64, 2));
  ASSERT_TRUE(q.writer.Record());
  for (uint32_t v : {1u, 2u, 3u}) {
    sIPCMessagePtr m = Message(q.tp.pool, v);
    ASSERT_EQ(q.writer.Push(m), SMQ_OK);
  }
  // A process recorded bank 1 as in use and died before the bank existed.
  q.tp.owner->Bank0().LastUsedBank().Release(1);
  for (uint32_t v : {1u, 2u, 3u}) {
    sIPCMessagePtr out;
    ASSERT_TRUE(q.reader.Pop(out)) << v;
    EXPECT_EQ(Value(out), v);
  }
}

// Counts the attempts to map one bank.
class CountingInterface : public MMFBasedPool {
 public:
  CountingInterface(std::string watched, int& count)
      : m_watched(std::move(watched)), m_count(count) {}
  int CreateOrOpenMapping(const std::string& name, uint64_t size, uint32_t slot, bool create,
                          int& err) override {
    if (name == m_watched) ++m_count;
    return MMFBasedPool::CreateOrOpenMapping(name, size, slot, create, err);
  }

 private:
  std::string m_watched;
  int& m_count;
};

TEST(QueuePop, BankWhoseCreatorDiedIsNotWaitedForByPops) {
  TestPool tp("qdead", Params(1, 4, 4, 64, 2));
  ASSERT_TRUE(tp.owner);
  int attempts = 0;
  MMSharedPoolPtr pool(
      new MMSharedPool(std::make_unique<CountingInterface>(tp.name + ".1", attempts)));
  ASSERT_EQ(pool->Open(tp.name, kMemoryVersion, false).result, SMQ_OK);
  QueueReader reader;
  QueueWriter writer;
  ASSERT_TRUE(reader.CreateQueue(pool, QueueKey{queue::kAnyHandle, "q", 0, ""}));
  reader.OpenForWriters(0xFFFFFFFF);
  ASSERT_TRUE(writer.Open(pool, QueueKey{queue::kAnyHandle, "q", 0, ""}));
  // A process recorded bank 1 and sized it, then died before the bank was ready: no entry lives
  // in it, so pops must not wait for it to become ready.
  const std::string object = ObjectName(tp.name + ".1");
  const int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0660);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  close(fd);
  tp.owner->Bank0().LastUsedBank().Release(1);
  for (int round = 0; round < 3; ++round) {
    sIPCMessagePtr m = Message(pool, static_cast<uint32_t>(round));
    ASSERT_EQ(writer.Push(m), SMQ_OK);
    sIPCMessagePtr out;
    ASSERT_TRUE(reader.Pop(out));
    EXPECT_EQ(Value(out), static_cast<uint32_t>(round));
  }
  EXPECT_EQ(attempts, 0);
  shm_unlink(object.c_str());
}

TEST(QueuePop, WriterListLongerThanItsCountFieldIsPoppedWhole) {
  // More entries than the 18-bit count holds, pushed without the capacity check.
  constexpr uint32_t kMessages = 0x40000 + 3;
  OpenQueue q(Params(1, kMessages + 8, 1, 64));
  ASSERT_TRUE(q.writer.Record());
  sIPCMessagePtr original = Message(q.tp.pool, 7);
  ASSERT_TRUE(original.IsValid());
  for (uint32_t i = 0; i < kMessages; ++i) {
    sIPCMessagePtr copy;
    ASSERT_TRUE(original.Duplicate(copy));
    ASSERT_EQ(q.writer.PushTimed(copy, false, false), SMQ_OK);
  }
  uint32_t popped = 0;
  for (sIPCMessagePtr out; q.reader.Pop(out); out.Release()) ++popped;
  EXPECT_EQ(popped, kMessages);
}

}  // namespace
}  // namespace kx_smq_ns
