// Start-up and shutdown of the messaging library.
#include "messaging/client/kxm_library.h"

#include <cstdlib>
#include <iostream>
#include <memory>

#include "messaging/client/daemon_monitor.h"
#include "messaging/client/publisher_manager.h"
#include "messaging/client/reset_cookie.h"
#include "messaging/client/subscription_manager_proxy.h"
#include "messaging/core/kxm_client_config_info.h"
#include "messaging/core/low_priority_worker.h"
#include "messaging/timers/timer_event_handler.h"
#include "messaging/transport/pool/mm_shared_pool_ptr.h"
#include "messaging/transport/publish/local_publisher_manager.h"
#include "messaging/transport/publish/pgm_client_settings.h"
#include "messaging/transport/publish/pgm_publisher_manager.h"
#include "messaging/transport/publish/pgm_sender_collection.h"
#include "messaging/transport/sys/kxm_client_stats_manager.h"
#include "messaging/transport/sys/kxm_log_manager.h"
#include "messaging/transport/sys/kxm_log_msg.h"
#include "messaging/transport/sys/kxm_system.h"
#include "messaging/transport/sys/singleton.h"
#include "messaging/transport/sys/statistics_engine_proxy.h"

namespace kxm {

namespace {

// Written only by InitializeKXM and ShutdownKXM, which the API's reference count serialises.
bool g_initialized = false;
// Set by ShutdownKXM and never cleared here, which is what makes a shutdown final for the process:
// InitializeKXM refuses to run once it is true.
bool g_shutDown = false;

// The PGM senders live below the client library: they read the client configuration and the
// daemon-connected flag through these sources.
pgm::PGMClientSettings ClientPGMSettings() {
  // Fills a fresh settings object from the client configuration on each call, so a sender that
  // asks again sees the values held at that moment, not a copy taken at start.
  const client::cKXMClientConfigInfo* config = client::cKXMClientConfigInfo::Get();
  pgm::PGMClientSettings settings;
  settings.m_tsEnable = config->GetTSEnable() != 0;
  settings.m_tsRate = config->GetTSRate();
  settings.m_tsScale = config->GetTSScale();
  settings.m_queueLimit = config->GetPGMPublisherQueueLimit();
  settings.m_smoothIntvl = config->GetSmoothIntvl();
  settings.m_smoothSize = config->GetSmoothSize();
  return settings;
}

// The flag is read from the client configuration class, so the PGM code needs no access to
// cDaemonMonitor.
bool ClientDaemonConnected() { return client::cKXMClientConfigInfo::GetBoolSetting(); }

}  // namespace

void SetKXMLeakTrace() { kx_smq_ns::SetPoolLeakTracing(true); }
bool IsKXMLeakTrace() { return kx_smq_ns::PoolLeakTracing(); }
bool IsKXMInitialized() { return g_initialized; }
bool IsKXMShutDown() { return g_shutDown; }

// An unset variable leaves result as it was, so a caller can put a default there first. A variable
// set to an empty text does replace it.
int GetEnvironmentVariableString(std::string& result, const char* name) {
  if (const char* value = std::getenv(name)) result = value;
  return 0;
}

// Each step relies on earlier ones, so the order matters: log, PGM sources, daemon link, then the
// managers and threads. The first failure is reported and returns false with the earlier steps
// left in place; a repeated call goes through the same Instance calls again.
bool InitializeKXM(const KXMStartParams& params) {
  // Timers and sleeps already have millisecond resolution here: no timer period to raise (and so
  // none to end at shutdown or exit).
  if (sys::EqualsNoCase(sys::EnvText("KXM_SMQ_LEAK_TRACE"), "TRUE")) SetKXMLeakTrace();
  // Tested before any singleton is requested, so a refused call does not bring back a part of the
  // library that was torn down. The text goes to the console because the logger has not been
  // obtained yet.
  if (g_shutDown) {
    std::cout << "Calling InitializeKXM() after ShutdownKXM() has been called is not allowed. Fix "
                 "your code!"
              << std::endl;
    return false;
  }
  sys::KXM_Log_Msg* gate = sys::KXM_Log_Msg::Instance();
  if (!gate) {
    std::cout << "Unable to create Logger!" << std::endl;
    return false;
  }
  // With the API log switched off the logger still exists but is disabled, so the KXM_LOG calls
  // below need no test of their own.
  if (sys::IsKXMAPILogEnabled())
    util::cKXMLogManager::Instance()->Setup(params.m_logStreams != 0);
  else
    gate->SetEnabled(false);
  KXM_LOG(2, 10119883, "Initializing the KXM API.");

  // Installed before the PGM managers are created further down, since the PGM code gets its
  // settings and the daemon state through these two functions.
  pgm::SetPGMSettingsSource(&ClientPGMSettings);
  pgm::SetDaemonConnectedSource(&ClientDaemonConnected);

  client::cDaemonMonitor* monitor = client::cDaemonMonitor::Instance();
  if (!monitor) {
    KXM_LOG(0, 10119884, "Unable to create Daemon Monitor!");
    return false;
  }
  // A non-empty KXM_SMQ_REQUEST_PORT takes precedence over the port in the parameters: with 10400
  // in params and "10500" in the environment, the monitor connects to 10500.
  uint16_t port = params.m_daemonPort;
  const std::string portText = sys::EnvText("KXM_SMQ_REQUEST_PORT");
  if (!portText.empty()) port = static_cast<uint16_t>(std::atoi(portText.c_str()));
  // Must succeed before the managers below are set up: the handshake brings the client
  // configuration and the pool connection, and the PGM queue limit is read from that configuration
  // a few steps later.
  if (!monitor->Start(port)) {
    KXM_LOG(0, 10119885, "Unable to connect to daemon!");
    return false;
  }

  client::cSubscriptionManagerProxy* proxy = client::cSubscriptionManagerProxy::Instance();
  if (!proxy) {
    KXM_LOG(0, 10119886, "Unable to create Subscription Manager Proxy!");
    return false;
  }
  if (!proxy->Initialize()) {
    KXM_LOG(0, 10119887, "Unable to initialize Subscription Manager Proxy!");
    return false;
  }

  subscription::cLocalPublisherManager* localPublishers =
      subscription::cLocalPublisherManager::Instance();
  if (!localPublishers || !localPublishers->Initialize()) {
    KXM_LOG(0, 10119888, "Unable to initialize Local Publisher Manager!");
    return false;
  }

  // The publisher parameter comes from the caller, but the queue limit comes from the client
  // configuration, which the daemon handshake has filled by now.
  pgm::cPGMPublisherManager* pgmPublishers = pgm::cPGMPublisherManager::Instance();
  if (!pgmPublishers || !pgmPublishers->Initialize(
                            params.m_pgmPublisherParam,
                            client::cKXMClientConfigInfo::Get()->GetPGMPublisherQueueLimit())) {
    KXM_LOG(0, 10119889, "Unable to initialize PGM Publisher Manager!");
    return false;
  }
  if (!pgm::cPGMSenderManager::Instance()) {
    KXM_LOG(0, 10119890, "Unable to initialize PGM Sender Manager!");
    return false;
  }
  // The timer thread starts before the low-priority worker, which has timers of its own;
  // StopKXMThreads ends the two in the opposite order.
  util::cTimerManager* timers = util::cTimerManager::Instance();
  if (!timers || !timers->StartThread()) {
    KXM_LOG(0, 10119891, "Unable to initialize Timer Manager!");
    return false;
  }
  client::cLowPriorityWorker* worker = client::cLowPriorityWorker::Instance();
  // The cleanup is set before Initialize, so the worker has it from the start. The publisher
  // manager is looked up when the cleanup runs, not here.
  if (worker)
    worker->SetCleanup([] { client::cPublisherManager::Instance()->CleanupPublishers(); });
  if (!worker || !worker->Initialize()) {
    KXM_LOG(0, 10119892, "Unable to initialize Low Priority Worker Thread!");
    return false;
  }
  if (!stats::cKXMClientStatsManager::Instance()) {
    KXM_LOG(0, 10119893, "Unable to initialize Stats Manager!");
    return false;
  }
  stats::cStatisticsEngineProxy* engine = stats::cStatisticsEngineProxy::Instance();
  if (!engine || !engine->Initialize()) {
    KXM_LOG(0, 10119894, "Unable to initialize Stats Engine Proxy!");
    return false;
  }
  // Set only after the last step, so IsKXMInitialized stays false after a start that failed
  // halfway, even though some managers already exist.
  g_initialized = true;
  return true;
}

// Peek is used with a null test in place of Instance, so parts that were never started are
// skipped. Neither state flag changes here, and the singletons themselves stay for ShutdownKXM to
// destroy.
void StopKXMThreads() {
  // The link first: a reconnection under way moves the worker and the timers to the new pool.
  if (client::cDaemonMonitor* monitor = client::cDaemonMonitor::Peek()) monitor->Stop();
  // The worker cancels its own timers before the timer thread goes.
  if (client::cLowPriorityWorker* worker = client::cLowPriorityWorker::Peek()) worker->Stop();
  // Last, because the worker's Stop still needs the timer manager to cancel its timers.
  if (util::cTimerManager* timers = util::cTimerManager::Peek()) timers->StopThread();
}

// Tears down in a fixed order: monitor thread, singletons, PGM sources, pool cookie, and the
// program log at the very end.
bool ShutdownKXM() {
  KXM_LOG(2, 10119895, "Shutting down the KXM API.");
  // Made while the singletons still exist and held across their destruction, so the pool outlives
  // the objects that give their messages back to it as they go.
  std::shared_ptr<client::cResetCookie> cookie = client::cResetCookie::Make();
  g_initialized = false;
  g_shutDown = true;
  // Stop joins the monitor thread. Otherwise a reconnection could still be using managers while
  // DestroyAll removes them.
  if (client::cDaemonMonitor* monitor = client::cDaemonMonitor::Peek()) monitor->Stop();
  util::cSingletonRegistry::DestroyAll();
  // Cleared only after DestroyAll, so PGM objects can still read their settings and the daemon
  // state while they are being destroyed.
  pgm::SetPGMSettingsSource(nullptr);
  pgm::SetDaemonConnectedSource(nullptr);
  // The pool is checked before the program log is shut down, so that the check's lines (written
  // to the program log whatever the library log's state) are not lost.
  cookie.reset();
  sys::ShutdownLog();
  return true;
}

}  // namespace kxm
