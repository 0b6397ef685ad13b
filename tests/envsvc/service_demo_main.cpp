// A small service on the service shell: sets up both loggers, shows its banners and runs until
// it is asked to stop. Settings come from the environment: KXDEMO_LOGDIR (log directory) and
// KXDEMO_ENV (environment name).
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/hooks/setting_seam.h"
#include "core/host/kx_version.h"
#include "core/service/logging_setup.h"
#include "core/service/service_shell.h"
#include "core/sys/sys_thread.h"

namespace {

std::atomic<bool> g_stop{false};

bool ReadFromEnvironment(const char* key, std::string& out) {
  const char* variable = nullptr;
  if (std::strcmp(key, "Cofrax.Core.LogfileDir") == 0) variable = "KXDEMO_LOGDIR";
  if (std::strcmp(key, "Cofrax.Core.Velm.Environment") == 0) variable = "KXDEMO_ENV";
  const char* value = variable != nullptr ? std::getenv(variable) : nullptr;
  if (value == nullptr) return false;
  out = value;
  return true;
}

int DemoMain(int, char**) {
  kx_core_ns::KXVersion version("1", "2", "3", "4", "demo build", "KXDEMO", 0);
  if (kx_core_ns::InitializeLogging<0>(kx_log::GetMainLog(), "KXDEMO", true,
                                       kx_core_ns::ReadAppLogSeverityLevel(), "") == 0 ||
      kx_core_ns::InitializeLogging<1>(kx_log::GetDefaultLogger(), "KX", true, 2, "") == 0) {
    return 3;
  }
  version.LogStartup();
  kx_log::GetMainLog().Log(2, 1, "demo running");
  kx_log::GetDefaultLogger().Log(2, 2, "demo on the shared log");
  while (!g_stop) kx_coreutils_ns::SysSleep(10);
  version.LogShutdown();
  kx_core_ns::ShutdownLogging();
  return 0;
}

void DemoStop(unsigned) { g_stop = true; }

}  // namespace

int main(int argc, char** argv) {
  kx_core_ns::SetSettingFunctions({&ReadFromEnvironment, nullptr});
  unsigned char flag = 1;
  return kx_core_ns::RunService("kxdemo", &DemoMain, &flag, &DemoStop, 0, argc, argv, 180000);
}
