// The messaging library started inside the test process against the kxmd stand-in, with
// receivers registered on the daemon monitor: what they are told across a daemon restart, when
// the old pool goes, and a shutdown while the daemon is away.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "messaging/client/daemon_monitor.h"
#include "messaging/client/kxm_library.h"
#include "messaging/client/reset_cookie.h"
#include "messaging/client/subscription_manager_proxy.h"
#include "messaging/core/kxm_client_config_info.h"
#include "messaging/core/low_priority_worker.h"
#include "messaging/transport/pool/pool_manager.h"
#include "messaging/transport/publish/pgm_publisher_manager.h"
#include "messaging/transport/sys/log_sink.h"
#include "testsupport/kxmd_stand_in.h"
#include "testsupport/wait_until.h"

namespace {

using kxm::client::cDaemonMonitor;
using kxm::client::cResetCookie;

// The sink is a plain function with no context argument, so captured lines go to these globals.
// The lock lets the test search g_lines while the library may still be logging.
std::mutex g_lock;
std::vector<std::string> g_lines;

void Record(kxm::sys::LogTarget, int, uint32_t, const char* text) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_lines.emplace_back(text);
}

// Polls until some captured line contains the text, taking the lock afresh for each look so that
// Record can append in between. Lines are never cleared, so an earlier one also matches; searches
// that must tell two pools apart include the pool name.
bool Logged(const std::string& text) {
  return kx_test::WaitUntil([&] {
    std::lock_guard<std::mutex> lock(g_lock);
    for (const auto& l : g_lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  });
}

// Keeps notices as strings in one vector, so a single comparison checks their content, order and
// number.
class NoticeLog : public kxm::client::cDaemonNoticeTarget {
 public:
  bool PostDaemonDisconnect() override { return Add("disconnect"); }
  // Stores the cookie before the notice under one lock, so a test that sees "connect" knows the
  // cookie is already held. It cannot call Add while holding m_lock, because a std::mutex must not
  // be locked twice by one thread.
  bool PostDaemonConnect(const std::shared_ptr<cResetCookie>& cookie) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_cookies.push_back(cookie);
    m_notices.push_back("connect");
    return true;
  }
  bool PostProxyAdvisory(int kind, const std::string& name, int value) override {
    return Add("proxy " + std::to_string(kind) + " " + name + " " + std::to_string(value));
  }
  std::vector<std::string> Notices() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_notices;
  }
  // Lets go of the cookies, as a receiver does once it has moved to the new pool.
  void DropCookies() {
    // If this drops the last reference, the cookie is destroyed while m_lock is held.
    std::lock_guard<std::mutex> lock(m_lock);
    m_cookies.clear();
  }

 private:
  bool Add(const std::string& notice) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_notices.push_back(notice);
    return true;
  }
  std::mutex m_lock;
  std::vector<std::string> m_notices;
  std::vector<std::shared_ptr<cResetCookie>> m_cookies;
};

class KxmLibraryInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here still runs TearDown, which is why that checks IsKXMInitialized first.
    if (kxm::IsKXMShutDown())
      GTEST_SKIP() << "the library starts once per process; ctest runs each test in its own";
    ASSERT_TRUE(daemon.Started()) << daemon.LogText();
    kxm::sys::SetLogSink(&Record);
    setenv("KXM_SMQ_REQUEST_PORT", std::to_string(daemon.Port()).c_str(), 1);
    setenv("KXM_DAEMON_SVC_NAME", "kxmd-absent-in-tests", 1);
    // With this variable set to true the library prints no "successfully released" line, and the
    // restart test waits for one.
    unsetenv("KXM_SKIP_SMQ_LEAK_TRACE");
    ASSERT_TRUE(kxm::InitializeKXM(kxm::KXMStartParams{}));
  }
  void TearDown() override {
    if (kxm::IsKXMInitialized()) kxm::ShutdownKXM();
    kxm::sys::SetLogSink(nullptr);
  }

  kx_test::KxmdStandIn daemon;
};

TEST_F(KxmLibraryInProcess, ReceiversHearOfARestartAndTheOldPoolGoesWithTheirCookies) {
  cDaemonMonitor* monitor = cDaemonMonitor::Instance();
  EXPECT_TRUE(monitor->IsConnected());
  EXPECT_TRUE(kxm::client::cKXMClientConfigInfo::GetBoolSetting());
  EXPECT_TRUE(kxm::client::cSubscriptionManagerProxy::Instance()->IsOpen());
  EXPECT_EQ(kxm::pgm::cPGMPublisherManager::Instance()->SenderCount(), 2u);
  NoticeLog a, b;
  monitor->AddReceiver(&a);
  monitor->AddReceiver(&b);
  monitor->AddReceiver(&a);  // once only
  EXPECT_EQ(monitor->ReceiverCount(), 2u);

  const std::string first = daemon.PoolName();
  ASSERT_TRUE(daemon.Restart());
  const std::string second = daemon.PoolName();
  // The notice and pool checks that follow do not wait, so they rely on both being in place by the
  // time this line is logged.
  ASSERT_TRUE(Logged("Application successfully reconnected to the daemon! Pool Name: " + second));
  for (NoticeLog* r : {&a, &b})
    EXPECT_EQ(r->Notices(), (std::vector<std::string>{"disconnect", "connect"}));
  EXPECT_EQ(kxm::ipc::cPoolManager::Instance()->GetPool()->Pool()->Name(), second);
  EXPECT_TRUE(kxm::client::cSubscriptionManagerProxy::Instance()->IsOpen());
  EXPECT_EQ(kxm::pgm::cPGMPublisherManager::Instance()->SenderCount(), 2u);
  EXPECT_EQ(kxm::pgm::cPGMPublisherManager::Instance()->ReplacedCount(), 0u);

  // The old pool waits for the last receiver to let go of its cookie.
  a.DropCookies();
  {
    // Here b still holds its cookie, so no line about the first pool may have appeared yet.
    std::lock_guard<std::mutex> lock(g_lock);
    for (const auto& l : g_lines) EXPECT_EQ(l.find("SMQ Pool " + first), std::string::npos) << l;
  }
  b.DropCookies();
  EXPECT_TRUE(Logged("SMQ Pool " + first + " successfully released"));

  // Unsolicited daemon messages.
  std::atomic<int> reports{0};
  // The counter is captured by reference and may be raised from the worker's thread, hence the
  // atomic and the Stop below before the test ends.
  kxm::client::cLowPriorityWorker::Instance()->SetReportWriter([&] { ++reports; });
  monitor->ProcessDaemonMessage("xRequestMinidump=1");
  EXPECT_TRUE(kx_test::WaitUntil([&] { return reports > 0; })) << "a stack report was asked for";
  kxm::client::cLowPriorityWorker::Instance()
      ->Stop();  // the burst's later reports are not waited for
  // The number after the colon arrives as the value: "hostA:5" becomes "proxy 1 hostA 5", and a
  // disconnect has kind 2. The last two messages must add nothing, leaving four notices.
  monitor->ProcessDaemonMessage("ProxyConnect=hostA:5");
  monitor->ProcessDaemonMessage("ProxyDisconnect=hostB:7");
  monitor->ProcessDaemonMessage("ProxyConnect=hostA");  // no colon: ignored
  monitor->ProcessDaemonMessage("Something=else:1");
  EXPECT_EQ(a.Notices(), (std::vector<std::string>{"disconnect", "connect", "proxy 1 hostA 5",
                                                   "proxy 2 hostB 7"}));
  // The monitor holds raw pointers to these locals, so they are removed before going out of scope.
  monitor->RemoveReceiver(&a);
  monitor->RemoveReceiver(&b);
}

TEST_F(KxmLibraryInProcess, ShutdownWhileTheDaemonIsAwayEndsTheReconnectionLoop) {
  NoticeLog r;
  cDaemonMonitor::Instance()->AddReceiver(&r);
  daemon.Stop();
  ASSERT_TRUE(Logged("SMQ Application disconnected from daemon on port"));
  // Waited for separately, since the log line alone does not show that the receiver has been told.
  ASSERT_TRUE(kx_test::WaitUntil([&] { return !r.Notices().empty(); }));
  EXPECT_FALSE(kxm::client::cKXMClientConfigInfo::GetBoolSetting());
  cDaemonMonitor::Instance()->RemoveReceiver(&r);
  // TearDown shuts the library down: the monitor thread must end without reconnecting.
}

}  // namespace
