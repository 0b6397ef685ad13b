// The receiving path against the kxmd stand-in, with the messaging library started in the test
// process: a listener on a wildcard subject receives what a publisher of the machine forwards,
// the receiver caches for a slow listener and recovers from a slow consumer, follows a daemon
// restart, and destroys unsubscribed subscribers once the daemon has let go of them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "messaging/client/callback.h"
#include "messaging/client/kxm_library.h"
#include "messaging/client/kxm_listener_base.h"
#include "messaging/client/kxm_receiver.h"
#include "messaging/client/subscriber.h"
#include "messaging/transport/sys/log_sink.h"
#include "tests/daemon/scripted_client.h"
#include "testsupport/kxmd_stand_in.h"
#include "testsupport/wait_until.h"

namespace {

using kx_test::WaitUntil;
using kxm::client::cKXMListenerBase;
using kxm::client::cKXMReceiver;
using kxm::client::cReceiver;
using kxm::client::cSubscriber;

std::mutex g_lock;
std::vector<std::pair<uint32_t, std::string>> g_lines;

void Record(kxm::sys::LogTarget, int, uint32_t id, const char* text) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_lines.emplace_back(id, text);
}

int Count(uint32_t id) {
  std::lock_guard<std::mutex> lock(g_lock);
  int n = 0;
  for (const auto& [i, text] : g_lines) n += i == id;
  return n;
}

bool Logged(uint32_t id, int times = 1) {
  return WaitUntil([&] { return Count(id) >= times; });
}

// A listener that counts deliveries; the n-th delivery can be held inside the listener.
class Listener : public cKXMListenerBase {
 public:
  void OnDataReceived(cSubscriber*, kxm::message::DataMessagePtr&) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_count;
    m_inside = true;
    m_cv.wait(lock, [this] { return m_count != m_holdAt; });
    m_inside = false;
  }
  void OnClose() override { ++m_closed; }
  void HoldAt(int n) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_holdAt = n;
    }
    m_cv.notify_all();
  }
  int Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
  }
  bool Inside() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_inside;
  }
  std::atomic<int> m_closed{0};

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  int m_count = 0, m_holdAt = 0;
  bool m_inside = false;
};

// A publisher of the machine: forwards messages on a subject through the daemon.
class Publisher {
 public:
  bool Connect(uint16_t port) { return m_client.Connect(port, "publisher"); }
  bool Send(const char* subject, int n) {
    if (!m_resolver.IsValid()) {
      m_resolver = m_client.Take(kx_smq_ns::request::kPublisherResolver);
      if (!m_client.Resolve(m_resolver, kxmd_test::Named(subject))) return false;
    }
    for (int i = 0; i < n; ++i)
      if (!m_client.Forward(m_resolver, kxmd_test::Named(subject))) return false;
    return true;
  }
  ~Publisher() { kx_smq_ns::ReleaseRequest(m_resolver); }

 private:
  kxmd_test::ScriptedClient m_client;
  kx_smq_ns::sIPCMessagePtr m_resolver;
};

class Receiving : public ::testing::Test {
 protected:
  explicit Receiving(std::vector<std::string> daemonArgs = {}) : daemon(std::move(daemonArgs)) {}

  void SetUp() override {
    if (kxm::IsKXMShutDown())
      GTEST_SKIP() << "the library was shut down in this process; ctest runs each test alone";
    ASSERT_TRUE(daemon.Started()) << daemon.LogText();
    kxm::sys::SetLogSink(&Record);
    setenv("KXM_SMQ_REQUEST_PORT", std::to_string(daemon.Port()).c_str(), 1);
    setenv("KXM_DAEMON_SVC_NAME", "kxmd-absent-in-tests", 1);
    ASSERT_TRUE(kxm::InitializeKXM(kxm::KXMStartParams{}));
    receiver = std::make_shared<cKXMReceiver>(true, 1, cReceiver::kConfiguredCacheSwitch,
                                              cReceiver::kConfiguredCutoff);
    loop = std::thread([r = receiver] { cReceiver::ReceiveData(r); });
    ASSERT_TRUE(WaitUntil([&] { return receiver->ReceiveLoopThreadId() != 0; }));
    ASSERT_TRUE(listener.AssociateWithReceiver(receiver));
  }
  void TearDown() override {
    if (!kxm::IsKXMInitialized()) return;
    // Subscriptions end before the library does, so that no pool reference outlives it.
    listener.UnsubscribeAll();
    WaitUntil([&] { return listener.StoppingCount() == 0; }, std::chrono::seconds(10));
    listener.DisassociateFromReceiver();
    if (receiver) receiver->Stop();
    if (loop.joinable()) loop.join();
    receiver.reset();
    kxm::ShutdownKXM();
    kxm::sys::SetLogSink(nullptr);
  }

  cSubscriber* Listen(const char* text) {
    kxm::message::cSubject subject;
    subject.Init(text, 0, 0);
    return listener.Start(subject, true);
  }

  kx_test::KxmdStandIn daemon;
  std::shared_ptr<cKXMReceiver> receiver;
  std::thread loop;
  Listener listener;
};

TEST_F(Receiving, AWildcardListenerReceivesWhatAPublisherForwards) {
  ASSERT_TRUE(Listen("T.>")) << daemon.LogText();
  Publisher publisher;
  ASSERT_TRUE(publisher.Connect(daemon.Port()));
  ASSERT_TRUE(publisher.Send("T.prices", 3));
  ASSERT_TRUE(publisher.Send("U.other", 0));
  EXPECT_TRUE(WaitUntil([&] { return listener.Count() == 3; })) << listener.Count();
}

TEST_F(Receiving, AnUnsubscribedSubscriberIsDestroyedNotSterilized) {
  cSubscriber* subscriber = Listen("T.gone");
  ASSERT_TRUE(subscriber);
  const uint64_t token = subscriber->Callback()->WideToken();
  auto resolves = [&] {
    kxm::message::DataMessagePtr none;
    return kxm::client::cCallback::DeliverTo(token, none);
  };
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(listener.RemoveSubscription(subscriber, false));
  ASSERT_TRUE(WaitUntil([&] { return listener.m_closed == 1 && !resolves(); }));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(Count(10118587), 0) << "sterilized";  // the fifth failed try comes after 500 ms
  std::printf(
      "unsubscribed subscriber destroyed after %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST_F(Receiving, ADaemonRestartReinitialisesTheReceiverAndMessagesFlowAgain) {
  ASSERT_TRUE(Listen("T.>"));
  kxm::message::cSubject once;
  once.Init("V.once", 0, 0);
  ASSERT_TRUE(listener.Start(once, false));  // not to be renewed
  {
    Publisher before;
    ASSERT_TRUE(before.Connect(daemon.Port()));
    ASSERT_TRUE(before.Send("T.a", 1));
    ASSERT_TRUE(WaitUntil([&] { return listener.Count() == 1; }));
  }
  ASSERT_TRUE(daemon.Restart());
  ASSERT_TRUE(Logged(10119879)) << daemon.LogText();  // "Receiver QID ... reinitializing"
  ASSERT_TRUE(Logged(10118505));                      // "Unable to resubscribe to subject V.once!"
  EXPECT_EQ(Count(10118505), 1);
  Publisher after;
  ASSERT_TRUE(after.Connect(daemon.Port()));
  // The listener subscribes again on the new pool; forwards reach it once it has.
  EXPECT_TRUE(WaitUntil([&] {
    (void)after.Send("T.b", 1);
    return listener.Count() >= 2;
  }));
}

class SmallCache : public Receiving {
 protected:
  SmallCache()
      : Receiving({"--ReceiverCacheSwitch=5", "--ReceiverSlowConsumerCutoff=32768",
                   "--ReceiverTimeoutMs=200"}) {}
};

TEST_F(SmallCache, AListenerThatFallsBehindIsServedFromTheCache) {
  ASSERT_TRUE(Listen("T.>"));
  Publisher publisher;
  ASSERT_TRUE(publisher.Connect(daemon.Port()));
  listener.HoldAt(1);
  ASSERT_TRUE(publisher.Send("T.c", 1));
  ASSERT_TRUE(WaitUntil([&] { return listener.Inside(); }));
  ASSERT_TRUE(publisher.Send("T.c", 12));
  ASSERT_TRUE(WaitUntil([&] { return receiver->WaitingCount() == 12; }));
  listener.HoldAt(0);
  ASSERT_TRUE(WaitUntil([&] { return listener.Count() == 13; })) << listener.Count();
  EXPECT_TRUE(Logged(10118541));  // "Starting caching offload"
  EXPECT_TRUE(Logged(10118542));  // "Ended caching offload"
}

TEST_F(SmallCache, ACutOffOfOneBufferMakesASlowConsumerThatRecovers) {
  ASSERT_TRUE(Listen("T.>"));
  Publisher publisher;
  ASSERT_TRUE(publisher.Connect(daemon.Port()));
  listener.HoldAt(1);
  ASSERT_TRUE(publisher.Send("T.s", 1));
  ASSERT_TRUE(WaitUntil([&] { return listener.Inside(); }));
  ASSERT_TRUE(publisher.Send("T.s", 10));
  ASSERT_TRUE(WaitUntil([&] { return receiver->WaitingCount() == 10; }));
  listener.HoldAt(2);  // caching starts with the ten; the first cached delivery waits
  ASSERT_TRUE(WaitUntil([&] { return listener.Count() == 2 && listener.Inside(); }));
  // Far more than one 32 KiB buffer holds arrives while the listener waits.
  EXPECT_TRUE(WaitUntil([&] {
    (void)publisher.Send("T.s", 20);
    return Count(10118543) > 0;
  })) << "no slow consumer";
  listener.HoldAt(0);
  ASSERT_TRUE(Logged(10118538));  // "Stalled queue: ... was reconnected"
  const int before = listener.Count();
  EXPECT_TRUE(WaitUntil([&] {
    (void)publisher.Send("T.s", 1);
    return listener.Count() > before;
  }));
}

}  // namespace
