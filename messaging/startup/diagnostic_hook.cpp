// The core's start-up hook registry and the hook that installs the diagnostic message hooks.
#include "messaging/startup/diagnostic_hook.h"

#include "core/sys/environment.h"

DiagnosticHook& DiagnosticHook::Instance() {
  static DiagnosticHook registry;
  return registry;
}

namespace KX {
namespace {

const int kRegisterInstallDiagnosticHooks =
    DiagnosticHook::Instance().Set(kInstallDiagnosticHooksKey, InstallDiagnosticHooks);

bool EnvironmentVariableSet(const char* name) {
  char value[20];
  return kx_coreutils_ns::SysGetEnv(name, value, sizeof value) != 0;
}

}  // namespace

CoreMessageHooks& CoreMessageHooks::Instance() {
  static CoreMessageHooks registry;
  return registry;
}

void InstallDiagnosticHooks(int32_t* /*control*/, CoreEvent& event) {
  if (event.started != 1) return;
  kx_coreutils_ns::SysSetModuleName(event.applicationName.c_str());
  if (EnvironmentVariableSet("KX_DIAG_P2P")) CoreMessageHooks::Instance().Set(0, P2PResendHook);
  if (EnvironmentVariableSet("KX_DIAG_LISTEN")) {
    CoreMessageHooks::Instance().Set(0, DiagListenHook);
  }
}

// Nothing walks the core's message-hook registry: both hooks let every message pass unchanged.
void P2PResendHook(int32_t* /*control*/, kx_stream_ns::MessageHookContext& /*context*/) {}
void DiagListenHook(int32_t* /*control*/, kx_stream_ns::MessageHookContext& /*context*/) {}

}  // namespace KX
