// Client statistics on a real pool: one block per (type, key) announced on "StatsQueue", the
// announcement's fields, refused announcements, pool changes and the users' containers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "messaging/transport/pool/request_allocator.h"
#include "messaging/transport/pool/shared_handle_ref.h"
#include "messaging/transport/pool/shared_object_ref.h"
#include "messaging/transport/pool/test/daemon_side_pool.h"
#include "messaging/transport/sys/kxm_client_stats_manager.h"
#include "messaging/transport/sys/statistics_engine_proxy.h"
#include "messaging/transport/sys/stats_by_service_container.h"
#include "messaging/transport/sys/test/captured_log.h"

namespace kxm::stats {
namespace {

using kx_smq_ns::sIPCMessagePtr;

// Payload offsets need not suit the alignment of T, so the value is copied out instead of being
// read through a cast pointer.
template <class T>
T Field(const uint8_t* payload, uint32_t offset) {
  T v;
  std::memcpy(&v, payload + offset, sizeof v);
  return v;
}

// Each test gets its own daemon-side pool, but the statistics manager is a process-wide singleton.
// SetUp therefore moves it to the new pool, so that blocks handed out in an earlier test are not
// returned in this one.
class ClientStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon.Connect());
    daemon.AddQueue("StatsQueue", capacity);
    // Moves the directory and the proxy to this test's pool (their first start, too).
    ASSERT_TRUE(cKXMClientStatsManager::Instance()->ChangePool());
  }
  // Announcements waiting in "StatsQueue", popped.
  std::vector<sIPCMessagePtr> Announced() {
    // Popping empties the queue, so a second call in the same test reports only what was announced
    // since the first.
    std::vector<sIPCMessagePtr> out;
    sIPCMessagePtr m;
    while (daemon.queues["StatsQueue"]->Pop(m)) out.push_back(std::move(m));
    return out;
  }

  // SetUp reads this when it creates the queue, so a derived fixture has to set it in its
  // constructor; a change in a test body comes too late.
  uint32_t capacity = 0xFFFFFFFF;
  kx_smq_ns::test::DaemonSidePool daemon{"stats"};
};

TEST_F(ClientStatsTest, APairGetsOneBlockAnnouncedOnceWithItsFields) {
  sIPCMessagePtr first, second;
  ASSERT_EQ(cKXMClientStatsManager::Instance()->GetStats(12, kReceiverStats, first), 0);
  ASSERT_EQ(cKXMClientStatsManager::Instance()->GetStats(12, kReceiverStats, second), 0);
  ASSERT_TRUE(first.IsValid() && second.IsValid());
  // Equal payload addresses show that the second request was answered with the block already held,
  // not with a copy.
  EXPECT_EQ(kx_smq_ns::RecordPayload(first), kx_smq_ns::RecordPayload(second));
  const auto announced = Announced();
  ASSERT_EQ(announced.size(), 1u);
  const uint8_t* m = kx_smq_ns::RecordPayload(announced[0]);
  EXPECT_EQ(Field<uint16_t>(m, statsmsg::kVersion), 1);
  EXPECT_EQ(Field<uint32_t>(m, statsmsg::kProcessId), uint32_t(getpid()));
  EXPECT_EQ(Field<uint16_t>(m, statsmsg::kType), 4);
  EXPECT_EQ(Field<uint16_t>(m, statsmsg::kKey), 12);
  // The announcement refers to the block the callers hold.
  kx_smq_ns::RecordPtr viaMessage;
  // Follows the handle stored inside the announcement, the way a reader of the queue would reach
  // the block. The const_cast is there because SharedHandleRef is built from a non-const pointer.
  ASSERT_TRUE(kx_smq_ns::SharedObjectRef::Read(
      daemon.p.pool, kx_smq_ns::SharedHandleRef(const_cast<uint8_t*>(m) + statsmsg::kBlock),
      viaMessage));
  // Has to run before the write below: a fresh block is expected to be zero in every byte.
  for (uint32_t i = 0; i < kStatsBlockSize; ++i) ASSERT_EQ(viaMessage.Payload()[i], 0) << i;
  // A byte written through the caller's handle and read back through the announcement's handle
  // proves that both lead to the same memory.
  kx_smq_ns::RecordPayload(first)[40] = 0xAB;  // the same record, mapped twice
  EXPECT_EQ(viaMessage.Payload()[40], 0xAB);
}

TEST_F(ClientStatsTest, TypesWithoutAMapAreRefusedWithoutAnAnnouncement) {
  // None of these types has a directory entry, so the request must fail with -1, leave the handle
  // invalid and, as checked after the loop, send nothing.
  for (uint32_t type : {1u, 7u, 15u}) {
    sIPCMessagePtr block;
    EXPECT_EQ(cKXMClientStatsManager::Instance()->GetStats(7, type, block), -1) << type;
    EXPECT_FALSE(block.IsValid());
  }
  EXPECT_TRUE(Announced().empty());
}

TEST_F(ClientStatsTest, APoolChangeMakesNewBlocksInTheNewPool) {
  sIPCMessagePtr old;
  ASSERT_EQ(cKXMClientStatsManager::Instance()->GetStats(7, kReceiverStats, old), 0);
  kx_smq_ns::test::DaemonSidePool next("stats2");
  ASSERT_TRUE(next.Connect());
  next.AddQueue("StatsQueue");
  // Changing the pool empties the directory, so the same pair (7, kReceiverStats) gets a new block
  // and a new announcement. The handle taken earlier stays tied to its own pool.
  ASSERT_TRUE(cKXMClientStatsManager::Instance()->ChangePool());
  EXPECT_EQ(cKXMClientStatsManager::Instance()->Held(kReceiverStats), 0u);
  sIPCMessagePtr fresh;
  ASSERT_EQ(cKXMClientStatsManager::Instance()->GetStats(7, kReceiverStats, fresh), 0);
  EXPECT_EQ(fresh.Pool()->Name(), next.p.name);
  sIPCMessagePtr m;
  EXPECT_TRUE(next.queues["StatsQueue"]->Pop(m));
  EXPECT_EQ(old.Pool()->Name(), daemon.p.name);  // still valid where it was made
}

// A queue with room for one message, so that the second announcement is refused.
class FullStatsQueueTest : public ClientStatsTest {
 protected:
  // Runs before SetUp, which is when the base fixture uses the value to create the queue.
  FullStatsQueueTest() { capacity = 1; }
};

TEST_F(FullStatsQueueTest, ARefusedAnnouncementGivesNoBlockAndFreesIt) {
  cStatisticsEngineProxy* proxy = cStatisticsEngineProxy::Instance();
  sIPCMessagePtr block;
  ASSERT_TRUE(proxy->SendStatsBlock(1, 4, block));  // fills the queue
  // Both counts are taken once the queue is full, so the differences below come from the refused
  // call alone. A message taken and returned nets zero; a block taken and not returned leaves the
  // count one lower.
  const uint32_t messagesHeld = proxy->Allocator(0).Held();
  const uint32_t blocksHeld = proxy->Allocator(1).Held();
  sIPCMessagePtr refused;
  EXPECT_FALSE(proxy->SendStatsBlock(2, 4, refused));
  EXPECT_FALSE(refused.IsValid());
  EXPECT_EQ(proxy->Allocator(0).Held(), messagesHeld);    // the message went back
  EXPECT_EQ(proxy->Allocator(1).Held(), blocksHeld - 1);  // the block left circulation
  sIPCMessagePtr viaManager;
  // The manager passes the refusal on as -1 instead of handing out a block that nobody was told
  // about.
  EXPECT_EQ(cKXMClientStatsManager::Instance()->GetStats(2, 4, viaManager), -1);
}

TEST_F(ClientStatsTest, AReceiverAsksOncePerServiceAndCountsIntoItsBlocks) {
  cStatsByServiceContainer receiver(kReceiverStats);
  auto* seven = receiver.GetBlock(7);
  ASSERT_NE(seven, nullptr);
  // The same pointer comes back for service 7, so the two services asked for cause two
  // announcements in spite of three requests.
  EXPECT_EQ(receiver.GetBlock(7), seven);
  ASSERT_NE(receiver.GetBlock(9), nullptr);
  EXPECT_EQ(receiver.ServiceCount(), 2u);
  EXPECT_EQ(Announced().size(), 2u);

  // Two messages of 100 and 50 bytes make 2 and 150, in the 32-bit counters and in the totals
  // alike. The failed packet of 24 bytes goes to the failed counters only and leaves the others as
  // they were.
  ASSERT_TRUE(receiver.Count(seven, 100));
  ASSERT_TRUE(receiver.Count(seven, 50));
  ASSERT_TRUE(receiver.CountFailed(seven, 24));
  kx_smq_ns::RecordPtr block;
  // The counters are read through the block's shared reference, not through the container, which
  // shows that the counts reach the pool record.
  ASSERT_TRUE(kx_smq_ns::SharedObjectRef::Read(
      daemon.p.pool, kx_smq_ns::SharedHandleRef(seven->Reference()), block));
  const uint8_t* c = block.Payload();
  EXPECT_EQ(Field<uint32_t>(c, counters::kMessages), 2u);
  EXPECT_EQ(Field<uint32_t>(c, counters::kBytes), 150u);
  EXPECT_EQ(Field<uint32_t>(c, counters::kFailedPackets), 1u);
  EXPECT_EQ(Field<uint32_t>(c, counters::kFailedBytes), 24u);
  EXPECT_EQ(Field<uint64_t>(c, counters::kMessagesTotal), 2u);
  EXPECT_EQ(Field<uint64_t>(c, counters::kBytesTotal), 150u);
}

TEST(StatsCounters, SixtyFourBitTotalsCarryIntoTheHighHalf) {
  alignas(8) uint8_t block[kStatsBlockSize] = {};
  // Only the low half of the total is preset. Adding 0x20 to 0xFFFFFFF0 gives 0x100000010, so the
  // carry has to arrive in the upper four bytes.
  const uint32_t low = 0xFFFFFFF0;
  std::memcpy(block + counters::kBytesTotal, &low, 4);
  CountMessage(block, 0x20);
  EXPECT_EQ(Field<uint64_t>(block, counters::kBytesTotal), 0x100000010ull);
}

TEST_F(ClientStatsTest, AContainerAttachesOnceUntilCleared) {
  cStatsByServiceContainer publisher(kPublisherStats);
  EXPECT_EQ(publisher.Attach(30), 0);
  EXPECT_NE(publisher.OwnBlock(), nullptr);
  EXPECT_EQ(publisher.Attach(30), -1);
  // This also drains the queue, which the check for no further announcement at the end of the test
  // relies on.
  EXPECT_EQ(Announced().size(), 1u);
  // Clear empties the container but not the manager's directory, so attaching to the same key
  // again succeeds without a new announcement.
  publisher.Clear();
  EXPECT_EQ(publisher.OwnBlock(), nullptr);
  EXPECT_EQ(publisher.Attach(30), 0);
  EXPECT_TRUE(Announced().empty());  // the directory still has the pair's block
}

// A failed request must not be remembered: once the queue is open again, the same service gets its
// block on the next call. Counting against a null block returns false and does no harm to the
// caller.
TEST_F(ClientStatsTest, WithoutABlockNothingIsCountedAndTheNextMessageAsksAgain) {
  cStatsByServiceContainer receiver(kReceiverStats);
  daemon.queues["StatsQueue"]->SetState(kx_smq_ns::kQueueStopped);  // announcements refused
  EXPECT_EQ(receiver.GetBlock(5), nullptr);
  EXPECT_FALSE(receiver.Count(nullptr, 10));
  daemon.queues["StatsQueue"]->SetState(kx_smq_ns::kQueueOpen);
  EXPECT_NE(receiver.GetBlock(5), nullptr);
}

}  // namespace
}  // namespace kxm::stats
