/*
 * Puts the diagnostics responder on a shared hook list and runs it from there.
 * RegisterCoreDiagResponder sets the start-up hook, that hook adds CoreDiagResponder to the list,
 * and Invoke then hands it the event and the request.
 */
#include "server/core_diag_responder.h"

#include "core/sys/environment.h"
#include "messages/server/core_diag.h"
#include "messaging/api/qelm_sender.h"
#include "messaging/api/qelm_session.h"

namespace kx_server_ns {

namespace {
// After the product tables' key (50) among the core start-up hooks.
constexpr int kInstallCoreDiagResponderKey = 51;
}  // namespace

DiagnosticsHooks& DiagnosticsHooks::Instance() {
  static DiagnosticsHooks hooks;
  return hooks;
}

void DiagnosticsHooks::Add(Hook hook) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_hooks.push_back(std::move(hook));
}

void DiagnosticsHooks::Invoke(DiagEvent& event, DiagRequest& request) {
  std::vector<Hook> hooks;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // The hooks run from a copy with the lock released, so a hook may call Add or Clear without a
    // deadlock; such a change shows from the next Invoke on.
    hooks = m_hooks;
  }
  for (Hook& hook : hooks) hook(event, request);
}

size_t DiagnosticsHooks::Count() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_hooks.size();
}

void DiagnosticsHooks::Clear() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_hooks.clear();
}

void CoreDiagResponder(DiagEvent& event, DiagRequest& request) {
  static const std::string subject(kDiagListenSubject);
  // Kind and code must match as a pair: kind 1 with code 10 gets no answer.
  const bool answered =
      (event.kind == 1 && request.code == 9) || (event.kind == 2 && request.code == 10);
  if (!answered || request.session == nullptr) return;
  kx_core_ns::CoreDiag message(request.text);
  kx_stream_ns::QELmSender sender = request.session->CreateSender(subject);
  sender.Send(message);
}

void InstallCoreDiagResponder(int32_t* /*control*/, KX::CoreEvent& event) {
  if (event.started != 1) return;
  char value[20];
  if (kx_coreutils_ns::SysGetEnv(kDiagListenSubject, value, sizeof value) == 0) return;
  // A later start of the core after a shutdown keeps the one responder.
  static std::once_flag added;
  // Not reached while the variable is missing, so a later start that has it can still add the
  // responder.
  std::call_once(added, [] { DiagnosticsHooks::Instance().Add(&CoreDiagResponder); });
}

void RegisterCoreDiagResponder() {
  static const int registered =
      DiagnosticHook::Instance().Set(kInstallCoreDiagResponderKey, InstallCoreDiagResponder);
  (void)registered;
}

}  // namespace kx_server_ns
