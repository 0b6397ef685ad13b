#include "server/service_entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "config/cofrax_api.h"
#include "core/host/host_address.h"
#include "core/host/kx_version.h"
#include "core/log/logger.h"
#include "core/service/crash_reporter.h"
#include "core/service/logging_setup.h"
#include "core/service/service_shell.h"
#include "core/sys/environment.h"
#include "messages/crypto/key_agreement.h"
#include "messaging/core/core_config.h"
#include "messaging/startup/kx_init.h"
#include "platform/atomic_file.h"
#include "platform/inifile.h"
#include "platform/kxm_daemon_config.h"
#include "platform/registry.h"
#include "platform/service_notify.h"
#include "server/client_change.h"
#include "server/core_diag_responder.h"
#include "server/handler_support.h"
#include "server/module_calls.h"
#include "server/module_environments.h"
#include "server/process_monitor.h"
#include "server/risk_file_transfer.h"
#include "server/server_clock.h"
#include "server/server_state.h"
#include "server/server_timers.h"
#include "server/start_up_completion.h"
#include "server/status_table.h"
#include "server/subject_listeners.h"
#include "server/trader_limit_peers.h"
#include "stream/stream_exceptions.h"

namespace kx_server_ns {

namespace pf = kx_platform_ns;

namespace {

constexpr int kRiskServerApplicationType = 4;
// How long (server clock) the stop waits for login threads still deciding.
constexpr uint32_t kLoginThreadsStopWaitMs = 30000;

kx_log::Logger& EntryMainLog() { return kx_log::GetMainLog(); }
kx_log::Logger& EntryDefaultLog() { return kx_log::GetDefaultLogger(); }

bool ReadBool(const char* key, bool fallback) {
  BriskoNS::CofraxApi api;
  bool value = fallback;
  return api.GetBool(key, value, BriskoNS::kSourceBest) ? value : fallback;
}

// The value names stored under a key of the registry file, as spelled there.
std::vector<std::string> StoredValueNames(const std::string& keyPath) {
  std::vector<std::string> names;
  kx_coreutils_ns::Inifile file(pf::RegistryFilePath(), "=");
  if (file.Load() != 0) return names;
  for (const auto& section : file.Sections()) {
    if (::strcasecmp(section.m_name.c_str(), keyPath.c_str()) != 0) continue;
    for (const auto& line : section.m_lines) {
      if (line.m_kind == kx_coreutils_ns::Inifile::kKeyValue) names.push_back(line.m_key);
    }
  }
  return names;
}

// The objects of the main routine that the teardown closes, in its order.
struct CoreObjects {
  std::unique_ptr<Timeout> reqTimeout, vmrTimeout;
  std::unique_ptr<BCStatus> broadcast;
  std::unique_ptr<WatchDog> watchDog;
  std::optional<VSDaemonDisconnectHandler> advisory;
  LSSrvSts* statusListener = nullptr;  // deletes itself when the library closes it
};

// Closes the timers and the session, so no timer callback outlives the session; the listener
// too when the receive loop never ran (once the loop has run, its subscriptions belong to the
// library, which ends them with the session).
void CloseCoreObjects(CoreObjects& objects, bool closeListener) {
  ServerState& state = GetServerState();
  module_calls::CloseForwardedLoginListener();
  if (objects.watchDog) objects.watchDog->Stop();
  OneShotTimer* const timers[] = {objects.reqTimeout.get(), objects.vmrTimeout.get(),
                                  objects.broadcast.get()};
  for (OneShotTimer* timer : timers) {
    if (timer != nullptr) timer->MarkExpired();
  }
  for (OneShotTimer* timer : timers) {
    if (timer != nullptr) timer->Close();
  }
  if (closeListener && objects.statusListener != nullptr) objects.statusListener->Close();
  objects.statusListener = nullptr;
  if (state.session) state.session->Stop();
  objects.advisory.reset();
}

// Releases what holds the messaging library, before the library goes down.
void ReleaseCoreObjects(CoreObjects& objects) {
  ServerState& state = GetServerState();
  state.watchDog = nullptr;
  state.statusBroadcast = nullptr;
  state.trdLimitReqTimeout = nullptr;
  state.trdLimitVmrTimeout = nullptr;
  objects.watchDog.reset();
  objects.broadcast.reset();
  objects.vmrTimeout.reset();
  objects.reqTimeout.reset();
  state.ownInbox.reset();
  state.session.reset();
}

void SleepOnServerClock(int seconds) {
  const uint32_t real = GetServerClock().RealMs(static_cast<uint32_t>(seconds) * 1000u);
  if (real != 0) std::this_thread::sleep_for(std::chrono::milliseconds(real));
}

}  // namespace

int ParseStartDelay(int argc, const char* const* argv) {
  int delay = kDefaultStartDelaySeconds;
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == nullptr || argv[i + 1] == nullptr) continue;
    if (std::strncmp(argv[i], "-SLEEP", 6) != 0) continue;
    const int value = std::atoi(argv[i + 1]);
    // A negative delay means no wait.
    delay = value < 0 ? 0 : (value > kMaxStartDelaySeconds ? kMaxStartDelaySeconds : value);
  }
  return delay;
}

long NormaliseServiceRegistryValue() {
  pf::RegKey key;
  const long opened =
      key.Open(pf::RegKey::LocalMachine(), kServicesRegistryKey, pf::KEY_ALL_ACCESS);
  if (opened != pf::ERROR_SUCCESS) {
    EntryDefaultLog().Log(
        kx_log::kSeverityError, 10136632,
        "Unable to open the registry key HKLM\\Software\\Norvale\\services - Check "
        "your install for potential errors");
    return opened;
  }
  long result = pf::ERROR_SUCCESS;
  for (const std::string& name : StoredValueNames(key.Path())) {
    if (name != "VelmServ") continue;
    uint32_t value = 0;
    // Names are compared without regard to case: this reads the value just found.
    result = key.QueryDword(kServiceName, &value);
    // A value of another type is left as it is rather than lost.
    if (result != pf::ERROR_SUCCESS) break;
    result = key.DeleteValue(name);
    if (result == pf::ERROR_SUCCESS) result = key.SetDword(kServiceName, value);
    break;
  }
  key.Close();
  return result;
}

void RequestStop(unsigned /*controlCode*/) {
  ServerState& state = GetServerState();
  state.stop.store(true, std::memory_order_release);
  // The watchdog acts on the request; while the daemon is away it does not run.
  std::lock_guard<std::mutex> lock(state.loopLock);
  if (state.daemonAway.load(std::memory_order_acquire) && state.loopSession != nullptr)
    state.loopSession->Stop();
}

bool QueryProxyMode() {
  ServerState& state = GetServerState();
  BriskoNS::CofraxApi api;
  std::string portText;
  if (api.GetString(kDaemonPortKey, portText, BriskoNS::kSourceBest)) {
    state.daemonConfigPort = std::atoi(portText.c_str());
  } else {
    EntryMainLog().Log(kx_log::kSeverityInfo, 10136633,
                       "Failed to get local daemon port from Cofrax");
  }
  pf::KXMDaemonConfigSession session;
  try {
    (void)session.Connect("127.0.0.1", static_cast<uint16_t>(state.daemonConfigPort));
  } catch (const pf::KXMAPIException&) {
    EntryMainLog().Log(kx_log::kSeverityInfo, 10136634,
                       "Failed to connect to KXM Config API session.");
    return true;
  }
  pf::KXMProxyConfig config;
  if (!session.GetProxyConfiguration(config)) {
    EntryMainLog().Log(kx_log::kSeverityInfo, 10136635,
                       "Failed to get proxy configuration from KXM.");
    session.Close();
    return true;
  }
  session.Close();
  if (config.getNumberOfDaemons() > 0) {
    EntryMainLog().Log(kx_log::kSeverityInfo, 10136636, "KXM is configured for proxy mode.");
    return true;
  }
  return false;
}

bool CheckStartDelay() {
  ServerState& state = GetServerState();
  if (GetServerClock().NowSeconds() < state.startDeadline) return true;
  if (!state.ready) {
    state.ready = true;
    state.completionStep = 0;
    EntryMainLog().Log(kx_log::kSeverityInfo, 10136618, "Ready to run, completing initialization");
    CompleteInitialization();
  } else if (state.completionStep != kCompletionDone) {
    // A completion that failed part-way goes on from the step that failed.
    CompleteInitialization();
  }
  return false;
}

void VSDaemonDisconnectHandler::OnAdvisory(kx_stream_ns::QELmSession& session, int32_t code,
                                           std::string text) {
  AdvisoryHandler::OnAdvisory(session, code, text);
  ServerState& state = GetServerState();
  if (code == kDaemonDisconnected) {
    static constexpr const char* kLine =
        "Received DaemonDisconnected advisory, shutting down timers";
    EntryDefaultLog().Log(kx_log::kSeverityError, 10136625, "%s", kLine);
    EntryMainLog().Log(kx_log::kSeverityInfo, 10136626, "%s", kLine);
    if (state.watchDog != nullptr && state.watchDog->IsRunning()) state.watchDog->Stop();
    {
      // A stop requested from now on ends the loop at once (RequestStop).
      std::lock_guard<std::mutex> lock(state.loopLock);
      state.daemonAway.store(true, std::memory_order_release);
      if (state.stop.load(std::memory_order_acquire) && state.loopSession != nullptr)
        state.loopSession->Stop();
    }
    if (state.statusBroadcast != nullptr && state.statusBroadcast->IsRunning())
      state.statusBroadcast->MarkExpired();
    if (state.trdLimitReqTimeout != nullptr) state.trdLimitReqTimeout->Cancel();
    // A client's change in progress ends here, undone like any change that ends unstored.
    ClientChangeDaemonLost(session);
    module_calls::DisconnectLoginSession();
  } else if (code == kDataDropped) {
    // Messages for this server were lost on the way: what was built from them is failed and
    // fetched again, while start-up state, timers and the status cycle go on.
    ClientChangeMessagesDropped(session);
    if (state.trdLimitReqTimeout != nullptr && state.trdLimitReqTimeout->IsRunning()) {
      EntryMainLog().Log(kx_log::kSeverityWarning, 10136985,
                         "Messages dropped: the fetch of all traders from Velmserver %s is "
                         "abandoned, its counter not taken",
                         DottedAddress(state.limitTransferPartner).c_str());
      EndLimitFetch();
    }
  } else if (code == kDaemonConnected) {
    state.daemonAway.store(false, std::memory_order_release);
    // What clients sent while the daemon was away never reached the server.
    ClientChangeUnheard();
    state.startDeadline = GetServerClock().NowSeconds() + kStartDeadlineSeconds;
    state.ready = false;
    // A status broadcast armed while the daemon was away (a watchdog tick already queued) went
    // with the old connection: left counted as running, it would hold every status back for good.
    if (state.statusBroadcast != nullptr) state.statusBroadcast->MarkExpired();
    if (QueryProxyMode()) {
      EntryDefaultLog().Log(kx_log::kSeverityError, 10136627,
                            "KXM has changed to proxy mode, exiting Velmserv.");
      state.stop.store(true, std::memory_order_release);
    }
    static constexpr const char* kLine =
        "Received DaemonConnected advisory, restarting WatchDog timer";
    EntryDefaultLog().Log(kx_log::kSeverityError, 10136628, "%s", kLine);
    EntryMainLog().Log(kx_log::kSeverityInfo, 10136629, "%s", kLine);
    if (state.watchDog != nullptr) state.watchDog->Start();
  }
}

int VelmServMain(int argc, char** argv) {
  const auto started = std::filesystem::file_time_type::clock::now();
  ServerState& state = GetServerState();
  const int delay = ParseStartDelay(argc, argv);
  SleepOnServerClock(delay);

  const char* const exchangeIds[] = {""};
  if (!KX::Init(kApplicationName, exchangeIds, 1))
    throw std::runtime_error("KX::Context failed in KX::Init");

  kx_coreutils_ns::SysSetModuleName(kApplicationName);
  const int severity = kx_core_ns::ReadAppLogSeverityLevel();
  kx_core_ns::InitializeLogging<0>(EntryMainLog(), kApplicationName, true, severity, "");
  kx_core_ns::EnableConsoleLogging();
  EntryMainLog().Log(kx_log::kSeverityInfo, 10136824,
                     "Waiting %d seconds for networking to initialize", delay);
  EntryMainLog().Log(kx_log::kSeverityInfo, 10136637, "Process ID: %d",
                     kx_coreutils_ns::GetProcessIdCached());
  kx_core_ns::KXVersion& version = kx_core_ns::GetServerVersion();
  version.LogStartup();
  std::string description;
  version.GetDescription(description);
  kx_coreutils_ns::SetCrashReportDescription(description);

  state.disableCofraxReceive = ReadBool("Cofrax.Core.Velmora.DisableCofraxReceive", false);
  state.disableCofraxSend = ReadBool("Cofrax.Core.Velmora.DisableCofraxSend", false);
  // Logs one ERROR when peers could not receive this server's key-exchange parameters.
  kx_core_ns::DHCheckParameterSetting();

  const bool allowRemoteProxy = ReadBool(kAllowRemoteProxyKey, false);
  if (QueryProxyMode() && !allowRemoteProxy) {
    EntryDefaultLog().Log(kx_log::kSeverityError, 10136643,
                          "KXM is running in proxy mode, exiting Velmserv.");
    KX::Shutdown();
    return 0;
  }

  // A run that was killed while it replaced a data file left that file's temporary copy behind.
  for (const std::string& name :
       kx_platform_ns::RemoveLeftoverReplacements(kx_coreutils_ns::GetDatfileDir(), started))
    EntryMainLog().Log(kx_log::kSeverityInfo, 10136836, "Removed the left-over temporary file %s",
                       name.c_str());
  for (const std::string& name :
       RemoveLeftoverRiskFileFolders(kx_coreutils_ns::GetDatfileDir(), started))
    EntryMainLog().Log(kx_log::kSeverityInfo, 10136916, "Removed the left-over temporary folder %s",
                       name.c_str());
  for (const std::string& name :
       RemoveLeftoverReceivedArchives(kx_coreutils_ns::GetDatfileDir(), started))
    EntryMainLog().Log(kx_log::kSeverityInfo, 10136977,
                       "Removed the left-over risk files archive %s", name.c_str());
  // Said once at the start: otherwise the first change a client sends is the first to fail.
  const std::string dataDir = kx_coreutils_ns::GetDatfileDir();
  if (::faccessat(AT_FDCWD, dataDir.c_str(), W_OK | X_OK, AT_EACCESS) != 0 &&
      (errno == EACCES || errno == EPERM || errno == EROFS))
    EntryMainLog().Log(kx_log::kSeverityError, 10136979,
                       "The data folder %s cannot be written (%s): no change can be stored",
                       dataDir.c_str(), std::strerror(errno));

  state.startDeadline = GetServerClock().NowSeconds() + kStartDeadlineSeconds;
  state.ready = false;

  kx_core_ns::SysSocketsStartup();
  module_calls::TLCacheLocalAddress();
  GetStatusTable().ReadDebugFlags();
  ProcessMonitor::Instance().Start(&OnProcessMonitorEvent);

  // A started server knows no client: what any of them sent while it was down is lost.
  ClientChangeUnheard();
  CoreObjects objects;
  bool loopRan = false;
  try {
    try {
      state.session = std::make_unique<kx_stream_ns::QELmSession>(
          kx_core_ns::CoreConfig::GetDaemon(kx_core_ns::CoreConfig::kLocal),
          kx_core_ns::CoreConfig::GetService(0),
          kx_core_ns::CoreConfig::GetNetwork(kx_core_ns::CoreConfig::kLocal), 0);
      objects.reqTimeout = std::make_unique<Timeout>(*state.session);
      // A client's change that times out is undone like any change that ends unstored.
      objects.vmrTimeout =
          std::make_unique<Timeout>(*state.session, Timeout::kIntervalMs, &ClientChangeTimedOut);
      objects.broadcast = std::make_unique<BCStatus>(*state.session);
      state.trdLimitReqTimeout = objects.reqTimeout.get();
      state.trdLimitVmrTimeout = objects.vmrTimeout.get();
      state.statusBroadcast = objects.broadcast.get();
    } catch (const kx_stream_ns::KXMException& e) {
      EntryDefaultLog().Log(kx_log::kSeverityError, 10136645, "InitSession returned %s",
                            e.GetMessage().c_str());
      throw;
    }
    objects.advisory.emplace(*state.session);
    try {
      objects.statusListener = new LSSrvSts("KXQEL.SrvSts.>");
    } catch (const kx_stream_ns::KXMException& e) {
      EntryDefaultLog().Log(kx_log::kSeverityError, 10136805, "KXMException: %s",
                            e.GetMessage().c_str());
      throw;
    } catch (const std::exception& e) {
      EntryDefaultLog().Log(kx_log::kSeverityError, 10136648, "Exception: %s", e.what());
      throw;
    }
    objects.watchDog = std::make_unique<WatchDog>(*state.session);
    state.watchDog = objects.watchDog.get();
    // The session is open: the service manager may count the server as started.
    kx_core_ns::ReportServiceReady();

    loopRan = true;
    {
      std::lock_guard<std::mutex> lock(state.loopLock);
      state.loopSession = state.session.get();
    }
    kx_stream_ns::QELmSession::Run(state.session.get());
    {
      std::lock_guard<std::mutex> lock(state.loopLock);
      state.loopSession = nullptr;
    }
    // A stop while the daemon was away ended the loop without the watchdog, which shuts the
    // login session down on every other stop.
    if (state.stop.load(std::memory_order_acquire) &&
        state.daemonAway.load(std::memory_order_acquire))
      module_calls::ShutdownLoginSession();
    CloseCoreObjects(objects, false);
  } catch (const kx_stream_ns::KXMException& e) {
    module_calls::CloseForwardedLoginListener();
    module_calls::FTPShutdown();
    EntryDefaultLog().Log(kx_log::kSeverityError, 10136649, "Exception in VelmServMain: %s",
                          e.GetMessage().c_str());
    CloseCoreObjects(objects, !loopRan);
  } catch (const std::exception& e) {
    module_calls::CloseForwardedLoginListener();
    module_calls::FTPShutdown();
    EntryMainLog().Log(kx_log::kSeverityError, 10136652, "Exception in VelmServMain: %s", e.what());
    CloseCoreObjects(objects, !loopRan);
  }

  // Login threads still deciding end before what they use goes: the messaging library, the
  // account check, the tables and the process's statics. One still running at the bound (an
  // account check that never answers) is left behind, and the process ends right after its last
  // log line, without running the static destructors under that thread.
  const bool loginsEnded = module_calls::EndLoginThreads(
      std::chrono::milliseconds(GetServerClock().RealMs(kLoginThreadsStopWaitMs)));
  if (!loginsEnded)
    EntryMainLog().Log(kx_log::kSeverityWarning, 10136991,
                       "Login threads still running after %u ms: the server ends without them",
                       kLoginThreadsStopWaitMs);
  ProcessMonitor::Instance().Stop();
  StopRiskFileUnpack();
  // Peer lock-outs still waiting for their save are written before the server ends.
  module_calls::FlushLockedAccountsSave();
  ReleaseCoreObjects(objects);
  // The receive loop has returned and the session is gone: nothing reaches the table now.
  module_calls::ReleaseCurrencyTable();
  EntryDefaultLog().Log(kx_log::kSeverityInfo, 10136653, "VelmServ is exiting");
  EntryMainLog().Log(kx_log::kSeverityInfo, 10136654, "VelmServ is exiting");
  KX::Shutdown();
  if (!loginsEnded) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

int ProgramEntry(int argc, char** argv) {
  (void)NormaliseServiceRegistryValue();
  RegisterCoreDiagResponder();
  InstallModuleEnvironments();
  static const int applicationType = kRiskServerApplicationType;
  kx_coreutils_ns::SetApplicationType(&applicationType);
  unsigned char result = 0;
  return kx_core_ns::RunService(kServiceName, &VelmServMain, &result, &RequestStop,
                                kx_core_ns::kServiceReadyFromMain, argc, argv, kStopAllowanceMs);
}

}  // namespace kx_server_ns
