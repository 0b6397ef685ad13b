/*
 * Finishes the server's start-up as a resumable sequence of twelve numbered steps.
 * CompleteInitialization drives RunStep with the step number kept in the server state and advances
 * it only after a step has returned, so an exception leaves it at the step to repeat. Once a pass
 * is done, a later call starts again at step 0. The steps must therefore bear repetition: the
 * listeners are guarded by their pointers or flag, and StartServingExchanges rebuilds its list
 * from nothing.
 */
#include "server/start_up_completion.h"

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "config/shared_helpers.h"
#include "core/log/logger.h"
#include "server/account_alert_handlers.h"
#include "server/module_calls.h"
#include "server/server_settings.h"
#include "server/server_state.h"
#include "server/subject_listeners.h"
#include "stream/stream_exceptions.h"

namespace kx_server_ns {

namespace {

constexpr int32_t kCheckLoginsNever = 2;

// Makes a listener while its pointer is empty; failures logged with the listener's ids, then
// passed on.
template <typename Listener>
void MakeListener(Listener*& pointer, const char* subject, uint32_t kxmId, uint32_t stdId) {
  // On a repeated pass the first listener is kept. The pointer is assigned only after construction
  // succeeded, so a constructor that throws leaves it null and the retry builds again.
  if (pointer != nullptr) return;
  try {
    pointer = new Listener(subject);
  } catch (const kx_stream_ns::KXMException& e) {
    kx_log::GetDefaultLogger().Log(kx_log::kSeverityError, kxmId, "KXMException: %s",
                                   e.GetMessage().c_str());
    // Passing the exception on keeps completionStep at this step; swallowing it would count the
    // listener as made.
    throw;
  } catch (const std::exception& e) {
    kx_log::GetDefaultLogger().Log(kx_log::kSeverityError, stdId, "Exception: %s", e.what());
    throw;
  }
}

// The steps of the completion, in order.
void RunStep(int step) {
  ServerState& state = GetServerState();
  CompletionListeners& listeners = GetCompletionListeners();
  switch (step) {
    case 0:
      StartServingExchanges();
      break;
    case 1:
      module_calls::ECInit(*state.session);
      break;
    case 2:
      module_calls::CCurrencyTableLoad();
      break;
    case 3:
      module_calls::TLLoadTraderDatabase();
      break;
    case 4:
      module_calls::LoadLockedAccounts();
      break;
    case 5:
      module_calls::ReadEmailAlertFile();
      break;
    case 6:
      module_calls::MoveOrphanedRiskFiles();
      break;
    case 7:
      MakeListener(listeners.peers, "KXQEL.VS.VS.>", 10136619, 10136620);
      break;
    case 8:
      MakeListener(listeners.administration, "KXQEL.VQ.VS.>", 10136621, 10136622);
      break;
    case 9:
      MakeListener(listeners.localServers, "_LOCAL.KXQEL.Server2VelmSrvr", 10136623, 10136624);
      break;
    case 10:
      if (listeners.inbox == nullptr) listeners.inbox = new LSInbox;
      // Set on every pass, even when the listener already exists. The status publisher uses this
      // subject as its default reply subject.
      state.ownInbox = LSInbox::GetInboxSubject();
      break;
    case 11:
      if (module_calls::GetCheckLoginsMode() == kCheckLoginsNever && !listeners.forwardedLogins) {
        module_calls::CreateForwardedLoginListener(*state.session);
        listeners.forwardedLogins = true;
        module_calls::KXRelayConfigLoadConfiguration();
      }
      break;
    default:
      break;
  }
}

// Must equal the number of cases in RunStep: a case 12 added without raising this would never run.
constexpr int kSteps = 12;

}  // namespace

CompletionListeners& GetCompletionListeners() {
  static CompletionListeners* listeners = new CompletionListeners;
  return *listeners;
}

void CompleteInitialization() {
  ServerState& state = GetServerState();
  // Without an initialised session no step runs, yet the completion counts as done; the next call
  // then begins at step 0.
  if (!state.session || !state.session->IsInitialized()) {
    state.completionStep = kCompletionDone;
    return;
  }
  // Any other value is a resumption: if step 3 threw, the next call goes straight to step 3 and
  // does not repeat 0 to 2.
  if (state.completionStep == kCompletionDone) state.completionStep = 0;
  // A step that throws stays the next one.
  for (; state.completionStep < kSteps; ++state.completionStep) RunStep(state.completionStep);
  state.completionStep = kCompletionDone;
}

void StartServingExchanges() {
  ServerState& state = GetServerState();
  const std::vector<int32_t> before = state.servedExchanges;
  state.servedExchanges.clear();
  module_calls::PTDetachFromProdTblEventLoop();
  module_calls::PTClearTables();
  state.servedExchanges = ReadServedExchanges();
  if (state.servedExchanges.empty()) return;
  module_calls::PTAttachToProdTblEventLoop(*state.session);
  for (const int32_t exchange : state.servedExchanges) {
    module_calls::PTAttachSubject(std::string("KXQEL.VS.VS.") +
                                  kx_coreutils_ns::GetNumberString(exchange));
    module_calls::PTReadProdTableFile(exchange);
  }
  // True for any change of membership, a shorter list included: {1,2} to {1,3} or to {1} counts,
  // {1,2} to {2,1} does not.
  const bool grew =
      before.size() != state.servedExchanges.size() ||
      std::any_of(state.servedExchanges.begin(), state.servedExchanges.end(), [&](int32_t id) {
        return std::find(before.begin(), before.end(), id) == before.end();
      });
  if (grew) SendDHParametersToClients();
  // Set last, so that a throw while the tables are read cannot raise the status to serving.
  state.statusCode = kStatusServing;
}

}  // namespace kx_server_ns
