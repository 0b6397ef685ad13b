#include "messaging/transport/publish/subject_destinations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "messaging/transport/pool/kxm_frame_header.h"
#include "messaging/transport/pool/message_block.h"
#include "messaging/transport/pool/pool_lists.h"
#include "messaging/transport/pool/request_types.h"
#include "messaging/transport/pool/shared_object_ref.h"
#include "messaging/transport/pool/test/record_fixture.h"
#include "messaging/transport/publish/destination_cache.h"
#include "messaging/transport/sys/test/captured_log.h"

namespace kxm::message {
namespace {

using kx_smq_ns::QueueKey;
using kx_smq_ns::QueueReader;
using kx_smq_ns::RecordPayload;
using kx_smq_ns::test::CountsOf;
using kx_smq_ns::test::Params;
using kx_smq_ns::test::Records;
using kx_smq_ns::test::TestPool;
namespace request = kx_smq_ns::request;

// A subject's chain: destination list, blocks of 16 places, one receive queue per destination.
struct Subscribers {
  std::vector<std::unique_ptr<QueueReader>> queues;
  kx_smq_ns::sIPCMessagePtr list;

  Subscribers(const TestPool& p, Records& records, int count, uint32_t capacity = 64) {
    list = records.Make(request::kDestinationList, 16);
    const int32_t n = count;
    std::memcpy(RecordPayload(list), &n, 4);
    uint8_t* link = RecordPayload(list) + sSubjectDestinations::kListFirstBlock;
    kx_smq_ns::sIPCMessagePtr block;
    for (int i = 0; i < count; ++i) {
      if (i % 16 == 0) {
        if (block.IsValid()) {
          uint8_t* next = RecordPayload(block) + sSubjectDestinations::kNextBlock;
          Records::Put(link, block);
          link = next;
        }
        block = records.Make(request::kDestinationBlock, 136);
      }
      auto reader = std::make_unique<QueueReader>();
      QueueKey key;
      key.m_name = "sub" + std::to_string(i);
      EXPECT_TRUE(reader->CreateQueue(p.pool, key));
      reader->OpenForWriters(capacity);
      kx_smq_ns::sIPCMessagePtr dest = records.Make(request::kDestination, 24);
      const uint32_t words[5] = {reader->QueueHandle(), 0, 0x1000u + i, 0x2000u + i, 4242};
      std::memcpy(RecordPayload(dest), words, sizeof words);
      Records::Put(RecordPayload(block) + 8 * (i % 16), dest);
      queues.push_back(std::move(reader));
    }
    Records::Put(link, block);
  }
};

// The publisher's use of a subject record whose list is the chain: the list's reference moves
// into a new subject record, and that record's into `word`.
void HoldSubjectRecord(Records& records, kx_smq_ns::sIPCMessagePtr& list, uint8_t* word) {
  kx_smq_ns::sIPCMessagePtr subject = records.Make(request::kSubjectRecord, 16);
  Records::Put(RecordPayload(subject), list);
  kx_smq_ns::SharedCounter::Store(word, kx_smq_ns::SharedHandle{});
  Records::Put(word, subject);
}

bool Message(const TestPool& p, kx_smq_ns::sIPCMessagePtr& msg) {
  if (!StampMessageBlock(p.pool, msg)) return false;
  MessageHeader h = MessageHeader::Of(msg);
  PrepareFirstBlock(h);
  KXMFrameHeader frame;
  frame.Init(h);
  cSubject subject;
  subject.Init("KX.Prices", 0, 1);
  return frame.WriteSubject(subject) && frame.SetLength(0);
}

TEST(SubjectDestinations, OneDestinationTakesTheCallersOwnReference) {
  TestPool p("sd", Params(8, 64, 16, 1024, 1, true));
  ASSERT_TRUE(p.pool);
  Records records(p.pool);
  Subscribers subs(p, records, 1);
  kx_smq_ns::sIPCMessagePtr msg;
  ASSERT_TRUE(Message(p, msg));
  const uint32_t entry = msg.Handle();
  const auto before = CountsOf(p.pool);
  EXPECT_EQ(sSubjectDestinations::Push(p.pool, RecordPayload(subs.list), msg), 0);
  EXPECT_FALSE(msg.IsValid());
  EXPECT_EQ(CountsOf(p.pool), before);  // no duplicate taken
  kx_smq_ns::sIPCMessagePtr got;
  ASSERT_TRUE(subs.queues[0]->Pop(got));
  EXPECT_EQ(got.Handle(), entry);
  EXPECT_EQ(got.Entry().Word1().Relaxed(), 0x1000u);
  EXPECT_EQ(got.Entry().Word2().Relaxed(), 0x2000u);
}

TEST(SubjectDestinations, SeventeenDestinationsTakeOneStackEntryEachAndShareTheBuffer) {
  TestPool p("sd", Params(24, 128, 16, 1024, 1, true));
  ASSERT_TRUE(p.pool);
  const auto start = CountsOf(p.pool);
  {
    Records records(p.pool);
    Subscribers subs(p, records, 17);
    kx_smq_ns::sIPCMessagePtr msg;
    ASSERT_TRUE(Message(p, msg));
    const kx_smq_ns::BufferSlot buffer = msg.Buffer();
    const auto before = CountsOf(p.pool);
    EXPECT_EQ(sSubjectDestinations::Push(p.pool, RecordPayload(subs.list), msg), 0);
    EXPECT_EQ(before.entries - CountsOf(p.pool).entries, 16u);  // one per further destination
    EXPECT_EQ(CountsOf(p.pool).buffers, before.buffers);        // the data is never copied
    EXPECT_EQ(buffer.RefCount().Acquire(), 17);
    for (int i = 0; i < 17; ++i) {
      kx_smq_ns::sIPCMessagePtr got;
      ASSERT_TRUE(subs.queues[i]->Pop(got)) << i;
      EXPECT_EQ(got.Buffer(), buffer);
      EXPECT_EQ(got.Entry().Word1().Relaxed(), 0x1000u + i);
    }
    // The list's last use releases its blocks and destinations.
    kx_smq_ns::ReleaseRequest(subs.list);
    records.DrainAll();
    for (auto& q : subs.queues) q->ReleaseQueue();
  }
  EXPECT_EQ(CountsOf(p.pool), start);
}

TEST(SubjectDestinations, AFullQueueIsMarkedStalledAndTheOthersStillReceive) {
  TestPool p("sd", Params(8, 64, 16, 1024, 1, true));
  ASSERT_TRUE(p.pool);
  Records records(p.pool);
  Subscribers subs(p, records, 3, 1);
  kx_smq_ns::sIPCMessagePtr first, second;
  ASSERT_TRUE(Message(p, first));
  ASSERT_TRUE(Message(p, second));
  // The first destination's queue is already full.
  kx_smq_ns::QueueWriter writer;
  QueueKey key;
  key.m_handle = subs.queues[0]->QueueHandle();
  ASSERT_TRUE(writer.Open(p.pool, key));
  ASSERT_EQ(writer.Push(first), kx_smq_ns::SMQ_OK);

  kxm::sys::testing::CapturedLog log;
  EXPECT_EQ(sSubjectDestinations::Push(p.pool, RecordPayload(subs.list), second), 3);
  EXPECT_EQ(subs.queues[0]->State(), kx_smq_ns::kQueueStalled);
  ASSERT_EQ(log.ids(), std::vector<uint32_t>{10118822});
  EXPECT_EQ(
      log.lines()[0].text, "Detected slow consumer in PID 4242 QID 0x" + [&] {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%x", subs.queues[0]->QueueHandle());
        return std::string(hex);
      }() + " while publishing on subject KX.Prices");
  for (int i = 1; i < 3; ++i) {
    kx_smq_ns::sIPCMessagePtr got;
    EXPECT_TRUE(subs.queues[i]->Pop(got)) << i;
  }

  // A stalled queue is not ready: further publishes skip it silently.
  log.clear();
  kx_smq_ns::sIPCMessagePtr third;
  ASSERT_TRUE(Message(p, third));
  EXPECT_EQ(sSubjectDestinations::Push(p.pool, RecordPayload(subs.list), third), 0);
  EXPECT_TRUE(log.ids().empty());
}

// A queue whose reader does not read fills only until it holds as many messages as the pool has
// buffers left free, however high its capacity: then it is stalled like a full one, with the
// slow-consumer line, and the rest of the pool stays free.
TEST(SubjectDestinations, AQueueHoldingWhatThePoolHasLeftIsStalledLikeAFullOne) {
  TestPool p("sd", Params(8, 64, 32, 1024, 1, true));
  ASSERT_TRUE(p.pool);
  Records records(p.pool);
  Subscribers subs(p, records, 1, 0xFFFFFFFF);
  kxm::sys::testing::CapturedLog log;
  int result = 0;
  for (int sent = 0; result == 0 && sent < 64; ++sent) {
    kx_smq_ns::sIPCMessagePtr msg;
    ASSERT_TRUE(Message(p, msg)) << sent;
    result = sSubjectDestinations::Push(p.pool, RecordPayload(subs.list), msg);
  }
  EXPECT_EQ(result, 3);
  EXPECT_EQ(subs.queues[0]->State(), kx_smq_ns::kQueueStalled);
  EXPECT_EQ(log.ids(), std::vector<uint32_t>{10118822});
  const uint32_t queued = kx_smq_ns::lists::Count(subs.queues[0]->Record().WriterList());
  const uint32_t free = CountsOf(p.pool).buffers;
  EXPECT_GT(queued, 0u);
  EXPECT_GE(free, queued);
}

uint32_t Queued(const QueueReader& q) {
  return kx_smq_ns::lists::Count(q.Record().WriterList()) +
         kx_smq_ns::lists::Count(q.Record().ReaderList());
}

// The taken clock of the next tests: the readers' taken marks and the pool-share bound read it.
std::atomic<uint32_t> g_now{1000};
uint32_t TestNow() { return g_now.load(); }
struct TestTakenClock {
  TestTakenClock() { kx_smq_ns::MMSharedPool::SetTakenClock(&TestNow); }
  ~TestTakenClock() { kx_smq_ns::MMSharedPool::SetTakenClock(nullptr); }
};

// A pool of 1024 buffers and 1024 spare entries over 32 queues (a buffer reserve of 256, a floor
// of 4) whose free buffers are held a little under the reserve, as idle listeners of other
// processes leave them, and a subject whose `count` subscribers' queues have no limit of their
// own.
struct UnderTheReserve {
  TestTakenClock clock;
  TestPool p{"sd", Params(32, 1024, 1024, 1024, 1, true)};
  Records records{p.pool};
  Subscribers subs;
  std::vector<kx_smq_ns::sIPCMessagePtr> held;

  explicit UnderTheReserve(int count) : subs(p, records, count, 0xFFFFFFFF) {
    while (CountsOf(p.pool).buffers > 240) {
      held.emplace_back();
      EXPECT_TRUE(p.pool->AllocateBuffer(held.back(), 0));
    }
  }
  int Publish() {
    kx_smq_ns::sIPCMessagePtr msg;
    EXPECT_TRUE(Message(p, msg));
    return sSubjectDestinations::Push(p.pool, RecordPayload(subs.list), msg);
  }
  static int TakeAll(QueueReader& q) {
    int taken = 0;
    for (kx_smq_ns::sIPCMessagePtr got; q.Pop(got); got.Release()) ++taken;
    return taken;
  }
};

// Under the reserve, a reader that is taking but is descheduled for far more pushes than its
// floor (20 messages over 600 ms) falls behind without losing one, while an idle queue beside it
// (its reader never took) is stalled at its floor. Once that reader has taken nothing for the
// draining time, and is not waiting for more, it is held like an idle one.
TEST(SubjectDestinations, UnderTheReserveAReaderThatIsTakingLagsWithoutLossAndAnIdleOneIsHeld) {
  UnderTheReserve u(2);
  QueueReader& draining = *u.subs.queues[0];
  QueueReader& idle = *u.subs.queues[1];
  u.Publish();
  ASSERT_EQ(UnderTheReserve::TakeAll(draining), 1);
  kxm::sys::testing::CapturedLog log;
  for (int i = 0; i < 20; ++i, g_now += 30) u.Publish();
  EXPECT_EQ(draining.State(), kx_smq_ns::kQueueOpen);
  EXPECT_EQ(idle.State(), kx_smq_ns::kQueueStalled);
  EXPECT_EQ(Queued(idle), 4u);
  EXPECT_EQ(log.ids(), std::vector<uint32_t>{10118822});  // the idle queue's only
  EXPECT_EQ(UnderTheReserve::TakeAll(draining), 20);

  for (int i = 0; i < 8; ++i) u.Publish();
  EXPECT_EQ(draining.State(), kx_smq_ns::kQueueOpen);
  g_now += 2000;
  draining.Record().ReaderWaiting().Add(1);  // as a reader blocked in its wait is counted
  EXPECT_EQ(u.Publish(), 0);
  draining.Record().ReaderWaiting().Sub(1);
  EXPECT_EQ(u.Publish(), 3);
  EXPECT_EQ(draining.State(), kx_smq_ns::kQueueStalled);
  EXPECT_EQ(Queued(draining), 9u);
}

// A reader that takes once and then keeps its messages is still bounded while it counts as
// taking: its queue is stalled before the pool's free buffers go under three quarters of the
// reserve, so that however many such readers there are, the pool keeps a sixteenth of its buffers.
TEST(SubjectDestinations, AQueueWhoseReaderIsTakingLeavesThreeQuartersOfTheReserve) {
  UnderTheReserve u(1);
  QueueReader& taking = *u.subs.queues[0];
  u.Publish();
  ASSERT_EQ(UnderTheReserve::TakeAll(taking), 1);
  for (int sent = 0; sent < 240 && taking.State() == kx_smq_ns::kQueueOpen; ++sent) u.Publish();
  EXPECT_EQ(taking.State(), kx_smq_ns::kQueueStalled);
  EXPECT_GT(Queued(taking), 4u);
  EXPECT_GE(CountsOf(u.p.pool).buffers, 192u);
}

// A message for one destination is queued on the stack entry that came with its buffer, so its
// queue is held by the buffers' share alone: in a pool whose spare stack entries are held
// elsewhere, as the library's reserved records hold a small pool's from its start, a reader that
// has not read yet still gets every message of a burst while buffers are free. A message for
// several destinations takes a spare entry for each further one, so there their queues are held
// at their floor of one. Through the subject walk and through a publisher's cached chain alike.
TEST(SubjectDestinations, ShortOfSpareEntriesOnlyAMessageForSeveralDestinationsIsHeldByThem) {
  for (const bool cached : {false, true}) {
    for (const int count : {1, 2}) {
      SCOPED_TRACE(std::string(cached ? "cached chain, " : "subject walk, ") +
                   std::to_string(count) + " subscribers");
      // 64 buffers and 128 entries over 8 queues: reserves of 16 buffers and 8 entries, a floor
      // of one message.
      TestPool p("sd", Params(8, 64, 64, 1024, 1, true));
      ASSERT_TRUE(p.pool);
      Records records(p.pool);
      Subscribers subs(p, records, count, 0xFFFFFFFF);
      uint8_t* list = RecordPayload(subs.list);
      alignas(8) uint8_t subjectRef[8];
      HoldSubjectRecord(records, subs.list, subjectRef);
      cDestinationCache cache;
      std::vector<kx_smq_ns::EntryRef> held;
      for (kx_smq_ns::EntryRef e; CountsOf(p.pool).entries > 2 && p.pool->AllocateStackEntry(e);)
        held.push_back(e);
      std::vector<int> results;
      for (int i = 0; i < 8; ++i) {
        kx_smq_ns::sIPCMessagePtr msg;
        ASSERT_TRUE(Message(p, msg));
        results.push_back(cached ? cache.Push(p.pool, kx_smq_ns::SharedHandleRef(subjectRef), msg)
                                 : sSubjectDestinations::Push(p.pool, list, msg));
      }
      if (count == 1) {
        EXPECT_EQ(results, std::vector<int>(8, 0));
        EXPECT_EQ(subs.queues[0]->State(), kx_smq_ns::kQueueOpen);
        EXPECT_EQ(Queued(*subs.queues[0]), 8u);
      } else {
        EXPECT_EQ(results, (std::vector<int>{0, 3, 0, 0, 0, 0, 0, 0}));
        for (const auto& q : subs.queues) {
          EXPECT_EQ(q->State(), kx_smq_ns::kQueueStalled);
          EXPECT_EQ(Queued(*q), 1u);
        }
      }
      cache.Clear();
      for (const auto& e : held) p.pool->ReturnQueueEntry(e);
    }
  }
}

TEST(SubjectDestinations, RunningOutOfStackEntriesSkipsDestinationsWithTheLimitedLine) {
  TestPool p("sd", Params(8, 64, 16, 1024, 1, true));
  ASSERT_TRUE(p.pool);
  Records records(p.pool);
  Subscribers subs(p, records, 4);
  std::vector<kx_smq_ns::EntryRef> hoard;  // leaves no free stack entry
  for (kx_smq_ns::EntryRef e; p.pool->AllocateStackEntry(e);) hoard.push_back(e);
  kx_smq_ns::sIPCMessagePtr msg;
  ASSERT_TRUE(p.pool->AllocateBuffer(msg, 0));
  kxm::sys::testing::CapturedLog log;
  EXPECT_EQ(sSubjectDestinations::Push(p.pool, RecordPayload(subs.list), msg), 3);
  EXPECT_FALSE(log.ids().empty());
  EXPECT_EQ(log.ids()[0], 10118820u);
  kx_smq_ns::sIPCMessagePtr got;
  EXPECT_TRUE(subs.queues[0]->Pop(got));  // the remembered first place got the caller's own
  for (const auto& e : hoard) p.pool->ReturnQueueEntry(e);
}

// A destination of a new receive queue, for changing a chain under a cached publisher.
kx_smq_ns::sIPCMessagePtr NewDestination(const TestPool& p, Records& records, QueueReader& reader,
                                         const char* name) {
  QueueKey key;
  key.m_name = name;
  EXPECT_TRUE(reader.CreateQueue(p.pool, key));
  reader.OpenForWriters(64);
  kx_smq_ns::sIPCMessagePtr dest = records.Make(request::kDestination, 24);
  const uint32_t words[5] = {reader.QueueHandle(), 0, 0x3000u, 0x4000u, 4242};
  std::memcpy(RecordPayload(dest), words, sizeof words);
  return dest;
}

TEST(DestinationCache, FollowsDestinationsRemovedAndReplacedInPlaceAndGivesEveryUseBack) {
  TestPool p("sd", Params(24, 128, 16, 1024, 1, true));
  ASSERT_TRUE(p.pool);
  const auto start = CountsOf(p.pool);
  {
    Records records(p.pool);
    Subscribers subs(p, records, 17);
    uint8_t* list = RecordPayload(subs.list);
    alignas(8) uint8_t subjectRef[8];
    HoldSubjectRecord(records, subs.list, subjectRef);
    uint8_t* blocks[2];
    {
      kx_smq_ns::RecordPtr first, second;
      ASSERT_TRUE(kx_smq_ns::SharedObjectRef::Read(
          p.pool, kx_smq_ns::SharedHandleRef(list + sSubjectDestinations::kListFirstBlock), first));
      ASSERT_TRUE(kx_smq_ns::SharedObjectRef::Read(
          p.pool, kx_smq_ns::SharedHandleRef(first.Payload() + sSubjectDestinations::kNextBlock),
          second));
      blocks[0] = first.Payload();
      blocks[1] = second.Payload();
    }
    cDestinationCache cache;
    const kx_smq_ns::SharedHandleRef ref(subjectRef);
    auto publish = [&](std::vector<int> expected, QueueReader* extra) {
      kx_smq_ns::sIPCMessagePtr msg;
      ASSERT_TRUE(Message(p, msg));
      EXPECT_EQ(cache.Push(p.pool, ref, msg), 0);
      EXPECT_FALSE(msg.IsValid());
      for (int i = 0; i < 17; ++i) {
        kx_smq_ns::sIPCMessagePtr got;
        const bool wanted = std::find(expected.begin(), expected.end(), i) != expected.end();
        EXPECT_EQ(subs.queues[i]->Pop(got), wanted) << i;
      }
      kx_smq_ns::sIPCMessagePtr got;
      if (extra) {
        EXPECT_TRUE(extra->Pop(got));
      }
    };
    std::vector<int> all(17);
    for (int i = 0; i < 17; ++i) all[i] = i;
    publish(all, nullptr);
    publish(all, nullptr);  // from the cache

    // Destination 2 is replaced in its place by one of a new queue: the removed destination's
    // slot is still held by the cache, so the new one cannot take it and look unchanged.
    kx_smq_ns::SharedObjectRef::ClaimAndRelease(*p.pool,
                                                kx_smq_ns::SharedHandleRef(blocks[0] + 16));
    QueueReader added;
    kx_smq_ns::sIPCMessagePtr dest = NewDestination(p, records, added, "added");
    Records::Put(blocks[0] + 16, dest);
    std::vector<int> without2 = all;
    without2.erase(without2.begin() + 2);
    publish(without2, &added);

    // The second block's only destination goes.
    kx_smq_ns::SharedObjectRef::ClaimAndRelease(*p.pool, kx_smq_ns::SharedHandleRef(blocks[1]));
    without2.pop_back();
    publish(without2, &added);
    EXPECT_EQ(cache.Destinations(), 16u);

    cache.Clear();
    kx_smq_ns::SharedObjectRef::ClaimAndRelease(*p.pool, ref);
    records.DrainAll();
    for (auto& q : subs.queues) q->ReleaseQueue();
    added.ReleaseQueue();
  }
  EXPECT_EQ(CountsOf(p.pool), start);
}

// The cache watches the count and the occupied places only while they agree: a destination
// added place first reaches the cache with its count, one added count first with its place.
TEST(DestinationCache, FindsADestinationAddedPlaceFirstOrCountFirst) {
  TestPool p("sd", Params(24, 128, 16, 1024, 1, true));
  ASSERT_TRUE(p.pool);
  Records records(p.pool);
  Subscribers subs(p, records, 2);
  uint8_t* list = RecordPayload(subs.list);
  alignas(8) uint8_t subjectRef[8];
  HoldSubjectRecord(records, subs.list, subjectRef);
  uint8_t* places;
  {
    kx_smq_ns::RecordPtr first;
    ASSERT_TRUE(kx_smq_ns::SharedObjectRef::Read(
        p.pool, kx_smq_ns::SharedHandleRef(list + sSubjectDestinations::kListFirstBlock), first));
    places = first.Payload();
  }
  cDestinationCache cache;
  const kx_smq_ns::SharedHandleRef ref(subjectRef);
  // Publishes one message; whether each queue got it.
  auto publish = [&](std::vector<QueueReader*> queues) {
    kx_smq_ns::sIPCMessagePtr msg;
    EXPECT_TRUE(Message(p, msg));
    EXPECT_EQ(cache.Push(p.pool, ref, msg), 0);
    std::vector<bool> got;
    for (QueueReader* q : queues) {
      kx_smq_ns::sIPCMessagePtr m;
      got.push_back(q->Pop(m));
    }
    return got;
  };
  auto addCount = [&](int32_t n) { kx_smq_ns::SharedI32(list).Add(n); };
  const std::vector<bool> all3(3, true), all4(4, true);
  QueueReader& a = *subs.queues[0];
  QueueReader& b = *subs.queues[1];
  EXPECT_EQ(publish({&a, &b}), std::vector<bool>(2, true));

  QueueReader placeFirst, countFirst;
  kx_smq_ns::sIPCMessagePtr d1 = NewDestination(p, records, placeFirst, "placefirst");
  Records::Put(places + 8 * 5, d1);
  (void)publish({&a, &b, &placeFirst});  // half added: it may or may not get this one
  addCount(1);
  EXPECT_EQ(publish({&a, &b, &placeFirst}), all3);

  addCount(1);
  (void)publish({&a, &b, &placeFirst, &countFirst});
  kx_smq_ns::sIPCMessagePtr d2 = NewDestination(p, records, countFirst, "countfirst");
  Records::Put(places + 8 * 9, d2);
  EXPECT_EQ(publish({&a, &b, &placeFirst, &countFirst}), all4);
  EXPECT_EQ(cache.Destinations(), 4u);

  cache.Clear();
  kx_smq_ns::SharedObjectRef::ClaimAndRelease(*p.pool, ref);
  records.DrainAll();
  for (auto& q : subs.queues) q->ReleaseQueue();
  placeFirst.ReleaseQueue();
  countFirst.ReleaseQueue();
}

}  // namespace
}  // namespace kxm::message
