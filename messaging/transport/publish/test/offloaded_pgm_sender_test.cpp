// The PGM offload thread on a real pool: queue limits, hand-over results, stop requests and
// unknown buffers; and the PGM publisher manager's two senders across a reconnection.
#include "messaging/transport/publish/offloaded_pgm_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "messaging/transport/pool/message_block.h"
#include "messaging/transport/pool/test/daemon_side_pool.h"
#include "messaging/transport/pool/test/record_fixture.h"
#include "messaging/transport/publish/pgm_publisher_manager.h"
#include "messaging/transport/sys/net_address.h"
#include "messaging/transport/sys/test/captured_log.h"
#include "testsupport/wait_until.h"

namespace kxm::pgm {
namespace {

using kx_smq_ns::sIPCMessagePtr;
using kx_smq_ns::test::CountsOf;
using kx_smq_ns::test::DaemonSidePool;
using kxm::sys::testing::CapturedLog;

// A publisher whose direct send can be held, to keep the offload thread busy.
class HeldPublisher : public cPGMDirectSender {
 public:
  // Runs on the offload thread. The entry is counted before the wait so that WaitEntered can see a
  // held send, and LeaveSend balances the EnterSend a test makes before each hand-over.
  int Send(sIPCMessagePtr& message, bool) override {
    std::unique_lock<std::mutex> lock(m_lock);
    ++m_entered;
    m_changed.notify_all();
    // Waiting gives m_lock up, so Hold and WaitEntered can still take it while the send is held;
    // the predicate sends a spurious wake-up back to sleep.
    m_changed.wait(lock, [&] { return !m_hold; });
    message.Release();
    ++m_sent;
    LeaveSend();
    return 0;
  }
  void Hold(bool hold) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_hold = hold;
    m_changed.notify_all();
  }
  // The count is never reset, so n is the total of sends entered since construction. A thread that
  // never arrives makes this false after 60 seconds instead of hanging the test.
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_entered >= n; });
  }
  // Atomic because tests read it without m_lock. It rises before LeaveSend, so a reader that sees
  // the new count may still find that send in flight.
  std::atomic<int> m_sent{0};

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_hold = false;
  int m_entered = 0;
};

class OffloadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon.Connect()); }
  sIPCMessagePtr Message() {
    sIPCMessagePtr m;
    EXPECT_TRUE(
        kxm::message::StampMessageBlock(kxm::ipc::cPoolManager::Instance()->GetPool()->Pool(), m));
    return m;
  }
  // The allocator keeps freed requests for reuse, so a test drains it before it compares the
  // pool's counts.
  kx_smq_ns::RequestAllocator& Requests() {
    return *kxm::ipc::cPoolManager::Instance()->GetPool()->Allocator(0x709);
  }

  DaemonSidePool daemon{"offload"};
};

TEST_F(OffloadTest, ALimitOfZeroIsATenthOfThePoolsBuffers) {
  cOffloadedPGMSender sender(false);
  ASSERT_TRUE(sender.Start(0));
  // Integer division: 64 buffers would give a limit of 6.
  EXPECT_EQ(sender.QueueLimit(), daemon.p.pool->TotalBuffers() / 10);
  cOffloadedPGMSender limited(false);
  ASSERT_TRUE(limited.Start(7));
  EXPECT_EQ(limited.QueueLimit(), 7u);
}

TEST_F(OffloadTest, AMessageOfAnotherPoolIsRefusedWithoutTakingARequest) {
  cOffloadedPGMSender sender(false);
  ASSERT_TRUE(sender.Start(0));
  DaemonSidePool other("offload2");
  sIPCMessagePtr foreign;
  ASSERT_TRUE(kxm::message::StampMessageBlock(other.p.pool, foreign));
  HeldPublisher publisher;
  // Counts the send in flight, as a publisher does before it hands over; the refusal has to take
  // it back, which the InFlight check below shows.
  publisher.EnterSend();
  const uint32_t held = Requests().Held();
  // Taken while the foreign message still holds its buffer, so its release shows as exactly one
  // free buffer more.
  const auto before = CountsOf(other.p.pool);
  CapturedLog log;
  EXPECT_EQ(sender.SendDataToOffloadThread(foreign, &publisher, true), kSendFailed);
  EXPECT_EQ(log.ids(), std::vector<uint32_t>{10118184});
  EXPECT_EQ(Requests().Held(), held);
  EXPECT_FALSE(foreign.IsValid());
  EXPECT_EQ(publisher.InFlight(), 0);
  EXPECT_EQ(CountsOf(other.p.pool).buffers, before.buffers + 1);  // the message went back
}

TEST_F(OffloadTest, AFullQueueRefusesANonBlockingHandOverAndReleasesBoth) {
  HeldPublisher publisher;
  const auto before = CountsOf(daemon.p.pool);
  {
    cOffloadedPGMSender sender(false);
    ASSERT_TRUE(sender.Start(1));
    // Must precede the first hand-over; otherwise the thread could send that message at once and
    // leave the queue with room for the third.
    publisher.Hold(true);
    sIPCMessagePtr busy = Message(), queued = Message(), refused = Message();
    for (sIPCMessagePtr* m : {&busy, &queued}) {
      publisher.EnterSend();
      ASSERT_EQ(sender.SendDataToOffloadThread(*m, &publisher, false), kSendDone);
      if (m == &busy) {
        // With a limit of 1 the second message fits only after the thread has taken the first out
        // of the queue.
        ASSERT_TRUE(publisher.WaitEntered(1));  // the thread holds the first
      }
    }
    publisher.EnterSend();
    EXPECT_EQ(sender.SendDataToOffloadThread(refused, &publisher, false), kSendQueueFull);
    EXPECT_FALSE(refused.IsValid());
    // Three sends were entered: one is held in the thread, one is queued, and the refused one was
    // taken back, which leaves 2.
    EXPECT_EQ(publisher.InFlight(), 2);
    publisher.Hold(false);
    ASSERT_TRUE(kx_test::WaitUntil([&] { return publisher.m_sent == 2; }));
  }
  Requests().Drain();
  EXPECT_EQ(CountsOf(daemon.p.pool), before);
}

TEST_F(OffloadTest, AStopRequestEndsTheThreadAndWhatFollowsIsReleasedUnsent) {
  HeldPublisher publisher;
  kx_smq_ns::test::Records records(daemon.p.pool);
  const auto before = CountsOf(daemon.p.pool);
  {
    cOffloadedPGMSender sender(false);
    ASSERT_TRUE(sender.Start(0));
    kx_smq_ns::QueueWriter writer;
    kx_smq_ns::QueueKey key;
    key.m_handle = sender.QueueHandle();
    ASSERT_TRUE(writer.Open(daemon.p.pool, key));
    publisher.Hold(true);
    sIPCMessagePtr first = Message(), after = Message();
    publisher.EnterSend();
    ASSERT_EQ(sender.SendDataToOffloadThread(first, &publisher, true), kSendDone);
    ASSERT_TRUE(publisher.WaitEntered(1));
    // 0x900 is the 2304 of the expected log text. The queue order becomes stray, stop, after, all
    // behind the first message held in the thread.
    sIPCMessagePtr stray = records.Make(0x900, 12), stop = records.Make(0x70A, 1);
    CapturedLog log;
    ASSERT_EQ(writer.Push(stray), kx_smq_ns::SMQ_OK);
    ASSERT_EQ(writer.Push(stop), kx_smq_ns::SMQ_OK);
    publisher.EnterSend();
    // Still accepted, since the held thread has not read the stop request yet; the message lies
    // behind it and is never sent.
    ASSERT_EQ(sender.SendDataToOffloadThread(after, &publisher, true), kSendDone);
    publisher.Hold(false);
    ASSERT_TRUE(kx_test::WaitUntil([&] { return !sender.IsStarted(); }));
    EXPECT_EQ(publisher.m_sent, 1);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].id, 10118177u);
    EXPECT_EQ(log.lines()[0].text, "PGM Offload Send thread received unknown buffer type 2304");
  }
  EXPECT_EQ(publisher.InFlight(), 0);  // the unsent one was taken back too
  records.DrainAll();
  Requests().Drain();
  EXPECT_EQ(CountsOf(daemon.p.pool).buffers, before.buffers);
}

PGMClientSettings ShapingOn() { return PGMClientSettings{true, 300, 1, 0}; }

TEST_F(OffloadTest, TheUnshapedOffloaderNeverShapesEvenWithShapingConfigured) {
  std::vector<uint32_t> ips;
  kxm::net::getIPs(ips);
  if (ips.empty() || ips.front() == 0x7F000001) GTEST_SKIP() << "no interface besides loopback";
  const PGMSettingsSource previous = SetPGMSettingsSource(&ShapingOn);
  cOffloadedPGMSender unshaped(false), shaped(true);
  const auto plain = unshaped.GetSender(kxm::net::Address(ips.front(), 0));
  const auto shaping = shaped.GetSender(kxm::net::Address(ips.front(), 0));
  // Restored before the skip below, which returns from the test and would leave the setting in
  // place for later tests.
  SetPGMSettingsSource(previous);
  if (!plain) GTEST_SKIP() << "raw IPv4 sockets of protocol 113 need root or CAP_NET_RAW";
  EXPECT_TRUE(plain->ShapingOff());
  ASSERT_NE(shaping, nullptr);
  EXPECT_FALSE(shaping->ShapingOff());
  EXPECT_NE(plain, shaping);  // each offloader has its own collection
}

// The manager is one instance for the process, so the zero sender count checked first holds only
// if no earlier test initialized it.
TEST_F(OffloadTest, ThePublisherManagerRunsTwoSendersAndReplacesThemOnAReconnection) {
  cPGMPublisherManager* manager = cPGMPublisherManager::Instance();
  // Without the daemon's output queue nothing starts.
  EXPECT_FALSE(manager->Initialize(2, 0));
  EXPECT_EQ(manager->SenderCount(), 0u);

  daemon.AddQueue("PGMOutMgr");
  const PGMSettingsSource previous = SetPGMSettingsSource(&ShapingOn);
  ASSERT_TRUE(manager->Initialize(2, 0));
  EXPECT_FALSE(manager->Initialize(2, 0));  // refused, nothing changes
  ASSERT_EQ(manager->SenderCount(), 2u);
  EXPECT_FALSE(manager->GetOffloadedSender(0)->Shaping());  // only the second shapes
  EXPECT_TRUE(manager->GetOffloadedSender(1)->Shaping());
  // Stays usable after the reconnection because replaced senders are kept until
  // DestroyReplacedSenders; the checks on it must come before that call.
  cOffloadedPGMSender* old0 = manager->GetOffloadedSender(0);

  DaemonSidePool next("offload3");
  // Connecting makes this the pool that cPoolManager hands out, and Reinitialize builds the new
  // senders on it.
  ASSERT_TRUE(next.Connect());
  next.AddQueue("PGMOutMgr");
  ASSERT_TRUE(manager->Reinitialize(0));
  SetPGMSettingsSource(previous);
  EXPECT_EQ(manager->SenderCount(), 2u);
  EXPECT_EQ(manager->ReplacedCount(), 2u);
  // The old sender is still alive here, so the new one cannot happen to have the same address.
  EXPECT_NE(manager->GetOffloadedSender(0), old0);
  EXPECT_FALSE(old0->IsStarted());  // its queue is closed and its thread gone
  EXPECT_EQ(manager->GetOffloadedSender(0)->Pool()->Pool()->Name(), next.p.name);
  manager->DestroyReplacedSenders();
  EXPECT_EQ(manager->ReplacedCount(), 0u);

  // Requests reach the daemon's queue of the new pool.
  kx_smq_ns::test::Records records(kxm::ipc::cPoolManager::Instance()->GetPool()->Pool());
  sIPCMessagePtr request = records.Make(0x704, 192);
  EXPECT_EQ(manager->Push(request), kx_smq_ns::SMQ_OK);
  sIPCMessagePtr got;
  EXPECT_TRUE(next.queues["PGMOutMgr"]->Pop(got));
}

}  // namespace
}  // namespace kxm::pgm
