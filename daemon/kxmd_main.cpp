// kxmd: the local messaging daemon stand-in. Reads its settings, starts its loggers, listens,
// builds its pool, then runs in the foreground under the service shell: SIGTERM stops it,
// SIGHUP restarts it with a new pool.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/hooks/setting_seam.h"
#include "core/log/logger.h"
#include "core/log/logger_registry_settings.h"
#include "core/service/logging_setup.h"
#include "core/service/service_shell.h"
#include "daemon/kxmd_daemon.h"

namespace {

kxmd::KxmdDaemon* g_daemon = nullptr;
int g_wakeFd = -1;
const kxmd::KxmdConfig* g_config = nullptr;

bool ReadSetting(const char* key, std::string& out) {
  if (g_config == nullptr) return false;
  if (std::strcmp(key, "Cofrax.Core.LogfileDir") == 0) {
    out = g_config->m_logDir;
    return true;
  }
  if (std::strcmp(key, "Cofrax.Core.Velm.Environment") == 0) {
    out = g_config->m_environment;
    return true;
  }
  return false;
}

bool ReadIntSetting(const char* key, std::int32_t& out) {
  if (g_config == nullptr || std::strcmp(key, kx_core_ns::kAppLogSeveritySetting) != 0)
    return false;
  out = g_config->m_logSeverity;
  return true;
}

// The handlers only write the restart or stop code into the daemon's wake pipe.
void OnHangUp(int) {
  const char code = 'r';
  [[maybe_unused]] const ssize_t n = ::write(g_wakeFd, &code, 1);
}

// Until the service shell takes SIGTERM and SIGINT over, a stop still goes through the loop,
// which removes the pool: the default action would leave it in shared memory.
void OnEarlyStop(int) {
  const char code = 's';
  [[maybe_unused]] const ssize_t n = ::write(g_wakeFd, &code, 1);
}

void Handle(int signalNumber, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(signalNumber, &action, nullptr);
}

int DaemonMain(int, char**) { return g_daemon->Run(); }

void DaemonStop(unsigned) { g_daemon->RequestStop(); }

}  // namespace

int main(int argc, char** argv) {
  kxmd::KxmdConfig config;
  std::string error;
  if (!config.ParseOptions(argc, argv, error)) {
    std::fprintf(stderr, "kxmd: %s\n", error.c_str());
    return 2;
  }
  g_config = &config;
  kx_core_ns::SetSettingFunctions({&ReadSetting, nullptr, &ReadIntSetting});
  kx_log::LoggerRegistrySettings& settings = kx_log::GetLoggerRegistrySettings();
  // A daemon logs little: its lines reach the file within half a second, not ten.
  settings.m_decreaseLoggingPerformance = true;
  if (config.m_syslog) {
    if (settings.m_eventLogMode == 0) settings.m_eventLogMode = 1;
    settings.m_eventLogThreshold = config.m_logSeverity;
  }
  if (kx_core_ns::InitializeLogging<0>(kx_log::GetMainLog(), "kxmd", true, config.m_logSeverity,
                                       "") == 0) {
    std::fprintf(stderr, "kxmd: cannot start logging in %s\n", config.m_logDir.c_str());
    return 3;
  }
  kxmd::KxmdDaemon daemon(config);
  g_config = &daemon.Config();
  g_wakeFd = daemon.WakeFd();
  Handle(SIGTERM, &OnEarlyStop);
  Handle(SIGINT, &OnEarlyStop);
  Handle(SIGHUP, &OnHangUp);
  // Listening comes first: the service shell reports readiness once the main routine runs.
  if (!daemon.Start(error)) {
    kx_log::GetMainLog().Log(-1, 10400020, "kxmd cannot start: %s", error.c_str());
    std::fprintf(stderr, "kxmd: %s\n", error.c_str());
    g_wakeFd = -1;  // the pipe goes with the daemon
    kx_core_ns::ShutdownLogging();
    return 1;
  }
  g_daemon = &daemon;
  unsigned char flag = 1;
  const int result = kx_core_ns::RunService("kxmd", &DaemonMain, &flag, &DaemonStop,
                                            kx_core_ns::kServiceNoRegistryMarks, argc, argv, 30000);
  g_daemon = nullptr;
  g_wakeFd = -1;
  kx_core_ns::ShutdownLogging();
  return result;
}
