// The diagnostics responder: answers the messaging client's diagnostic requests of kind 1 with
// code 9 and of kind 2 with code 10 by publishing the request's text as a CoreDiag on the
// subject "KX_DIAG_LISTEN", where a diagnostics listener collects it. It is on the diagnostics
// hook list only when the environment variable "KX_DIAG_LISTEN" is set when the messaging core
// starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "messaging/startup/diagnostic_hook.h"

namespace kx_stream_ns {
class QELmSession;
}

namespace kx_server_ns {

inline constexpr const char* kDiagListenSubject = "KX_DIAG_LISTEN";

struct DiagEvent {
  int32_t kind = 0;
};
struct DiagRequest {
  int32_t code = 0;
  kx_stream_ns::QELmSession* session = nullptr;
  std::string text;
};

// The diagnostics hook list; each hook is called with both arguments as they are.
class DiagnosticsHooks {
 public:
  using Hook = std::function<void(DiagEvent&, DiagRequest&)>;
  static DiagnosticsHooks& Instance();
  void Add(Hook hook);
  void Invoke(DiagEvent& event, DiagRequest& request);
  size_t Count() const;
  void Clear();

 private:
  mutable std::mutex m_lock;
  std::vector<Hook> m_hooks;
};

// Publishes the request's text; the messaging client's exceptions are passed on.
void CoreDiagResponder(DiagEvent& event, DiagRequest& request);
// Start-up hook of the messaging core: on the started event puts the responder on the list when
// "KX_DIAG_LISTEN" is set.
void InstallCoreDiagResponder(int32_t* control, KX::CoreEvent& event);
// Registers InstallCoreDiagResponder with the core's start-up hooks (once per process).
void RegisterCoreDiagResponder();

}  // namespace kx_server_ns
