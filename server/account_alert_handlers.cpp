#include "server/account_alert_handlers.h"
#include "stream/trn_code_values.h"

#include <cstring>
#include <string>

#include "config/exchange_ids.h"
#include "core/log/escaped_text.h"
#include "core/log/logger.h"
#include "core/sys/environment.h"
#include "logins/locked_accounts.h"
#include "messages/server/dh_parameter_exchange.h"
#include "messages/server/email_alert.h"
#include "messages/server/login_req.h"
#include "messages/server/process_info.h"
#include "messaging/api/qelm_sender.h"
#include "server/handler_support.h"
#include "server/module_calls.h"
#include "server/pending_requests.h"
#include "server/server_settings.h"
#include "server/server_state.h"
#include "server/status_table.h"

namespace kx_server_ns {

// The transaction codes by name.
using namespace kx_stream_ns;  // NOLINT(build/namespaces)

namespace {

// A fixed field from a peer, with its control bytes escaped for the log.
std::string Chars(const char* field, size_t size) {
  return kx_log::EscapeControlBytes(std::string_view(field, strnlen(field, size)));
}

void RefuseUnlock(const kx_core_ns::Reply& message) {
  kx_log::GetDefaultLogger().Log(
      kx_log::kSeverityWarning, 10136832, "Refused account unlock from %s",
      DottedAddress(static_cast<uint32_t>(message.header.requestId)).c_str());
}

}  // namespace

// A list is taken only within the pending time of this server's request, and an unlock applied
// here since that request may be missing from it: records at places unlocked that recently are
// skipped, so the two times must agree.
static_assert(kx_core_ns::kUnlockHoldsOverListsMs >= kPendingRequestSeconds * 1000);

void HandleAccountLockout(const kx_core_ns::Reply& message) {
  const int32_t exchange = message.header.exchange;
  switch (message.header.trnCode) {
    case KX_ACCOUNT_REPLY:
      // A list is taken only as the answer to this server's own request of that exchange's.
      if (!IsRequestPending(PendingRequest::kAccountList, static_cast<uint32_t>(exchange))) return;
      module_calls::ApplyAccountMessage(message);
      break;
    case KX_ACCOUNT_END:
      if (!IsRequestPending(PendingRequest::kAccountList, static_cast<uint32_t>(exchange))) return;
      // Written by the save thread, off the receive loop: a peer's burst of lists costs a few
      // writes.
      module_calls::ScheduleLockedAccountsSave();
      break;
    case KX_ACCOUNT_LOCKOUT: {
      const auto* login = message.PayloadAs<kx_core_ns::LoginReq>();
      if (!IsServedExchange(exchange) || login == nullptr) return;
      // A refused lock-out (logged by the login service) is neither saved nor announced.
      if (!module_calls::LockAccount(exchange, *login)) return;
      module_calls::ScheduleLockedAccountsSave();
      kx_log::GetDefaultLogger().Log(kx_log::kSeverityInfo, 10136748,
                                     "Account lockout! Exch:%s Trader:%s%s%s IP:%s",
                                     kx_core_ns::GetExchangeName(exchange),
                                     Chars(login->memberId, sizeof login->memberId).c_str(),
                                     Chars(login->groupId, sizeof login->groupId).c_str(),
                                     Chars(login->traderId, sizeof login->traderId).c_str(),
                                     DottedAddress(login->cltAddress.s_addr).c_str());
      break;
    }
    case KX_ACCOUNT_UNLOCK:
      if (!IsServedExchange(exchange)) return;
      // Where an unlock takes effect it meets the administration list its route through a
      // server's inbox meets: a server forwards the client's request, its address unchanged.
      if (!IsAdministrationAddressAllowed(static_cast<uint32_t>(message.header.requestId))) {
        RefuseUnlock(message);
        return;
      }
      module_calls::ApplyAccountMessage(message);
      break;
    default:
      break;
  }
}

int ForwardAccountUnlock(kx_core_ns::Reply& message,
                         const kx_stream_ns::QELmSubject& replySubject) {
  ServerState& state = GetServerState();
  if (!state.session) return 1;
  // Unlocks are changes: only from the administration addresses when a list is set.
  if (!IsAdministrationAddressAllowed(static_cast<uint32_t>(message.header.requestId))) {
    RefuseUnlock(message);
    return 1;
  }
  kx_stream_ns::QELmSession& session = *state.session;
  Logged(10136749, 10136750, [&] {
    {
      kx_stream_ns::QELmSender peers =
          session.CreateSender(ExchangeSubject("KXQEL.VS.VS.", message.header.exchange));
      peers.SendWithReply(replySubject, message);
    }
    kx_stream_ns::QELmSender client = session.CreateSender(replySubject);
    client.Send(message);
  });
  return 1;
}

int HandleAlertMessage(const kx_core_ns::EmailAlert& message) {
  if (message.trnNumber < module_calls::GetEmailAlertUpdateCount()) return 0;
  switch (message.trnCode) {
    case KX_ALERT_BEGIN:
      module_calls::ClearEmailAlertAddresses();
      break;
    case KX_ALERT_REPLY:
      module_calls::SetEmailAlertAddresses(message);
      break;
    case KX_ALERT_END:
      module_calls::SetEmailAlertUpdateCount(message.trnNumber);
      module_calls::WriteEmailAlertFile();
      break;
    default:
      break;
  }
  return 1;
}

int SendProcessStatusReply(const kx_core_ns::Request& request) {
  kx_core_ns::SAR_ProcessInfo list(1);
  kx_core_ns::ProcessInfo& info = list.GetArray()[0];
  info.stProcess.iService = static_cast<int32_t>(kRiskServerCode);
  info.stProcess.iPid = static_cast<uint32_t>(kx_coreutils_ns::GetProcessIdCached());
  info.stProcess.stAddr.s_addr = LocalAddress();
  info.iInfoCode = 1;
  kx_core_ns::Reply reply;
  reply.header = request.header;
  reply.header.trnCode = KX_PROC_STAT_REPLY;
  reply.header.nElements = 1;
  reply.SetPayload(&list, false);
  GetStatusTable().StoreProcessInfo(reply);
  return 1;
}

int SendDHParametersToClients() {
  ServerState& state = GetServerState();
  if (module_calls::DHInit() != 1 || !state.session) return 0;
  SessionPublisher publisher(*state.session);
  const uint32_t address = LocalAddress();
  if (state.servedExchanges.empty()) {
    (void)kx_core_ns::DHSendParametersToClient(0, address, publisher, "KXQEL.VS.VQ.");
    return 1;
  }
  for (const int32_t exchange : state.servedExchanges) {
    if (exchange == kNoKeyExchangeExchange) continue;
    (void)kx_core_ns::DHSendParametersToClient(exchange, address, publisher, "KXQEL.VS.VQ.");
  }
  return 1;
}

}  // namespace kx_server_ns
