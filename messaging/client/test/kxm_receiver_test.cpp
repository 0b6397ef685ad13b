// The API receiver's control messages: daemon notices and proxy advisories reach the listeners
// on the receive loop, and a daemon-connect notice moves the receiver's queues to the new pool.
#include "messaging/client/kxm_receiver.h"

#include <gtest/gtest.h>

#include "messaging/client/one_shot_request.h"
#include "messaging/client/reset_cookie.h"
#include "messaging/client/test/client_fixture.h"
#include "messaging/transport/pool/request_allocator.h"

namespace kxm::client::test {
namespace {

struct Observer : cReceiverObserver {
  std::atomic<int> reconnect{0}, connected{0}, disconnected{0}, proxyUp{0}, proxyDown{0},
      dropped{0};
  std::atomic<uint32_t> thread{0};
  std::mutex lock;
  std::string lastName;
  int lastValue = 0;
  void OnDaemonReconnect() override { ++reconnect; }
  void OnDataDropped() override { ++dropped; }
  void OnDaemonConnected() override { ++connected; }
  void OnDaemonDisconnected() override {
    thread = kx_coreutils_ns::SysGetCurrentThreadId();
    ++disconnected;
  }
  void OnProxyConnected(const char* name, int32_t value) override {
    Note(name, value);
    ++proxyUp;
  }
  void OnProxyDisconnected(const char* name, int32_t value) override {
    Note(name, value);
    ++proxyDown;
  }
  void Note(const char* name, int32_t value) {
    std::lock_guard<std::mutex> l(lock);
    lastName = name;
    lastValue = value;
  }
};

std::shared_ptr<cKXMReceiver> NewKXMReceiver() {
  return std::make_shared<cKXMReceiver>(false, 1, cReceiver::kConfiguredCacheSwitch,
                                        cReceiver::kConfiguredCutoff);
}

// A receiver with one listener, its loop running.
struct ObservedReceiver {
  explicit ObservedReceiver(Observer& listener) : receiver(NewKXMReceiver()) {
    receiver->AddListener(&listener);
    run = std::make_unique<RunningReceiver>(receiver);
  }
  std::shared_ptr<cKXMReceiver> receiver;
  std::unique_ptr<RunningReceiver> run;
};

TEST(KXMReceiver, NoticesAndAdvisoriesReachEveryListenerOnTheLoopThread) {
  ClientPool pool("kr");
  LogLines log;
  Observer a, b;
  auto receiver = NewKXMReceiver();
  EXPECT_FALSE(receiver->AddListener(nullptr));
  EXPECT_TRUE(receiver->AddListener(&a));
  EXPECT_TRUE(receiver->AddListener(&a));  // already there: no change
  EXPECT_TRUE(receiver->AddListener(&b));
  EXPECT_EQ(receiver->ListenerCount(), 2u);
  Observer never;
  EXPECT_FALSE(receiver->RemoveListener(&never));
  RunningReceiver run(receiver);

  ASSERT_TRUE(receiver->PostDaemonDisconnect());
  ASSERT_TRUE(WaitFor([&] { return a.disconnected == 1 && b.disconnected == 1; }));
  EXPECT_EQ(a.thread.load(), receiver->ReceiveLoopThreadId());
  EXPECT_EQ(log.Count(10119880), 1);

  const std::string longName(200, 'p');
  ASSERT_TRUE(receiver->PostProxyAdvisory(1, longName, 42));
  ASSERT_TRUE(receiver->PostProxyAdvisory(3, "ignored", 1));
  ASSERT_TRUE(receiver->PostProxyAdvisory(2, "down", -5));
  ASSERT_TRUE(WaitFor([&] { return a.proxyDown == 1; }));
  EXPECT_EQ(a.proxyUp, 1);
  EXPECT_EQ(b.proxyUp, 1);
  {
    std::lock_guard<std::mutex> l(a.lock);
    EXPECT_EQ(a.lastName, "down");
    EXPECT_EQ(a.lastValue, -5);
  }
  receiver->RemoveListener(&b);
  ASSERT_TRUE(receiver->PostProxyAdvisory(1, longName, 42));
  ASSERT_TRUE(WaitFor([&] { return a.proxyUp == 2; }));
  std::lock_guard<std::mutex> l(a.lock);
  EXPECT_EQ(a.lastName, longName.substr(0, 127));
  EXPECT_EQ(b.proxyUp, 1);
}

// A queue this process stalled as a slow consumer recovers without telling the listeners of a
// daemon disconnect and reconnect; one the daemon disconnected still tells them.
TEST(KXMReceiver, OnlyADaemonDisconnectedQueueTellsTheListenersOfADisconnect) {
  ClientPool pool("ks");
  LogLines log;
  Observer a;
  ObservedReceiver observed(a);
  const std::shared_ptr<cKXMReceiver>& receiver = observed.receiver;
  const auto record = [&] {
    return receiver->GetPool()->Pool()->GetQueueRecord(receiver->QueueId());
  };
  record().State().Release(kx_smq_ns::kQueueStalled);
  ASSERT_TRUE(WaitFor([&] { return log.Count(10118538) == 1; }));  // "Stalled queue: ..."
  EXPECT_EQ(receiver->QueueState(), kx_smq_ns::kQueueOpen);
  EXPECT_EQ(a.disconnected, 0);
  EXPECT_EQ(a.connected, 0);
  record().State().Release(kx_smq_ns::kQueueDisconnected);
  ASSERT_TRUE(WaitFor([&] { return log.Count(10118539) == 1; }));  // "Disconnected queue: ..."
  EXPECT_EQ(a.disconnected, 1);
  EXPECT_EQ(a.connected, 1);
  EXPECT_EQ(a.reconnect, 1);
}

// A queue stalled again and again, as a flooding sender does: each drop is told to the listeners,
// and the stalled-queue line is written at most ten times a second.
TEST(KXMReceiver, EveryStallIsToldWhileItsLineIsLimited) {
  ClientPool pool("kd");
  LogLines log;
  Observer a;
  ObservedReceiver observed(a);
  const std::shared_ptr<cKXMReceiver>& receiver = observed.receiver;
  const auto started = std::chrono::steady_clock::now();
  constexpr int kStalls = 60;
  for (int i = 1; i <= kStalls; ++i) {
    receiver->GetPool()
        ->Pool()
        ->GetQueueRecord(receiver->QueueId())
        .State()
        .Release(kx_smq_ns::kQueueStalled);
    ASSERT_TRUE(WaitFor([&] { return a.dropped == i; })) << i;
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count();
  EXPECT_GE(log.Count(10118538), 1);
  EXPECT_LE(log.Count(10118538), 10 * (seconds + 1));
  EXPECT_EQ(a.disconnected, 0);
}

TEST(KXMReceiver, ADaemonConnectNoticeMovesTheQueuesToTheNewPoolAndRenewsListeners) {
  ClientPool oldPool("ko");
  LogLines log;
  Observer a;
  ObservedReceiver observed(a);
  const std::shared_ptr<cKXMReceiver>& receiver = observed.receiver;
  const uint16_t oldId = receiver->QueueId();
  std::shared_ptr<cResetCookie> cookie = cResetCookie::Make();
  ClientPool newPool("kn");
  ASSERT_TRUE(receiver->PostDaemonConnect(cookie));
  std::weak_ptr<cResetCookie> watch = cookie;
  cookie.reset();
  ASSERT_TRUE(WaitFor([&] { return a.reconnect == 1; }));
  EXPECT_TRUE(receiver->QueuePool() == newPool.Pool());
  EXPECT_EQ(receiver->QueueState(), kx_smq_ns::kQueueOpen);
  ASSERT_TRUE(WaitFor([&] { return watch.expired(); }));  // the old pool went with the notice
  EXPECT_NE(log.Text(10119879).find("0x" +
                                    [&] {
                                      char hex[8];
                                      std::snprintf(hex, sizeof hex, "%x", oldId);
                                      return std::string(hex);
                                    }()),
            std::string::npos);
  // The new queues work.
  struct Flag {
    std::atomic<bool> ran{false};
    void Set() { ran = true; }
  } flag;
  sIPCMessagePtr request;
  ASSERT_TRUE((cOneShotRequest::Create<Flag, &Flag::Set>(
      receiver->GetExecutionRequestManager().get(), &flag, request)));
  ASSERT_TRUE(receiver->PostExecutionRequest(request));
  ASSERT_TRUE(WaitFor([&] { return flag.ran.load(); }));
}

// A buffer of a control type that is not cut for that message cannot be taken over: it is logged
// under the message's own text and released, and the loop goes on; the daemon notices still
// take effect.
TEST(KXMReceiver, AControlBufferOfTheWrongSizeIsLoggedAndReleased) {
  ClientPool pool("kw");
  LogLines log;
  Observer a;
  auto receiver = NewKXMReceiver();
  receiver->AddListener(&a);
  RunningReceiver run(receiver);
  struct Case {
    uint32_t type, id;
  };
  namespace request = kx_smq_ns::request;
  for (const Case c :
       {Case{request::kProxyAdvisory, 10119908}, Case{request::kDaemonDisconnect, 10119873},
        Case{request::kDaemonConnect, 10119872}}) {
    kx_smq_ns::RequestAllocator odd(c.type, 40);
    ASSERT_TRUE(odd.OpenLocal(pool.Pool()));
    sIPCMessagePtr message;
    ASSERT_TRUE(odd.Carve(message, 1000));
    ASSERT_TRUE(receiver->PostExecutionRequest(message));
    ASSERT_TRUE(WaitFor([&] { return log.Count(c.id) == 1; })) << c.id;
    odd.CloseLocal();
  }
  ASSERT_TRUE(WaitFor([&] { return a.reconnect == 1; }));
  EXPECT_EQ(a.disconnected, 1);
  EXPECT_EQ(a.proxyUp + a.proxyDown, 0);
  EXPECT_EQ(log.Count(10119874), 0);
  EXPECT_EQ(log.Count(10118561), 0);
}

TEST(KXMReceiver, AReceiverWithoutQueuesCannotBeToldAndSaysSo) {
  ClientPool pool("kq");
  const auto taken = TakeAllQueues(pool.Pool());
  LogLines log;
  auto receiver = NewKXMReceiver();
  EXPECT_FALSE(receiver->PostDaemonDisconnect());
  EXPECT_FALSE(receiver->PostProxyAdvisory(1, "x", 1));
  EXPECT_EQ(log.Count(10119877), 1);
  EXPECT_EQ(log.Count(10119906), 1);
}

}  // namespace
}  // namespace kxm::client::test
