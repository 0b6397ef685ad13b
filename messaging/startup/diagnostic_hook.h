// The core's start-up hooks: functions that other modules register at load and that the core
// start-up walks with a KX::CoreEvent once the messaging core has started and again when it shuts
// down. Also the core's own registry of diagnostic message hooks, filled from the environment.
#pragma once

#include <cstdint>
#include <string>

#include "messaging/api/hook_registry.h"
#include "messaging/api/message_hook_context.h"

namespace KX {

struct CoreEvent {
  uint8_t started = 0;  // 1 once the messaging core has started, 0 while it shuts down
  std::string applicationName;
};

}  // namespace KX

class DiagnosticHook : public kx_stream_ns::HookRegistry<KX::CoreEvent> {
 public:
  // Created on first use, destroyed at process exit.
  static DiagnosticHook& Instance();
};

namespace KX {

// The registry into which the start-up puts the diagnostic message hooks chosen by KX_DIAG_P2P
// and KX_DIAG_LISTEN; it is kept apart from the dispatch's own message-hook registry, so received
// messages never pass through these hooks.
class CoreMessageHooks : public kx_stream_ns::HookRegistry<kx_stream_ns::MessageHookContext> {
 public:
  static CoreMessageHooks& Instance();
};

// Key of the core start-up hook below; the product tables register theirs under 50.
constexpr int kInstallDiagnosticHooksKey = 49;

// Start-up hook: on the started event, sets the module name to the application name and
// registers the diagnostic message hooks whose environment variables are set (any value).
void InstallDiagnosticHooks(int32_t* control, CoreEvent& event);

// Message hooks: the point-to-point duplicate handling ("KX_P2P_DUP." subjects) and the
// diagnostics responder (subject "KX_DIAG_LISTEN").
void P2PResendHook(int32_t* control, kx_stream_ns::MessageHookContext& context);
void DiagListenHook(int32_t* control, kx_stream_ns::MessageHookContext& context);

}  // namespace KX
