// Subscriptions against a scripted subscription manager: the requests as the daemon reads them,
// its answers and silence, stops and their completion, and the deferred destruction of
// subscribers on the receiver's thread.
#include "messaging/client/subscriber.h"

#include <gtest/gtest.h>

#include <future>

#include "messaging/client/callback.h"
#include "messaging/client/kxm_listener_base.h"
#include "messaging/client/test/client_fixture.h"
#include "messaging/transport/pool/test/record_fixture.h"
#include "messaging/transport/sys/net_address.h"

namespace kxm::client::test {
namespace {

// The offset counts bytes from the start of the record's payload. It is not checked, so offset + 4
// must stay within the record; memcpy makes the read valid at any alignment.
uint32_t WordAt(const sIPCMessagePtr& record, uint32_t offset) {
  uint32_t v;
  std::memcpy(&v, kx_smq_ns::RecordPayload(record) + offset, 4);
  return v;
}

// True while the token still names a live callback.
bool Resolves(const kx_smq_ns::MMSharedPoolPtr& pool, uint64_t token) {
  // The probe is a real delivery of a one-byte message and not a plain lookup, so a true result
  // can also show up in what the listener has received.
  kxm::message::DataMessagePtr data;
  sIPCMessagePtr m = MakeData(pool, 1, 0);
  data.TakeIfMessageBlock(m);
  return cCallback::DeliverTo(token, data);
}

cSubject Subject(const char* text) {
  cSubject s;
  s.Init(text, 7, 0);
  return s;
}

// Members are destroyed in reverse order, so the receiver goes first, while the listener, log,
// daemon and pool it works with still exist. The receiver reference is bound once to the object
// that run owns, so run must not be replaced during a test.
struct Subscriptions : ::testing::Test {
  ClientPool pool{"sb"};
  FakeSubscriptionManager daemon{pool.Pool()};
  LogLines log;
  RecordingListener listener;
  std::unique_ptr<RunningReceiver> run = std::make_unique<RunningReceiver>(NewReceiver());
  cReceiver& receiver = *run->receiver;

  // The waits are static and outlast a test. Setting them both before and after keeps the short
  // values of the timeout test out of the others.
  void SetUp() override { cSubscriber::SetWaits(10000, 1000); }
  void TearDown() override { cSubscriber::SetWaits(10000, 1000); }

  // Subscribes without an answer and takes the request off the daemon's queue.
  cSubscriber* Subscribe(const char* text, sIPCMessagePtr& request) {
    cSubject s = Subject(text);
    // With the fourth argument false the call does not wait for the daemon, so it can run on the
    // test's own thread. The caller receives the request and must drop it, since the request holds
    // a reference on the destination.
    cSubscriber* sub = listener.AddSubscription(run->receiver, s, false, false, 0, 0);
    EXPECT_TRUE(sub);
    EXPECT_TRUE(daemon.Next(request));
    return sub;
  }
};

TEST_F(Subscriptions, AnAnsweredSubscribeCarriesTheDestinationAndRoutesDataToTheListener) {
  cSubject s = Subject("T.answered");
  // The call blocks until the daemon answers, so it runs on another thread while this one plays
  // the daemon. Capturing by reference is sound because s is declared before the future, whose
  // destructor waits for the task.
  auto added = std::async(std::launch::async, [&] {
    return listener.AddSubscription(run->receiver, s, true, true, 11, 12);
  });
  sIPCMessagePtr request;
  ASSERT_TRUE(daemon.Next(request));
  const uint8_t* p = kx_smq_ns::RecordPayload(request);
  EXPECT_EQ(kx_smq_ns::TypeKeyOf(request), kx_smq_ns::RequestTypeKey(0x605, 216));
  EXPECT_EQ(WordAt(request, 12), cSubscriber::kKindAnswer);
  // An answered request names a response queue here; the unanswered one in the next test carries
  // kAnyHandle in the same word.
  EXPECT_NE(WordAt(request, 8), kx_smq_ns::queue::kAnyHandle);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 16)), "T.answered");
  EXPECT_EQ(WordAt(request, 196), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(WordAt(request, 200), 11u);
  EXPECT_EQ(WordAt(request, 204), 12u);
  EXPECT_EQ(p[209], 1);
  // The destination the request names routes to this receiver and the callback's token.
  kx_smq_ns::RecordPtr destination;
  ASSERT_TRUE(kx_smq_ns::SharedObjectRef::Read(
      request.Pool(), kx_smq_ns::SharedHandleRef(kx_smq_ns::RecordPayload(request)), destination));
  EXPECT_EQ(kx_smq_ns::SharedU32(destination.Payload()).Acquire(), receiver.ReceiveQueueHandle());
  ASSERT_TRUE(daemon.Answer(request, cSubscriber::kStatusOk));
  cSubscriber* sub = added.get();
  ASSERT_TRUE(sub);
  EXPECT_EQ(listener.SubscriptionCount(), 1u);
  const uint64_t token = sub->Callback()->WideToken();
  // The token is stored as two 32-bit words, the low half at offset 8 and the high half at 12.
  // Each is widened before the shift, as shifting a 32-bit value by 32 is undefined.
  EXPECT_EQ(uint64_t{kx_smq_ns::SharedU32(destination.Payload() + 8).Acquire()} |
                uint64_t{kx_smq_ns::SharedU32(destination.Payload() + 12).Acquire()} << 32,
            token);
  // The test's own reference goes back first, otherwise it would be counted below along with the
  // callback's.
  destination.Release();
  EXPECT_EQ(sub->Callback()->DestinationRefCount(), 1);  // the answered request gave its back

  // From here the test acts as a publisher: it opens the receiver's queue by its handle and pushes
  // a message carrying the token. Delivery happens on the receiver's thread, hence the wait.
  kx_smq_ns::QueueKey key;
  key.m_handle = receiver.ReceiveQueueHandle();
  kx_smq_ns::QueueWriter writer;
  ASSERT_TRUE(writer.Open(pool.Pool(), key));
  sIPCMessagePtr data = MakeData(pool.Pool(), 3, 'q', token);
  ASSERT_EQ(writer.Push(data), kx_smq_ns::SMQ_OK);
  ASSERT_TRUE(WaitFor([&] { return listener.Count() == 1; }));
}

TEST_F(Subscriptions, ASubscribeWithoutAnswerReturnsOnceQueuedWithoutAResponseQueue) {
  sIPCMessagePtr request;
  cSubscriber* sub = Subscribe("T.quiet", request);
  EXPECT_EQ(WordAt(request, 12), cSubscriber::kKindNoAnswer);
  EXPECT_EQ(WordAt(request, 8), kx_smq_ns::queue::kAnyHandle);
  // One reference belongs to the callback and one to the request still in the test's hands;
  // dropping the request leaves 1.
  EXPECT_EQ(sub->Callback()->DestinationRefCount(), 2);
  FakeSubscriptionManager::Drop(request);
  EXPECT_EQ(sub->Callback()->DestinationRefCount(), 1);
}

TEST_F(Subscriptions, ARefusedSubscribeFailsAndGivesTheDestinationBack) {
  cSubject s = Subject("T.refused");
  auto added = std::async(std::launch::async, [&] {
    return listener.AddSubscription(run->receiver, s, false, true, 0, 0);
  });
  sIPCMessagePtr request;
  ASSERT_TRUE(daemon.Next(request));
  // The handle is loaded before the answer, while the request is still held. The slot's usage is
  // then watched directly, because a refused subscribe returns no subscriber to ask for its count.
  const kx_smq_ns::SharedHandle destination =
      kx_smq_ns::SharedHandleRef(kx_smq_ns::RecordPayload(request)).Load();
  const kx_smq_ns::BufferSlot buffer = pool.Pool()->GetBufferAddress(destination.m_buffer);
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer.SlotUsage(destination.m_offset).Acquire(), 2);  // callback and request
  ASSERT_TRUE(daemon.Answer(request, 3));
  EXPECT_EQ(added.get(), nullptr);
  EXPECT_EQ(log.Count(10118575), 1);
  EXPECT_EQ(listener.SubscriptionCount(), 0u);
  // Neither the request nor the callback holds the destination any more.
  EXPECT_EQ(buffer.SlotUsage(destination.m_offset).Acquire(), 0);
}

TEST_F(Subscriptions, ATimedOutSubscribeIsWithdrawnAndItsCallbackKeptUntilIdle) {
  // Short waits let the unanswered request time out quickly; TearDown restores the long ones.
  cSubscriber::SetWaits(100, 10);
  cSubject s = Subject("T.late");
  cSubscriber* sub = nullptr;
  auto added = std::async(std::launch::async, [&] {
    return listener.AddSubscription(run->receiver, s, false, true, 0, 0);
  });
  sIPCMessagePtr start, stop;
  ASSERT_TRUE(daemon.Next(start));
  // The start request is kept and not answered, so the null result comes from the timeout and the
  // daemon's reference on the destination stays alive.
  EXPECT_EQ(sub = added.get(), nullptr);
  EXPECT_EQ(log.Count(10118577), 1);
  // The withdrawal follows, and the destination no longer routes anywhere.
  ASSERT_TRUE(daemon.Next(stop));
  EXPECT_EQ(kx_smq_ns::TypeKeyOf(stop), kx_smq_ns::RequestTypeKey(0x606, 208));
  EXPECT_EQ(WordAt(stop, 12), 2u);
  kx_smq_ns::RecordPtr destination;
  ASSERT_TRUE(kx_smq_ns::SharedObjectRef::Read(
      stop.Pool(), kx_smq_ns::SharedHandleRef(kx_smq_ns::RecordPayload(stop)), destination));
  // The destination is reached through the withdrawal's own handle. Its queue word is now
  // kAnyHandle and the low half of its token 0, where an active one holds the receiver's queue and
  // the callback's token.
  EXPECT_EQ(kx_smq_ns::SharedU32(destination.Payload()).Acquire(), kx_smq_ns::queue::kAnyHandle);
  EXPECT_EQ(kx_smq_ns::SharedU32(destination.Payload() + 8).Acquire(), 0u);
  destination.Release();
  EXPECT_EQ(receiver.TerminatingCount(), 1u);  // kept while the daemon holds the destination
  // Both requests refer to the destination, so both must go before the callback counts as idle and
  // leaves the list.
  FakeSubscriptionManager::Drop(start);
  FakeSubscriptionManager::Drop(stop);
  ASSERT_TRUE(WaitFor([&] { return receiver.TerminatingCount() == 0; }));
  EXPECT_EQ(log.Count(10118587), 0);  // destroyed, not sterilized
}

TEST_F(Subscriptions, StopsCompleteOnTheLoopAndIdleSubscribersAreDestroyedThere) {
  sIPCMessagePtr r1, r2, s1, s2;
  cSubscriber* a = Subscribe("T.a", r1);
  cSubscriber* b = Subscribe("T.b", r2);
  // The tokens are read up front because the receiver's thread destroys the subscribers later,
  // after which a and b must not be dereferenced.
  const uint64_t tokenA = a->Callback()->WideToken(), tokenB = b->Callback()->WideToken();
  ASSERT_TRUE(listener.RemoveSubscription(a, false));
  ASSERT_TRUE(daemon.Next(s1));
  EXPECT_EQ(WordAt(s1, 12), 2u);
  EXPECT_EQ(kx_smq_ns::RecordPayload(s1)[201], 1);
  ASSERT_TRUE(WaitFor([&] { return listener.m_stopped == 1; }));
  // The second subscription is still active, so the first stop is reported without closing the
  // listener.
  EXPECT_EQ(listener.m_closed, 0);
  // The stopped subscriber waits on the terminating list (the listener hears of the stop just
  // before it is put there) while the daemon still holds its destination.
  EXPECT_TRUE(WaitFor([&] { return receiver.TerminatingCount() == 1u; }));
  ASSERT_TRUE(listener.UnsubscribeAll());
  ASSERT_TRUE(daemon.Next(s2));
  ASSERT_TRUE(WaitFor([&] { return listener.m_closed == 1; }));
  // Closing the listener does not end the callback: its token resolves for as long as the
  // undropped requests keep the destination in use.
  EXPECT_TRUE(Resolves(pool.Pool(), tokenA));
  // The loop goes over addresses so that the four requests themselves are dropped and not copies
  // of them.
  for (sIPCMessagePtr* r : {&r1, &r2, &s1, &s2}) FakeSubscriptionManager::Drop(*r);
  ASSERT_TRUE(
      WaitFor([&] { return !Resolves(pool.Pool(), tokenA) && !Resolves(pool.Pool(), tokenB); }));
  EXPECT_EQ(receiver.TerminatingCount(), 0u);
  EXPECT_EQ(log.Count(10118587), 0);  // destroyed within the tries, not sterilized
}

TEST_F(Subscriptions, ADestinationHeldForFiveTicksIsSterilizedAndLaterOnesAreStillProcessed) {
  sIPCMessagePtr r1, s1;
  cSubscriber* a = Subscribe("T.held", r1);
  ASSERT_TRUE(listener.RemoveSubscription(a, false));
  ASSERT_TRUE(daemon.Next(s1));
  // Neither r1 nor s1 is dropped before this point, so the destination cannot become idle and the
  // receiver gives up on it, which is logged once.
  ASSERT_TRUE(WaitFor([&] { return log.Count(10118587) == 1; }));
  EXPECT_EQ(receiver.TerminatingCount(), 0u);
  FakeSubscriptionManager::Drop(r1);
  FakeSubscriptionManager::Drop(s1);
  cSubscriber::Destroy(a);  // left allocated on purpose; the test knows nothing else comes

  sIPCMessagePtr r2, s2;
  cSubscriber* b = Subscribe("T.next", r2);
  const uint64_t token = b->Callback()->WideToken();
  ASSERT_TRUE(listener.RemoveSubscription(b, false));
  ASSERT_TRUE(daemon.Next(s2));
  // Waiting for the list first makes sure the second subscriber is parked there with its
  // destination held, so the drops below are what lets the loop destroy it.
  ASSERT_TRUE(WaitFor([&] { return receiver.TerminatingCount() == 1; }));
  FakeSubscriptionManager::Drop(r2);
  FakeSubscriptionManager::Drop(s2);
  ASSERT_TRUE(WaitFor([&] { return !Resolves(pool.Pool(), token); }));
  // The count is still the 1 from the first subscriber, so the second was destroyed in the normal
  // way.
  EXPECT_EQ(log.Count(10118587), 1);
}

TEST_F(Subscriptions, UnsubscribingFromAGoneManagerStillCompletesAndEndsTheSubscriber) {
  sIPCMessagePtr r1;
  cSubscriber* a = Subscribe("T.gone", r1);
  const uint64_t token = a->Callback()->WideToken();
  // With the request dropped before the manager closes, nothing outside the callback holds the
  // destination, and the subscriber can end without any answer.
  FakeSubscriptionManager::Drop(r1);
  daemon.Close();
  ASSERT_TRUE(listener.RemoveSubscription(a, false));
  ASSERT_TRUE(WaitFor([&] { return listener.m_closed == 1; }));
  ASSERT_TRUE(WaitFor([&] { return !Resolves(pool.Pool(), token); }));
}

TEST_F(Subscriptions, AListenerWithoutSubscriptionsClosesAtOnceAndAFailedRenewalStillCloses) {
  ASSERT_TRUE(listener.UnsubscribeAll());
  // Checked without a wait, because with no subscriptions the close is reported inside the call.
  // The counter is cumulative, so the close further down is expected as 2.
  EXPECT_EQ(listener.m_closed, 1);
  sIPCMessagePtr r1;
  cSubscriber* a = Subscribe("T.renewal", r1);
  const uint64_t token = a->Callback()->WideToken();
  FakeSubscriptionManager::Drop(r1);
  a->SetStarted(false);  // as a renewal that failed after a reconnect leaves it
  a->Callback()->Deactivate();
  ASSERT_TRUE(listener.RemoveSubscription(a, false));
  ASSERT_TRUE(WaitFor([&] { return listener.m_closed == 2; }));
  ASSERT_TRUE(WaitFor([&] { return !Resolves(pool.Pool(), token); }));
  sIPCMessagePtr none;
  // Checked last, once the callback is gone, so a stop request sent on the way would already be in
  // the queue.
  EXPECT_FALSE(daemon.Queued(none));  // no stop request was sent
}

TEST_F(Subscriptions, AReceiverThatStopsDestroysTheSubscribersStillWaiting) {
  sIPCMessagePtr r1, s1;
  cSubscriber* a = Subscribe("T.stop", r1);
  const uint64_t token = a->Callback()->WideToken();
  ASSERT_TRUE(listener.RemoveSubscription(a, false));
  ASSERT_TRUE(daemon.Next(s1));
  ASSERT_TRUE(WaitFor([&] { return receiver.TerminatingCount() == 1; }));
  // Both requests are still held here, so the subscriber is not idle and its destruction comes
  // from the receiver's shutdown. After the join the results can be checked without waiting.
  run->StopAndJoin();
  EXPECT_EQ(receiver.TerminatingCount(), 0u);
  EXPECT_FALSE(Resolves(pool.Pool(), token));
  FakeSubscriptionManager::Drop(r1);
  FakeSubscriptionManager::Drop(s1);
}

TEST(KXMListener, UniqueInboxNamesHaveAGuidAndTheHostAddress) {
  const std::string a = cKXMListenerBase::UniqueInboxName(),
                    b = cKXMListenerBase::UniqueInboxName();
  EXPECT_NE(a, b);
  // The fixed part is 4 characters of prefix, 32 hex digits and a dot, 37 in all. The assertion
  // must stop the test on a shorter name, since substr(37) throws when the position is past the
  // end.
  ASSERT_GE(a.size(), 37u);
  EXPECT_EQ(a.substr(0, 4), "_IB.");
  EXPECT_EQ(a.substr(4, 32).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a[36], '.');
  EXPECT_EQ(a.substr(37), kxm::net::GetFirstLocalAddressText());
}

}  // namespace
}  // namespace kxm::client::test
