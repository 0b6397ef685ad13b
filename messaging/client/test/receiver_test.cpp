// The receiver over a real pool: queue set-up, delivery by token, execution requests, recovery of
// stalled and disconnected queues, caching offload with its slow-consumer path.
#include "messaging/client/receiver.h"

#include <gtest/gtest.h>

#include "messaging/client/callback.h"
#include "messaging/client/one_shot_request.h"
#include "messaging/client/test/client_fixture.h"
#include "messaging/transport/pool/test/record_fixture.h"

namespace kxm::client::test {
namespace {

struct Counter {
  std::atomic<int> runs{0};
  std::atomic<uint32_t> thread{0};
  void Bump() {
    thread = kx_coreutils_ns::SysGetCurrentThreadId();
    ++runs;
  }
};

bool PostCount(cReceiver& receiver, Counter& counter, bool toReceiveQueue = false) {
  sIPCMessagePtr request;
  auto manager = receiver.GetExecutionRequestManager();
  if (!cOneShotRequest::Create<Counter, &Counter::Bump>(manager.get(), &counter, request))
    return false;
  return toReceiveQueue ? receiver.PostToReceiveQueue(request)
                        : receiver.PostExecutionRequest(request);
}

// Pushes a message into the receiver's queue as a publisher of the machine would.
bool Publish(cReceiver& receiver, sIPCMessagePtr message) {
  kx_smq_ns::QueueKey key;
  key.m_handle = receiver.ReceiveQueueHandle();
  kx_smq_ns::QueueWriter writer;
  return writer.Open(receiver.GetPool()->Pool(), key) && writer.Push(message) == kx_smq_ns::SMQ_OK;
}

kx_smq_ns::QueueRecord RecordOf(cReceiver& receiver) {
  return receiver.GetPool()->Pool()->GetQueueRecord(receiver.QueueId());
}

struct Routed {
  RecordingListener listener;
  kx_coreutils_ns::IntrusiveRef<cCallback> callback{new cCallback(&listener, nullptr)};
  Routed() { callback->Activate(); }
  uint64_t Token() const { return callback->WideToken(); }
};

TEST(Receiver, QueueNameIsCutTo19AndItsLimitToWhatListCountsHold) {
  ClientPool pool("rq");
  cReceiver configured(cReceiver::kConfiguredLimit, "abcdefghijklmnopqrstuvwxyz", 5,
                       cReceiver::kConfiguredCacheSwitch, cReceiver::kConfiguredCutoff);
  EXPECT_EQ(configured.GetState(), cReceiver::kReady);
  EXPECT_EQ(configured.QueueName(), "abcdefghijklmnopqrs");
  EXPECT_EQ(configured.QueueThreshold(), 5u);
  EXPECT_EQ(configured.QueueLimit(), 0x3FFFFu);  // the configuration says 0
  cReceiver large(0x7FFFFFFF, "", 0x40000, cReceiver::kConfiguredCacheSwitch,
                  cReceiver::kConfiguredCutoff);
  EXPECT_EQ(large.QueueLimit(), 0x3FFFFu);
  EXPECT_EQ(large.QueueThreshold(), 1u);  // does not fit in 18 bits: the queue's own stays
  cReceiver small(100, "", 1, cReceiver::kConfiguredCacheSwitch, cReceiver::kConfiguredCutoff);
  EXPECT_EQ(small.QueueLimit(), 100u);
}

TEST(Receiver, WithoutQueuesItConstructsAndRunningOrPostingReturnsAtOnce) {
  ClientPool pool("rn");
  const auto taken = TakeAllQueues(pool.Pool());
  LogLines log;
  auto receiver = NewReceiver();
  EXPECT_EQ(receiver->GetState(), cReceiver::kNoQueues);
  EXPECT_EQ(log.Count(10118555), 1);
  EXPECT_EQ(cReceiver::ReceiveData(receiver), 0);
  sIPCMessagePtr message = MakeData(pool.Pool(), 10, 1);
  EXPECT_FALSE(receiver->PostExecutionRequest(message));
  EXPECT_FALSE(receiver->PostToReceiveQueue(message));
  EXPECT_FALSE(receiver->PostToDeferredQueue(message));
  EXPECT_FALSE(receiver->Stop());
  EXPECT_EQ(cReceiver::ReceiveData(nullptr), 0);
  EXPECT_EQ(log.Count(10118544), 1);
}

TEST(Receiver, DataReachesTheCallbackItsTokenNamesOnTheLoopThreadAndNothingElseDoes) {
  ClientPool pool("rd");
  LogLines log;
  Routed routed;
  RunningReceiver run(NewReceiver());
  cReceiver& r = *run.receiver;
  ASSERT_TRUE(Publish(r, MakeData(pool.Pool(), 10, 'a', routed.Token(), 9)));
  ASSERT_TRUE(Publish(r, MakeData(pool.Pool(), 10, 'b', 0)));               // no destination
  ASSERT_TRUE(Publish(r, MakeData(pool.Pool(), 10, 'c', 0x70000FFFFull)));  // stale token
  kx_smq_ns::test::Records records(pool.Pool());
  ASSERT_TRUE(Publish(r, records.Make(0x900, 12)));  // no kind the loop knows
  ASSERT_TRUE(WaitFor([&] { return log.Count(10118561) == 1; }));
  ASSERT_EQ(routed.listener.Count(), 1u);
  EXPECT_EQ(routed.listener.Received()[0], std::vector<uint8_t>(10, 'a'));
  EXPECT_EQ(routed.listener.Thread(), r.ReceiveLoopThreadId());
  const auto stats = r.Statistics();
  ASSERT_EQ(stats.count(9), 1u);
  EXPECT_EQ(stats.at(9).messages, 1u);
  EXPECT_EQ(stats.at(9).bytes, kxm::message::kPgmHeaderRoom + 10);  // from the payload area

  routed.callback->Deactivate();  // between unsubscribe and its completion
  ASSERT_TRUE(Publish(r, MakeData(pool.Pool(), 10, 'd', routed.Token())));
  Counter counter;
  ASSERT_TRUE(PostCount(r, counter, true));  // behind the message in the receive queue
  ASSERT_TRUE(WaitFor([&] { return counter.runs == 1; }));
  EXPECT_EQ(routed.listener.Count(), 1u);
}

// A callback that tells when it is disposed of.
class WatchedCallback : public cCallback {
 public:
  WatchedCallback(cListenerBase* listener, std::atomic<bool>& gone)
      : cCallback(listener, nullptr), m_gone(gone) {}
  void DestroyIntrusivePointer() override {
    m_gone = true;
    delete this;
  }

 private:
  std::atomic<bool>& m_gone;
};

TEST(Receiver, InterleavedSubscriptionsEachGetTheirOwnAndALetGoCallbackGoesWithinATurn) {
  ClientPool pool("rcc");
  RecordingListener first, second;
  std::atomic<bool> gone{false};
  kx_coreutils_ns::IntrusiveRef<cCallback> a(new WatchedCallback(&first, gone));
  kx_coreutils_ns::IntrusiveRef<cCallback> b(new cCallback(&second, nullptr));
  a->Activate();
  b->Activate();
  RunningReceiver run(NewReceiver());
  cReceiver& r = *run.receiver;
  for (char fill : {'1', '2', '3'})
    ASSERT_TRUE(Publish(r, MakeData(pool.Pool(), 4, fill, a->WideToken())));
  ASSERT_TRUE(Publish(r, MakeData(pool.Pool(), 4, 'x', b->WideToken())));
  ASSERT_TRUE(Publish(r, MakeData(pool.Pool(), 4, '4', a->WideToken())));
  ASSERT_TRUE(WaitFor([&] { return first.Count() == 4 && second.Count() == 1; }));
  EXPECT_EQ(first.Received()[3], std::vector<uint8_t>(4, '4'));
  EXPECT_EQ(second.Received()[0], std::vector<uint8_t>(4, 'x'));

  // As a subscriber lets its callback go: deactivated, then its reference dropped. The loop
  // lets go of the one it delivered to last at its next turn.
  const uint64_t token = a->WideToken();
  a->Deactivate();
  a.Reset();
  Counter counter;
  ASSERT_TRUE(PostCount(r, counter));
  ASSERT_TRUE(WaitFor([&] { return counter.runs == 1; }));
  EXPECT_TRUE(gone.load());
  ASSERT_TRUE(Publish(r, MakeData(pool.Pool(), 4, '5', token)));  // resolves no more
  ASSERT_TRUE(Publish(r, MakeData(pool.Pool(), 4, 'y', b->WideToken())));
  ASSERT_TRUE(WaitFor([&] { return second.Count() == 2; }));
  EXPECT_EQ(first.Count(), 4u);
}

TEST(Receiver, ACallbackItsOwnersLetGoWithoutDeactivatingGetsNothingMoreAndGoes) {
  ClientPool pool("rcl");
  RecordingListener first;
  std::atomic<bool> gone{false};
  kx_coreutils_ns::IntrusiveRef<cCallback> a(new WatchedCallback(&first, gone));
  a->Activate();
  RunningReceiver run(NewReceiver());
  cReceiver& r = *run.receiver;
  const uint64_t token = a->WideToken();
  ASSERT_TRUE(Publish(r, MakeData(pool.Pool(), 4, '1', token)));
  ASSERT_TRUE(WaitFor([&] { return first.Count() == 1; }));
  a.Reset();  // the loop's delivery cache holds the last reference now
  ASSERT_TRUE(Publish(r, MakeData(pool.Pool(), 4, '2', token)));
  ASSERT_TRUE(WaitFor([&] { return gone.load(); }));
  EXPECT_EQ(first.Count(), 1u);
}

TEST(Receiver, CountsFollowEachServiceWhenMessagesOfSeveralServicesInterleave) {
  ClientPool pool("rsv");
  Routed routed;
  RunningReceiver run(NewReceiver());
  cReceiver& r = *run.receiver;
  const struct {
    uint16_t service;
    uint32_t size;
  } sent[] = {{9, 10}, {4, 20}, {4, 30}, {9, 40}, {5, 50}, {9, 60}};
  for (const auto& m : sent)
    ASSERT_TRUE(Publish(r, MakeData(pool.Pool(), m.size, 'x', routed.Token(), m.service)));
  ASSERT_TRUE(WaitFor([&] { return routed.listener.Count() == std::size(sent); }));
  const auto stats = r.Statistics();
  ASSERT_EQ(stats.size(), 3u);
  const uint32_t room = kxm::message::kPgmHeaderRoom;
  EXPECT_EQ(stats.at(9).messages, 3u);
  EXPECT_EQ(stats.at(9).totalBytes, 3 * room + 110);
  EXPECT_EQ(stats.at(4).messages, 2u);
  EXPECT_EQ(stats.at(4).bytes, 2 * room + 50);
  EXPECT_EQ(stats.at(5).totalMessages, 1u);
}

// A receiver that counts the drops it tells its listeners of.
struct DropCountingReceiver : cReceiver {
  DropCountingReceiver()
      : cReceiver(kConfiguredLimit, "rcv", 1, kConfiguredCacheSwitch, kConfiguredCutoff) {}
  void OnDataDropped() override { ++drops; }
  std::atomic<int> drops{0};
};

// The notice reaches its subscription's listener, and the receiver's listeners learn of the drop
// as well, once for each notice that names a subscription.
TEST(Receiver, ADroppedDataNoticeReachesItsListenerAndClearsTheDroppedWord) {
  ClientPool pool("rdd");
  Routed routed;
  auto counting = std::make_shared<DropCountingReceiver>();
  RunningReceiver run(counting);
  cReceiver& r = *run.receiver;
  ASSERT_TRUE(routed.callback->Attach(run.receiver));
  uint8_t* destination = routed.callback->DestinationRecord();
  ASSERT_TRUE(destination);
  kx_smq_ns::SharedU32(destination + cCallback::kDroppedWord).Release(5);
  auto notice = [&](uint32_t token) {
    sIPCMessagePtr record;
    EXPECT_TRUE(r.GetPool()->Allocator(kx_smq_ns::request::kDroppedData)->TakeOrCarve(record, 0));
    std::memcpy(kx_smq_ns::RecordPayload(record), &token, 4);
    return record;
  };
  ASSERT_TRUE(Publish(r, notice(0xFFFF1234)));  // names no callback
  ASSERT_TRUE(Publish(r, notice(routed.callback->Token())));
  ASSERT_TRUE(WaitFor([&] { return routed.listener.m_dropped == 1; }));
  EXPECT_EQ(kx_smq_ns::SharedU32(destination + cCallback::kDroppedWord).Acquire(), 0u);
  EXPECT_TRUE(WaitFor([&] { return counting->drops.load() == 1; }));
}

TEST(Receiver, AnExecutionRequestRunsOnTheLoopThreadWithinOneWait) {
  ClientPool pool("re");
  // A wait longer than the test's deadline: the request is seen only if it wakes the loop.
  cKXMClientConfigInfo::Get()->ResetAndBuild(ConfigText(60000).c_str());
  RunningReceiver run(NewReceiver());
  ASSERT_TRUE(WaitFor([&] { return RecordOf(*run.receiver).ReaderWaiting().Acquire() != 0; }));
  Counter counter;
  ASSERT_TRUE(PostCount(*run.receiver, counter));
  ASSERT_TRUE(WaitFor([&] { return counter.runs == 1; }, 20));
  EXPECT_EQ(counter.thread.load(), run.receiver->ReceiveLoopThreadId());
  cKXMClientConfigInfo::Get()->ResetAndBuild(ConfigText(20).c_str());
}

TEST(Receiver, StoppingRunsQueuedRequestsAndLaterPostsFail) {
  ClientPool pool("rs");
  auto receiver = NewReceiver();
  Counter counter;
  ASSERT_TRUE(PostCount(*receiver, counter));
  EXPECT_FALSE(PostCount(*receiver, counter, true));  // no loop runs to read the receive queue
  EXPECT_FALSE(receiver->Stop());
  EXPECT_EQ(counter.runs, 1);
  EXPECT_FALSE(PostCount(*receiver, counter));
}

// A stop may come from any thread at any moment of the loop's start, before the loop has shown
// itself running too: the loop must end (or never start) every time.
TEST(Receiver, AStopAtAnyPointOfTheLoopsStartEndsIt) {
  ClientPool pool("rt");
  for (int round = 0; round < 1000; ++round) {
    auto receiver = NewReceiver();
    std::atomic<bool> go{false}, ended{false};
    const int spins = round % 50;  // round 0 stops before the loop's thread starts
    if (spins == 0) receiver->Stop();
    std::thread loop([&] {
      while (!go.load()) std::this_thread::yield();
      cReceiver::ReceiveData(receiver);
      ended = true;
    });
    go = true;
    if (spins != 0) {
      std::atomic<int> spin{0};
      while (spin.fetch_add(1, std::memory_order_relaxed) < spins * 20) {
      }
      receiver->Stop();
    }
    const bool stopped = WaitFor([&] { return ended.load(); }, 10);
    if (!stopped) receiver->Stop();  // lets the thread go so that the test can report
    loop.join();
    ASSERT_TRUE(stopped) << "round " << round;
  }
}

TEST(Receiver, ADisconnectingQueueIsPolledUntilDisconnectedThenDrainedAndReopened) {
  ClientPool pool("rr");
  LogLines log;
  Routed routed;
  RunningReceiver run(NewReceiver());
  cReceiver& r = *run.receiver;
  routed.listener.HoldAt(1);
  ASSERT_TRUE(Publish(r, MakeData(pool.Pool(), 4, '1', routed.Token())));
  ASSERT_TRUE(WaitFor([&] { return routed.listener.Inside(); }));
  ASSERT_TRUE(Publish(r, MakeData(pool.Pool(), 4, '2', routed.Token())));  // dropped
  Counter counter;
  ASSERT_TRUE(PostCount(r, counter, true));  // still runs
  RecordOf(r).State().Release(kx_smq_ns::kQueueDisconnecting);
  routed.listener.Release();
  kx_coreutils_ns::SysSleep(30);
  EXPECT_EQ(counter.runs, 0);  // still polling the disconnecting queue
  RecordOf(r).State().Release(kx_smq_ns::kQueueDisconnected);
  ASSERT_TRUE(WaitFor([&] { return log.Count(10118539) == 1; }));
  EXPECT_EQ(counter.runs, 1);
  EXPECT_EQ(r.QueueState(), kx_smq_ns::kQueueOpen);
  ASSERT_TRUE(Publish(r, MakeData(pool.Pool(), 4, '3', routed.Token())));
  ASSERT_TRUE(WaitFor([&] { return routed.listener.Count() == 2; }));
  EXPECT_EQ(routed.listener.Received()[1], std::vector<uint8_t>(4, '3'));
}

// A receiver whose queue already holds messages 0 and 1 when its loop starts: the loop holds
// message 0 in the listener with message 1 taken ahead of its turn.
struct TakenAhead {
  explicit TakenAhead(const char* tag, uint32_t cacheSwitch = cReceiver::kConfiguredCacheSwitch)
      : pool(tag), receiver(NewReceiver(tag, cacheSwitch)) {
    RecordOf(*receiver).State().Release(kx_smq_ns::kQueueOpen);
    routed.listener.HoldAt(1);
    for (uint8_t i = 0; i <= 1; ++i)
      EXPECT_TRUE(Publish(*receiver, MakeData(pool.Pool(), 10, i, routed.Token())));
    run = std::make_unique<RunningReceiver>(receiver);
    EXPECT_TRUE(WaitFor([&] { return routed.listener.Inside(); }));
  }
  ClientPool pool;
  LogLines log;
  Routed routed;
  std::shared_ptr<cReceiver> receiver;
  std::unique_ptr<RunningReceiver> run;
};

TEST(Receiver, AMessageTakenAheadIsDroppedWhenItsQueueDisconnectsAndGoesFirstIntoCaching) {
  {
    TakenAhead ahead("ra");
    RecordOf(*ahead.receiver).State().Release(kx_smq_ns::kQueueDisconnected);
    ahead.routed.listener.Release();
    ASSERT_TRUE(WaitFor([&] { return ahead.log.Count(10118539) == 1; }));
    ASSERT_TRUE(
        Publish(*ahead.receiver, MakeData(ahead.pool.Pool(), 4, '3', ahead.routed.Token())));
    ASSERT_TRUE(WaitFor([&] { return ahead.routed.listener.Count() == 2; }));
    EXPECT_EQ(ahead.routed.listener.Received()[1], std::vector<uint8_t>(4, '3'));
  }
  TakenAhead ahead("rb", 5);
  for (uint8_t i = 2; i <= 20; ++i)
    ASSERT_TRUE(Publish(*ahead.receiver, MakeData(ahead.pool.Pool(), 10, i, ahead.routed.Token())));
  ahead.routed.listener.Release();
  ASSERT_TRUE(WaitFor([&] { return ahead.routed.listener.Count() == 21; }));
  const auto received = ahead.routed.listener.Received();
  for (uint8_t i = 0; i <= 20; ++i) EXPECT_EQ(received[i], std::vector<uint8_t>(10, i));
  ASSERT_TRUE(WaitFor([&] { return ahead.log.Count(10118542) == 1; }));
  EXPECT_NE(ahead.log.Text(10118542).find("RdPckts=19"), std::string::npos)
      << ahead.log.Text(10118542);
}

TEST(Receiver, AStopWhileTheMessageTakenAheadIsDeliveredStartsNoCaching) {
  TakenAhead ahead("rc", 5);
  for (uint8_t i = 2; i <= 20; ++i)
    ASSERT_TRUE(Publish(*ahead.receiver, MakeData(ahead.pool.Pool(), 10, i, ahead.routed.Token())));
  ahead.routed.listener.HoldAt(2);  // message 1 goes first into caching: hold the loop there
  ASSERT_TRUE(WaitFor(
      [&] { return ahead.routed.listener.Count() == 2 && ahead.routed.listener.Inside(); }));
  ahead.receiver->Stop();
  ahead.routed.listener.Release();
  ahead.run->StopAndJoin();
  EXPECT_EQ(ahead.log.Count(10118542), 0u) << ahead.log.Text(10118542);
  EXPECT_EQ(ahead.routed.listener.Count(), 2u);
}

TEST(Receiver, AConsumerThatFallsBehindIsServedFromTheCacheInOrder) {
  ClientPool pool("rc", 512, 4000);
  LogLines log;
  Routed routed;
  RunningReceiver run(NewReceiver("rc", 5));
  cReceiver& r = *run.receiver;
  routed.listener.HoldAt(1);
  ASSERT_TRUE(Publish(r, MakeData(pool.Pool(), 100, 0, routed.Token())));
  ASSERT_TRUE(WaitFor([&] { return routed.listener.Inside(); }));
  for (uint8_t i = 1; i <= 40; ++i)
    ASSERT_TRUE(Publish(r, MakeData(pool.Pool(), 100 + i, i, routed.Token())));
  routed.listener.Release();
  ASSERT_TRUE(WaitFor([&] { return routed.listener.Count() == 41; }));
  const auto received = routed.listener.Received();
  for (uint8_t i = 0; i <= 40; ++i) EXPECT_EQ(received[i], std::vector<uint8_t>(100 + i, i));
  ASSERT_TRUE(WaitFor([&] { return log.Count(10118542) == 1; }));
  EXPECT_EQ(log.Count(10118541), 1);
  EXPECT_NE(log.Text(10118542).find("RdPckts=40"), std::string::npos) << log.Text(10118542);
  EXPECT_EQ(log.Count(10118543), 0);

  // A second phase starts the caching thread again.
  routed.listener.HoldAt(42);
  ASSERT_TRUE(Publish(r, MakeData(pool.Pool(), 10, 0, routed.Token())));
  ASSERT_TRUE(WaitFor([&] { return routed.listener.Inside(); }));
  for (uint8_t i = 1; i <= 20; ++i)
    ASSERT_TRUE(Publish(r, MakeData(pool.Pool(), 10, i, routed.Token())));
  routed.listener.Release();
  ASSERT_TRUE(WaitFor([&] { return routed.listener.Count() == 62; }));
  ASSERT_TRUE(WaitFor([&] { return log.Count(10118542) == 2; }));
  EXPECT_EQ(log.Count(10118541), 2);
}

TEST(Receiver, ACacheOverflowMakesASlowConsumerWhoseQueueIsRecovered) {
  ClientPool pool("ro", 512, 4000);
  LogLines log;
  Routed routed;
  RunningReceiver run(NewReceiver("ro", 5, 32768));
  cReceiver& r = *run.receiver;
  routed.listener.HoldAt(1);
  ASSERT_TRUE(Publish(r, MakeData(pool.Pool(), 1000, 0, routed.Token())));
  ASSERT_TRUE(WaitFor([&] { return routed.listener.Inside(); }));
  for (uint8_t i = 1; i <= 10; ++i)
    ASSERT_TRUE(Publish(r, MakeData(pool.Pool(), 1000, i, routed.Token())));
  routed.listener.HoldAt(2);  // caching starts; the first cached delivery waits
  ASSERT_TRUE(WaitFor([&] { return routed.listener.Count() == 2 && routed.listener.Inside(); }));
  EXPECT_EQ(log.Count(10118541), 1);
  // A request the caching thread takes into the store: when it drops the store it hands the
  // request to the loop, where every request runs.
  Counter counter;
  ASSERT_TRUE(PostCount(r, counter, true));
  // The caching thread takes these until the store is full; the queue is then stalled and
  // refuses the rest.
  for (uint8_t i = 11; i <= 60; ++i)
    (void)Publish(r, MakeData(pool.Pool(), 1000, i, routed.Token()));
  ASSERT_TRUE(WaitFor([&] { return log.Count(10118543) == 1; }));
  routed.listener.Release();
  ASSERT_TRUE(WaitFor([&] { return log.Count(10118538) == 1; }));
  // The loop may log the recovery before it takes the handed-over request from its queue.
  ASSERT_TRUE(WaitFor([&] { return counter.runs == 1; }));
  EXPECT_EQ(counter.thread.load(), r.ReceiveLoopThreadId());
  const size_t before = routed.listener.Count();
  EXPECT_LT(before, 61u);
  ASSERT_TRUE(Publish(r, MakeData(pool.Pool(), 10, 'z', routed.Token())));
  ASSERT_TRUE(WaitFor([&] { return routed.listener.Count() == before + 1; }));
  EXPECT_EQ(routed.listener.Received().back(), std::vector<uint8_t>(10, 'z'));
  EXPECT_EQ(counter.runs, 1);
}

// The receiver as a timer's target, counting the expiries the timer hands to it.
struct CountingTarget : cTimerTarget {
  explicit CountingTarget(std::shared_ptr<cReceiver> r) : receiver(std::move(r)) {}
  kxm::ipc::MMSharedPoolPtr QueuePool() const override { return receiver->QueuePool(); }
  uint32_t ReceiveLoopThreadId() const override { return receiver->ReceiveLoopThreadId(); }
  bool IsQueueOpen() const override { return receiver->IsQueueOpen(); }
  bool PushExecutionRequest(sIPCMessagePtr& handle) override {
    ++pushes;
    return receiver->PostExecutionRequest(handle);
  }
  std::shared_ptr<cReceiver> receiver;
  std::atomic<int> pushes{0};
};

// A timer that comes due while a backlog waits runs between two deliveries, not behind the
// backlog, and the backlog keeps its order: read from the queue, and from the caching store.
TEST(Receiver, ATimerDueDuringABacklogRunsBetweenItsDeliveries) {
  constexpr int kBacklog = 300;
  for (const uint32_t cacheSwitch : {100000u, 5u}) {
    SCOPED_TRACE(cacheSwitch);
    ClientPool pool("rt", 512, 4000);
    Routed routed;
    // The backlog is queued before the loop starts; the second delivery is held.
    auto receiver = NewReceiver("rt", cacheSwitch);
    for (int i = 0; i <= kBacklog; ++i) {
      ASSERT_TRUE(
          Publish(*receiver, MakeData(pool.Pool(), 10, static_cast<uint8_t>(i), routed.Token())));
    }
    routed.listener.HoldAt(2);
    RunningReceiver run(receiver);
    cReceiver& r = *run.receiver;
    ASSERT_TRUE(WaitFor([&] { return routed.listener.Inside(); }));
    struct Seen {
      RecordingListener* listener;
      std::atomic<size_t> deliveredAtRun{0};
      std::atomic<int> runs{0};
      void OnTimer() {
        if (runs++ == 0) deliveredAtRun = listener->Count();
      }
    } seen{&routed.listener};
    auto target = std::make_shared<CountingTarget>(run.receiver);
    cTimer timer(r.GetExecutionRequestManager(), target);
    ASSERT_TRUE((timer.Create<Seen, &Seen::OnTimer>(&seen)));
    ASSERT_TRUE(timer.Reset(1, false));
    ASSERT_TRUE(WaitFor([&] { return target->pushes.load() == 1; }));  // due; the loop is held
    routed.listener.Release();
    ASSERT_TRUE(WaitFor([&] { return seen.runs.load() == 1; }));
    EXPECT_EQ(seen.deliveredAtRun.load(), 2u) << "of " << kBacklog + 1;
    ASSERT_TRUE(WaitFor([&] { return routed.listener.Count() == kBacklog + 1u; }));
    const auto received = routed.listener.Received();
    for (int i = 0; i <= kBacklog; ++i)
      ASSERT_EQ(received[i], std::vector<uint8_t>(10, static_cast<uint8_t>(i))) << i;
    timer.Cancel();
    timer.Close();
  }
}

// Cached data that cannot be rebuilt (the pool has no buffer left) is dropped with a count, the
// requests among it still run, and the queue takes the slow consumer's road back.
TEST(Receiver, CachedMessagesThatCannotBeRebuiltAreCountedAndTheQueueRecovers) {
  ClientPool pool("rb2", 64, 4000);
  LogLines log;
  Routed routed;
  RunningReceiver run(NewReceiver("rb2", 5));
  cReceiver& r = *run.receiver;
  routed.listener.HoldAt(1);
  ASSERT_TRUE(Publish(r, MakeData(pool.Pool(), 100, 0, routed.Token())));
  ASSERT_TRUE(WaitFor([&] { return routed.listener.Inside(); }));
  ASSERT_TRUE(Publish(r, MakeData(pool.Pool(), 100, 1, routed.Token())));
  // Three blocks each: the one buffer that message 1 gives back cannot hold them.
  for (uint8_t i = 2; i <= 10; ++i)
    ASSERT_TRUE(Publish(r, MakeData(pool.Pool(), 300, i, routed.Token(), 7, 100)));
  Counter counter;
  ASSERT_TRUE(PostCount(r, counter, true));
  routed.listener.HoldAt(2);  // message 1, rebuilt from the store, waits
  ASSERT_TRUE(WaitFor([&] { return routed.listener.Count() == 2 && routed.listener.Inside(); }));
  std::vector<sIPCMessagePtr> taken;
  for (sIPCMessagePtr block; kxm::message::StampMessageBlock(pool.Pool(), block);)
    taken.push_back(std::move(block));
  routed.listener.Release();
  ASSERT_TRUE(WaitFor([&] { return log.Count(10118546) == 1; }));
  EXPECT_NE(log.Text(10118546).find("dropped 9:"), std::string::npos) << log.Text(10118546);
  ASSERT_TRUE(WaitFor([&] { return counter.runs == 1; }));
  EXPECT_EQ(counter.thread.load(), r.ReceiveLoopThreadId());
  ASSERT_TRUE(WaitFor([&] { return log.Count(10118538) == 1; }));
  EXPECT_EQ(routed.listener.Count(), 2u);
  taken.clear();
  ASSERT_TRUE(Publish(r, MakeData(pool.Pool(), 10, 'z', routed.Token())));
  ASSERT_TRUE(WaitFor([&] { return routed.listener.Count() == 3; }));
  EXPECT_EQ(routed.listener.Received().back(), std::vector<uint8_t>(10, 'z'));
}

}  // namespace
}  // namespace kxm::client::test
