// Recovery of what a killed process held in flight: a queue reader killed while relinking the
// writer chain it detached, and processes killed while they waited for a free buffer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "messaging/transport/pool/kxm_frame_header.h"
#include "messaging/transport/pool/message_block.h"
#include "messaging/transport/pool/message_block_stream.h"
#include "messaging/transport/pool/pool_lists.h"
#include "messaging/transport/pool/shared_handle_ref.h"
#include "messaging/transport/pool/shared_object_ref.h"
#include "messaging/transport/pool/test/pool_fixture.h"
#include "testsupport/wait_until.h"

namespace kx_smq_ns {
namespace {

using test::Params;
using test::TestPool;

int g_killAt = 0;
void KillAtStep(int step) {
  if (step == g_killAt) ::raise(SIGKILL);
}

// Runs `body` in a child that dies by SIGKILL at recovery step `step`; its pid once it died.
template <typename Body>
pid_t KilledChild(int step, Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    g_killAt = step;
    MMSharedPool::SetRecoveryStepHook(&KillAtStep);
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "step " << step;
  return pid;
}

// A queue with `count` messages numbered from 0 waiting in its writer list.
struct FilledQueue {
  QueueReader reader;
  QueueWriter writer;
  bool Fill(const TestPool& tp, uint32_t count) {
    if (!reader.CreateQueue(tp.pool, QueueKey{queue::kAnyHandle, "rq", 0, ""})) return false;
    reader.OpenForWriters(0xFFFFFFFF);
    if (!writer.Open(tp.pool, QueueKey{queue::kAnyHandle, "rq", 0, ""})) return false;
    for (uint32_t i = 0; i < count; ++i) {
      sIPCMessagePtr m;
      if (!tp.pool->AllocateBuffer(m, 0)) return false;
      std::memcpy(m.Data(), &i, sizeof i);
      if (writer.Push(m) != SMQ_OK) return false;
    }
    return true;
  }
};

TEST(PoolRecovery, ReaderKilledWhileRelinkingItsChainLosesNothingAndKeepsOrder) {
  // A chain of one entry is handed to the reader without the reader list.
  for (const uint32_t messages : {200u, 1u})
    for (int step : {1, 2, 3}) {
      TestPool tp("rec", Params(4, 0, 256, 64));
      ASSERT_TRUE(tp.pool);
      const uint32_t freeBefore = lists::Count(tp.pool->Bank0().FreeBufferList());
      FilledQueue q;
      ASSERT_TRUE(q.Fill(tp, messages));
      QueueReader& reader = q.reader;
      const pid_t child = KilledChild(step, [&] {
        MMSharedPoolPtr pool = MMSharedPool::OpenPool(tp.name, false).pool;
        sIPCMessagePtr m;
        if (pool) (void)pool->PopQueue(reader.Record(), m);
      });
      // Detached by the dead reader: neither list holds the messages until the recovery.
      EXPECT_EQ(
          lists::Count(reader.Record().WriterList()) + lists::Count(reader.Record().ReaderList()),
          0u);
      const Recovered recovered = tp.pool->RecoverProcess(static_cast<uint32_t>(child));
      EXPECT_EQ(recovered.chains, 1u) << "step " << step << " of " << messages;
      EXPECT_EQ(recovered.entries, messages) << "step " << step << " of " << messages;
      for (uint32_t i = 0; i < messages; ++i) {
        sIPCMessagePtr m;
        ASSERT_TRUE(reader.Pop(m)) << "step " << step << " message " << i;
        uint32_t got;
        std::memcpy(&got, m.Data(), sizeof got);
        EXPECT_EQ(got, i) << "step " << step << " of " << messages;
      }
      sIPCMessagePtr none;
      EXPECT_FALSE(reader.Pop(none));
      EXPECT_EQ(lists::Count(tp.pool->Bank0().FreeBufferList()), freeBefore);
      // A second recovery finds nothing more.
      EXPECT_EQ(tp.pool->RecoverProcess(static_cast<uint32_t>(child)).chains, 0u);
    }
}

// A reader killed as it takes a message, by either way of taking one: off the reader list (three
// messages, which the relink splices there) or handed over by the relink (one message). Whichever
// step the kill falls on, the recovery as the daemon runs it (the relink, the queue's drain, the
// ledger) gives back every buffer and stack entry, and each message once.
TEST(PoolRecovery, ReaderKilledAsItTakesAMessageLeavesEveryBufferFree) {
  struct Case {
    uint32_t messages;
    int step;
    bool taken;  // the dead reader had taken the message: its ledger gives it back
  };
  for (const Case c : {Case{3, 5, false}, Case{3, 7, true}, Case{1, 6, true}, Case{1, 7, true}}) {
    SCOPED_TRACE("step " + std::to_string(c.step) + " of " + std::to_string(c.messages));
    TestPool tp("take", Params(4, 0, 16, 64));
    ASSERT_TRUE(tp.pool);
    const BankHeader bank0 = tp.pool->Bank0();
    const uint32_t buffers = lists::Count(bank0.FreeBufferList());
    const uint32_t entries = lists::Count(bank0.FreeEntryList());
    FilledQueue q;
    ASSERT_TRUE(q.Fill(tp, c.messages));
    const pid_t child = KilledChild(c.step, [&] {
      MMSharedPoolPtr pool = MMSharedPool::OpenPool(tp.name, false).pool;
      sIPCMessagePtr m;
      if (pool) (void)pool->PopQueue(q.reader.Record(), m);
    });
    const Recovered recovered = tp.pool->RecoverProcess(static_cast<uint32_t>(child));
    EXPECT_EQ(recovered.untaken, c.taken ? 0u : 1u);
    uint32_t drained = 0;
    for (sIPCMessagePtr m; q.reader.Pop(m); m.Release()) ++drained;
    const Reclaimed reclaimed = tp.pool->ReclaimProcess(static_cast<uint32_t>(child));
    EXPECT_EQ(reclaimed.entries, c.taken ? 1u : 0u);
    EXPECT_EQ(drained + reclaimed.entries, c.messages);
    EXPECT_EQ(lists::Count(bank0.FreeBufferList()), buffers);
    EXPECT_EQ(lists::Count(bank0.FreeEntryList()), entries);
  }
}

TEST(PoolRecovery, RecoveryLeavesALiveReadersSpliceAlone) {
  TestPool tp("rec", Params(4, 0, 16, 64));
  ASSERT_TRUE(tp.pool);
  FilledQueue q;
  ASSERT_TRUE(q.Fill(tp, 3));
  QueueReader& reader = q.reader;
  sIPCMessagePtr m;
  ASSERT_TRUE(reader.Pop(m));  // a whole refill: its slot is given back when done
  EXPECT_EQ(tp.pool->RecoverProcess(static_cast<uint32_t>(getpid())).chains, 0u);
  EXPECT_EQ(lists::Count(reader.Record().ReaderList()), 2u);
}

// What a waiting child does: opens the pool and waits for a buffer (all are held).
void WaitForABuffer(const std::string& poolName) {
  MMSharedPoolPtr pool = MMSharedPool::OpenPool(poolName, false).pool;
  sIPCMessagePtr m;
  if (pool) (void)pool->AllocateBuffer(m, 120000);
}

// A waiter killed just after it counted itself, and one killed asleep on the semaphore: either
// way the recovery takes off exactly what it added, and a caller that does not wait is served.
TEST(PoolRecovery, WaiterKilledWhileWaitingForABufferIsTakenOffTheCount) {
  for (const bool asleep : {false, true}) {
    SCOPED_TRACE(asleep ? "killed asleep" : "killed as it counted itself");
    TestPool tp("rec", Params(2, 0, 4, 64));
    ASSERT_TRUE(tp.pool);
    std::vector<sIPCMessagePtr> all(4);
    for (auto& m : all) ASSERT_TRUE(tp.pool->AllocateBuffer(m, 0));
    const BankHeader bank0 = tp.pool->Bank0();
    const auto waitForBuffer = [&] { WaitForABuffer(tp.name); };
    pid_t child = 0;
    if (asleep) {
      child = ::fork();
      if (child == 0) {
        waitForBuffer();
        ::_exit(0);
      }
      // The count lies in the child's waiter slot once it is counted.
      EXPECT_TRUE(kx_test::WaitUntil([&] { return bank0.FreeBufferWaiterTotal() == 1; }));
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    } else {
      child = KilledChild(4, waitForBuffer);
    }
    EXPECT_EQ(bank0.FreeBufferWaiterTotal(), 1);
    for (auto& m : all) m.Release();
    sIPCMessagePtr m;
    const Recovered recovered = tp.pool->RecoverProcess(static_cast<uint32_t>(child));
    EXPECT_EQ(recovered.waiters, 1);
    EXPECT_EQ(bank0.FreeBufferWaiterTotal(), 0);
    EXPECT_TRUE(tp.pool->AllocateBuffer(m, 0));
  }
}

// A message of 20,000 bytes written into a chain of blocks, each after the first taken without
// waiting, as a sender writes it.
bool WriteLargeMessage(const TestPool& tp) {
  sIPCMessagePtr message;
  if (!kxm::message::StampMessageBlock(tp.pool, message)) return false;
  const kxm::message::MessageHeader header = kxm::message::MessageHeader::Of(message);
  kxm::message::PrepareFirstBlock(header);
  kxm::message::KXMFrameHeader frame;
  frame.Init(header);
  kxm::message::cSubject subject;
  subject.Init("KX.LARGE", 0, 1);
  if (!frame.WriteSubject(subject) || !frame.SetLength(0)) return false;
  const std::vector<uint8_t> data(20000, 0x5A);
  kxm::message::cStreamingDataBufferWriter writer(message);
  const bool written = writer.Write(data.data(), static_cast<uint32_t>(data.size()));
  writer.Finish();
  return written && kxm::message::MessageHeader::Of(message).DataLength() == data.size();
}

// Six processes wait for a buffer, one more than there are waiter slots, and are killed: five
// asleep, the sixth as it begins to wait. Whether the daemon recovers them or nobody does, none
// of them leaves a count behind: with every buffer free, a caller that does not wait is served
// and a message of many blocks is written.
TEST(PoolRecovery, SixWaitersKilledLeaveNoCountBehind) {
  for (const bool recover : {true, false}) {
    SCOPED_TRACE(recover ? "recovered as the daemon does" : "nobody recovers them");
    constexpr uint32_t kBuffers = 32;
    TestPool tp("six", Params(2, 0, kBuffers, 2048));
    ASSERT_TRUE(tp.pool);
    std::vector<sIPCMessagePtr> all(kBuffers);
    for (auto& m : all) ASSERT_TRUE(tp.pool->AllocateBuffer(m, 0));
    const BankHeader bank0 = tp.pool->Bank0();
    const auto waitForBuffer = [&] { WaitForABuffer(tp.name); };
    std::vector<pid_t> waiters;
    for (uint32_t i = 0; i < bank::kWaiterSlotCount; ++i) {
      const pid_t child = ::fork();
      if (child == 0) {
        waitForBuffer();
        ::_exit(0);
      }
      waiters.push_back(child);
      ASSERT_TRUE(kx_test::WaitUntil(
          [&] { return bank0.FreeBufferWaiterTotal() == static_cast<int32_t>(i + 1); }));
    }
    waiters.push_back(KilledChild(4, waitForBuffer));  // every slot is taken by then
    for (size_t i = 0; i + 1 < waiters.size(); ++i) {
      ::kill(waiters[i], SIGKILL);
      ::waitpid(waiters[i], nullptr, 0);
    }
    for (auto& m : all) m.Release();
    if (recover) {
      int32_t taken = 0;
      for (const pid_t pid : waiters)
        taken += tp.pool->RecoverProcess(static_cast<uint32_t>(pid)).waiters;
      EXPECT_EQ(taken, static_cast<int32_t>(bank::kWaiterSlotCount));
    }
    sIPCMessagePtr m;
    EXPECT_TRUE(tp.pool->AllocateBuffer(m, 0));
    m.Release();
    EXPECT_EQ(bank0.FreeBufferWaiterTotal(), 0);
    EXPECT_TRUE(WriteLargeMessage(tp));
    EXPECT_EQ(lists::Count(bank0.FreeBufferList()), kBuffers);
  }
}

// Waiters that gave up and ended keep their slots (no daemon saw them go): the next waiter
// takes one of them over and is counted, so that it goes before callers that do not wait.
TEST(PoolRecovery, TheSlotOfAWaiterThatEndedIsTakenOverByTheNextOne) {
  TestPool tp("ended", Params(2, 0, 4, 64));
  ASSERT_TRUE(tp.pool);
  std::vector<sIPCMessagePtr> all(4);
  for (auto& m : all) ASSERT_TRUE(tp.pool->AllocateBuffer(m, 0));
  const BankHeader bank0 = tp.pool->Bank0();
  for (uint32_t i = 0; i < bank::kWaiterSlotCount; ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      MMSharedPoolPtr pool = MMSharedPool::OpenPool(tp.name, false).pool;
      sIPCMessagePtr m;
      ::_exit(pool && !pool->AllocateBuffer(m, 5) ? 0 : 1);  // times out
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(bank0.WaiterSlotAt(i).Pid().Acquire(), static_cast<uint32_t>(child));
  }
  const pid_t next = ::fork();
  if (next == 0) {
    WaitForABuffer(tp.name);
    ::_exit(0);
  }
  EXPECT_TRUE(kx_test::WaitUntil([&] { return bank0.FreeBufferWaiterTotal() == 1; }));
  ::kill(next, SIGKILL);
  ::waitpid(next, nullptr, 0);
  EXPECT_EQ(tp.pool->RecoverProcess(static_cast<uint32_t>(next)).waiters, 1);
}

// What a child holds: two buffers, a further reference to one of them and a reference moved into
// a slot of its own memory. With `letGo` it gives them back and closes the pool before it ends.
void HoldReferences(const std::string& name, bool letGo) {
  MMSharedPoolPtr pool = MMSharedPool::OpenPool(name, false).pool;
  if (!pool) ::_exit(2);
  sIPCMessagePtr a, b, copy, moved;
  alignas(8) uint8_t slot[8];
  SharedCounter::Store(slot, SharedHandle{});
  if (!pool->AllocateBuffer(a, 0) || !pool->AllocateBuffer(b, 0) || !b.Duplicate(copy) ||
      !pool->AllocateBuffer(moved, 0) || !SharedHandleRef(slot).Transfer(moved))
    ::_exit(3);
  if (!letGo) ::raise(SIGKILL);
  SharedObjectRef::ClaimAndRelease(*pool, SharedHandleRef(slot));
}

TEST(PoolRecovery, AKilledProcesssReferencesComeBackFromItsLedgerAndACleanEndLeavesNone) {
  TestPool tp("own", Params(4, 16, 64, 64));
  ASSERT_TRUE(tp.pool);
  const uint32_t buffers = lists::Count(tp.pool->Bank0().FreeBufferList());
  const uint32_t entries = lists::Count(tp.pool->Bank0().FreeEntryList());
  const auto freeAsBefore = [&] {
    return lists::Count(tp.pool->Bank0().FreeBufferList()) == buffers &&
           lists::Count(tp.pool->Bank0().FreeEntryList()) == entries;
  };

  const pid_t killed = KilledChild(0, [&] { HoldReferences(tp.name, false); });
  EXPECT_FALSE(freeAsBefore());
  const Reclaimed reclaimed = tp.pool->ReclaimProcess(static_cast<uint32_t>(killed));
  EXPECT_EQ(reclaimed.entries, 3u);
  EXPECT_EQ(reclaimed.uses, 1u);
  EXPECT_TRUE(freeAsBefore());
  // The ledger went with the reclaim: a second one finds nothing.
  const Reclaimed again = tp.pool->ReclaimProcess(static_cast<uint32_t>(killed));
  EXPECT_EQ(again.entries + again.uses, 0u);

  const pid_t clean = ::fork();
  if (clean == 0) {
    HoldReferences(tp.name, true);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(clean, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const Reclaimed none = tp.pool->ReclaimProcess(static_cast<uint32_t>(clean));
  EXPECT_EQ(none.entries + none.uses, 0u);
  EXPECT_TRUE(freeAsBefore());
}

}  // namespace
}  // namespace kx_smq_ns
