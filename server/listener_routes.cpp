/*
 * Binds message classes and transaction codes to handlers for five listeners, one table each,
 * which the functions at the end hand out as spans. Many handlers first test whether a request
 * names this host, or whether this server asked for the answer, and then pass the work to
 * module_calls or another unit. Replies leave through the session in the context. What carries
 * over between messages, such as the last dump time and the price-server flags, lives in the
 * shared server state.
 */
#include "server/listener_routes.h"
#include "server/product_table_events.h"
#include "stream/trn_code_values.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "config/exchange_ids.h"
#include "config/shared_helpers.h"
#include "core/log/escaped_text.h"
#include "core/log/logger.h"
#include "core/service/crash_reporter.h"
#include "messages/crypto/key_agreement.h"
#include "messages/server/account.h"
#include "messages/server/dh_param.h"
#include "messages/server/dh_parameter_exchange.h"
#include "messages/server/email_alert.h"
#include "messages/server/log_file_messages.h"
#include "messages/server/login_req.h"
#include "messages/server/process.h"
#include "messages/server/process_info.h"
#include "messages/server/status_pkt.h"
#include "risk/lc_exch_trader_limit_list.h"
#include "risk/lc_product_limit_list.h"
#include "risk/lc_trader_limit.h"
#include "risk/risk_audit.h"
#include "risk/trader_key.h"
#include "risk/trader_limit.h"
#include "risk/trader_table.h"
#include "risk/trader_validation.h"
#include "risk/trd_limit_del.h"
#include "server/account_alert_handlers.h"
#include "server/client_change.h"
#include "server/handler_support.h"
#include "server/module_calls.h"
#include "server/pending_requests.h"
#include "server/process_monitor.h"
#include "server/risk_file_unpack.h"
#include "server/server_clock.h"
#include "server/server_settings.h"
#include "server/server_state.h"
#include "server/server_timers.h"
#include "server/status_publisher.h"
#include "server/status_table.h"
#include "server/trader_limit_peers.h"
#include "server/updated_traders.h"
#include "stream/carriers.h"
#include "stream/header.h"
#include "stream/sar_array.h"

namespace kx_server_ns {

// The transaction codes by name.
using namespace kx_stream_ns;  // NOLINT(build/namespaces)

namespace {

using kx_core_ns::Header;
using kx_core_ns::Reply;
using kx_core_ns::Request;
using kx_deprecated_core_ns::LCExchTraderLimitList;
using kx_deprecated_core_ns::LCProductLimitList;
using kx_deprecated_core_ns::LCTraderLimit;
using kx_deprecated_core_ns::TraderLimit;
using kx_deprecated_core_ns::TrdLimitHeader;
namespace mc = module_calls;

constexpr const char* kLocalServers = "_LOCAL.KXQEL.VelmSrvr2Server";
constexpr const char* kAdministration = "KXQEL.VS.VQ.0";
constexpr const char* kLocalStatus = "_LOCAL.KXQEL.SrvSts";
// This prefix followed by 0 spells kAdministration, so the administration subject belongs to the
// same family as the clients' subjects.
constexpr const char* kClientSubjectPrefix = "KXQEL.VS.VQ.";

kx_log::Logger& RoutesMainLog() { return kx_log::GetMainLog(); }
kx_log::Logger& RoutesDefaultLog() { return kx_log::GetDefaultLogger(); }

// The cast is unchecked and the message is dereferenced. A handler may therefore name only a type
// that fits the class codes of all its rows, and needs a message that is not null. Adding a row
// with another class to an existing handler breaks this without a compile error.
template <typename T>
T& As(const DispatchContext& c) {
  return static_cast<T&>(*c.message);
}

void PublishToLocalServers(kx_stream_ns::Streamable& message, kx_stream_ns::QELmSession& session,
                           const kx_stream_ns::QELmSubject& reply = kx_stream_ns::QELmSubject()) {
  PublishToSubject(message, session, kLocalServers, reply);
}

const char* Exchange(int32_t exchange) { return kx_core_ns::GetExchangeName(exchange); }

// --- shared by several listeners ------------------------------------------------------------

void TraderLimitReply(const DispatchContext& c) {
  // The message goes on as its base type, without As, so this one handler can stand in rows of
  // several classes.
  mc::HandleTraderLimitReply(c.session, *c.message, c.replySubject);
}

void AccountLockout(const DispatchContext& c) { HandleAccountLockout(As<Reply>(c)); }

void AlertMessage(const DispatchContext& c) { HandleAlertMessage(As<kx_core_ns::EmailAlert>(c)); }

// Key-exchange parameters received: stored (the key-agreement code checks them first), sent on
// to the clients and the local servers. False when they were refused.
bool TakeKeyExchangeParameters(const DispatchContext& c) {
  Reply& reply = As<Reply>(c);
  const auto* parameters = reply.PayloadAs<kx_core_ns::DHParam>();
  // Only a failed store returns false. A reply without a DHParam payload, or with a length not
  // above zero, has nothing to store; it is still sent on and counts as taken. KeyExchangeReply
  // sorts out missing and zero-length parameters before it calls this.
  if (parameters != nullptr && parameters->iPGParamsLen > 0 &&
      kx_core_ns::DHWriteParameterFile(parameters->szPGParams, parameters->iPGParamsLen) != 1)
    return false;
  // This call gets nothing from the message, so the store above has to come first if the new
  // parameters are to go out.
  SendDHParametersToClients();
  PublishToLocalServers(reply, c.session, c.replySubject);
  return true;
}

// --- server status (LSSrvSts) ---------------------------------------------------------------

void PeerStatus(const DispatchContext& c) {
  Reply& reply = As<Reply>(c);
  // A new exchange id is added before the status is passed on, so the status code finds the
  // exchange already known.
  if (!kx_core_ns::IsKnownExchangeId(reply.header.exchange))
    kx_core_ns::AddExchangeId(reply.header.exchange);
  mc::HandlePeerStatus(reply, c.replySubject);
}

void CurrencyBroadcast(const DispatchContext& c) {
  const mc::CurrencyTableInfo received = mc::ReceivedCurrencyTable(*c.message);
  // Only a newer table replaces the local one.
  if (!received.valid || received.updateCount <= mc::CurrencyTableUpdateCount()) return;
  mc::CCurrencyTableAssignAndSave(*c.message);
  RoutesDefaultLog().Log(
      kx_log::kSeverityInfo, 10136661,
      "LSServer::OnData: Received currency table broadcast from %s with version %d",
      received.address.c_str(), received.updateCount);
}

// The third value of a row is the marker that the log shows when its handler throws, 1107 for
// PeerStatus. It does not set an order among the rows. With kAnyTrnCode the class alone selects
// the handler.
constexpr DispatchRow kServerStatusRoutes[] = {
    {kReplyClass, 18005, 1107, &PeerStatus},
    {kCurrencyTableClass, kAnyTrnCode, 1087, &CurrencyBroadcast},
};

// --- peers (LSVelmSrvr) ---------------------------------------------------------------------

constexpr DispatchRow kPeerRoutes[] = {
    {kRequestClass, KX_TRDLIMIT_REQUEST, 1170, &TraderLimitReply},
    {kRequestClass, KX_ALL_TRADERS_REQUEST, 1163, &TraderLimitReply},
    {kReplyClass, KX_TRDLIMIT_REQUEST, 1307, &TraderLimitReply},
    {kReplyClass, KX_ALL_TRADERS_REQUEST, 1279, &TraderLimitReply},
    {kReplyClass, KX_ALL_TRADERS_BEGIN, 1286, &TraderLimitReply},
    {kReplyClass, KX_ALL_TRADERS_REPLY, 1293, &TraderLimitReply},
    {kReplyClass, KX_ALL_TRADERS_END, 1300, &TraderLimitReply},
    {kReplyClass, KX_ACCOUNT_LOCKOUT, 1263, &AccountLockout},
    {kReplyClass, KX_ACCOUNT_UNLOCK, 1271, &AccountLockout},
    {TraderLimit::kClassCode, KX_TRDLIMIT_BEGIN, 1317, &TraderLimitReply},
    {LCTraderLimit::kClassCode, KX_TRDLIMIT_END, 1326, &TraderLimitReply},
    {LCTraderLimit::kClassCode, KX_EXCHTRD_BEGIN, 1326, &TraderLimitReply},
    {LCTraderLimit::kClassCode, KX_PRDLIMIT_BEGIN, 1326, &TraderLimitReply},
    {LCExchTraderLimitList::kClassCode, KX_EXCHTRD_REPLY, 1337, &TraderLimitReply},
    {LCExchTraderLimitList::kClassCode, KX_EXCHTRD_END, 1337, &TraderLimitReply},
    {LCProductLimitList::kClassCode, KX_PRDLIMIT_REPLY, 1347, &TraderLimitReply},
    {LCProductLimitList::kClassCode, KX_PRDLIMIT_END, 1347, &TraderLimitReply},
};

// --- local servers (LSServer) ---------------------------------------------------------------

void ProductTableOffer(const DispatchContext& c) {
  // The last argument is the only difference from InboxProductTableOffer, which passes false for
  // an offer that came to the inbox.
  mc::PTUpdateProdTableAcc(As<Header>(c), c.replySubject, true);
}

void LocalProcessStatusRequest(const DispatchContext& c) {
  Request& request = As<Request>(c);
  // This server answers for itself first, while the request still has its own transaction code;
  // the code is changed further down.
  SendProcessStatusReply(request);
  const auto* process = request.PayloadAs<kx_core_ns::Process>();
  // A request for the risk server alone ends here. One without a Process payload names no service
  // and goes on to the local processes too.
  if (process != nullptr && process->iService == static_cast<int32_t>(kRiskServerCode)) return;
  PublishToSubject(request, c.session, kLocalStatus, kx_stream_ns::QELmSubject());
  // The received message itself is changed and sent a second time, so the local processes get a
  // status request and then a name request with the same content. The first publish must stay
  // above this, or both would go out with the name code.
  request.header.trnCode = KX_PROC_NAME_REQUEST;
  PublishToSubject(request, c.session, kLocalStatus, kx_stream_ns::QELmSubject());
}

void DumpNotice(const DispatchContext& c) {
  // The notice goes on unchanged to the subject where DumpRequest reports this server's own dump,
  // so the administration clients find both in one place.
  PublishToSubject(*c.message, c.session, kAdministration, kx_stream_ns::QELmSubject());
}

void ConnectionInvalid(const DispatchContext& c) {
  Reply& reply = As<Reply>(c);
  // A failure to make the sender or to send ends here in a log line, so it does not reach the
  // listener's own exception log.
  try {
    kx_stream_ns::QELmSender sender =
        c.session.CreateSender(std::string(kClientSubjectPrefix) +
                               kx_coreutils_ns::GetNumberString(reply.header.exchange));
    sender.Send(reply);
  } catch (const kx_stream_ns::KXMException&) {
    RoutesDefaultLog().Log(kx_log::kSeverityError, 10136657, "KXMException: ");
  } catch (const std::exception&) {
    RoutesDefaultLog().Log(kx_log::kSeverityError, 10136658, "Exception: ");
  }
}

// KX_PROC_STAT_REQUEST is also in the administration table, with another handler:
// ProcessStatusRequest there insists on this host's address, while LocalProcessStatusRequest does
// not check it.
constexpr DispatchRow kLocalServerRoutes[] = {
    {Header::kClassCode, KX_PRODTBL_UPDREQ, 919, &ProductTableOffer},
    {kRequestClass, KX_PROC_STAT_REQUEST, 988, &LocalProcessStatusRequest},
    {kReplyClass, KX_PROC_STAT_DUMP, 1022, &DumpNotice},
    {kReplyClass, KX_CONN_INVALID, 1032, &ConnectionInvalid},
};

// --- administration clients (LSVelmora) -----------------------------------------------------

void TraderLimitRequest(const DispatchContext& c) {
  // During a limit transfer the request is dropped, not queued, and nothing is sent back.
  // AllTradersRequest does the same.
  if (LimitTransferInProgress()) return;
  Request& request = As<Request>(c);
  LCTraderLimit limit{TrdLimitHeader(request.header)};
  // A missing or empty payload gives an empty trader name here; the request is still passed on
  // with it.
  limit.szLimitTrader = TextPayload(request);
  mc::TLSendTraderLimits(limit, c.session, c.replySubject.ToString());
}

void AllTradersRequest(const DispatchContext& c) {
  if (LimitTransferInProgress()) return;
  Request& request = As<Request>(c);
  // The payload may be null and is passed as it is, so the callee has to allow for a request
  // without one.
  mc::TLSendAllTraders(c.session, c.replySubject.ToString(), request.header.requestId,
                       request.PayloadOrNull());
}

void LogFileRequest(const DispatchContext& c) {
  Request& request = As<Request>(c);
  const auto* wanted = request.PayloadAs<kx_core_ns::LogFileReq>();
  // Only the host whose address the request names goes on; the others stay silent. Without a reply
  // subject there is nowhere to send the file, so that case stops here as well.
  if (wanted == nullptr || wanted->stIPAddress.s_addr != LocalAddress() || !c.replySubject.IsSet())
    return;
  // In this request requestId holds an address, not a running number. It is cast to the unsigned
  // type that addresses have here and tested before anything is uploaded.
  if (!IsAdministrationAddressAllowed(static_cast<uint32_t>(request.header.requestId))) return;
  mc::UploadLogFile(request, c.replySubject.ToString(), c.session);
}

void ProcessStatusRequest(const DispatchContext& c) {
  Request& request = As<Request>(c);
  const auto* process = request.PayloadAs<kx_core_ns::Process>();
  // Unlike LocalProcessStatusRequest, a request without a Process payload is dropped, because
  // there is no address to compare with this host's.
  if (process == nullptr || process->stAddr.s_addr != LocalAddress()) return;
  PublishStatus(1);
  const int32_t service = process->iService;
  // Service 0 means both sides: this server replies and the request is also published to the local
  // processes. The risk server's code gives only the reply, and another code only the publish.
  if (service == 0 || service == static_cast<int32_t>(kRiskServerCode))
    SendProcessStatusReply(request);
  if (service != static_cast<int32_t>(kRiskServerCode))
    PublishToSubject(request, c.session, kLocalStatus, kx_stream_ns::QELmSubject());
  RoutesMainLog().Log(kx_log::kSeverityInfo, 10136674,
                      "Handling Server Command TrnCode: %d Exchange: %s", request.header.trnCode,
                      Exchange(request.header.exchange));
}

void DumpRequest(const DispatchContext& c) {
  ServerState& state = GetServerState();
  Request& request = As<Request>(c);
  const auto* process = request.PayloadAs<kx_core_ns::Process>();
  // Checked before the service, so a request for another host neither writes a dump here nor
  // reaches this host's local servers.
  if (process == nullptr || process->stAddr.s_addr != LocalAddress()) return;
  if (process->iService == static_cast<int32_t>(kRiskServerCode)) {
    // Stacks only, and not more than once a minute: each dump stops every thread for a moment.
    const int64_t now = GetServerClock().NowSeconds();
    // Zero means that no dump was requested yet, so the first one passes whatever the clock says.
    // With a limit of 60 seconds and a last dump at 1000, a request at 1030 is refused and one at
    // 1060 passes. A refusal leaves the stored time alone, so repeated requests do not push the
    // wait further out.
    if (state.lastRequestedDump != 0 && now - state.lastRequestedDump < kRequestedDumpSeconds) {
      RoutesMainLog().Log(kx_log::kSeverityWarning, 10136834,
                          "Call-stack dump refused: the last one is less than a minute old");
      return;
    }
    // Stored before the dump is written, so an attempt that fails partway still counts against the
    // limit.
    state.lastRequestedDump = now;
    kx_coreutils_ns::WriteUserRequestedCallStack("");
    Reply reply;
    // The copied header keeps the request's code and ids, which lets the requester match the reply
    // to its request.
    reply.header = request.header;
    // The cast takes off only the const that this function put on the pointer; PayloadAs itself
    // gives one that may be changed, as LoginRequest shows.
    reply.SetPayload(const_cast<kx_core_ns::Process*>(process), true);
    SendLogged(c.session, kAdministration, reply, 10136810, 10136811);
  } else {
    PublishToLocalServers(request, c.session);
  }
  // A request with trnNumber 0 is carried out like the others but leaves no info line.
  if (request.header.trnNumber != 0)
    RoutesMainLog().Log(kx_log::kSeverityInfo, 10136675,
                        "Handling Server Command TrnCode: %d Exchange: %s", request.header.trnCode,
                        Exchange(request.header.exchange));
}

void KeyExchangeBroadcast(const DispatchContext& c) {
  RoutesMainLog().Log(kx_log::kSeverityInfo, 10136677,
                      "Handling broadcast of Diffie Hellman parameters");
  // Refused parameters end the handler here, so no accept is sent for something that was not
  // stored.
  if (!TakeKeyExchangeParameters(c)) return;
  // Each server that gets the broadcast takes the parameters, but only the one whose address is in
  // requestId confirms them. The cast brings requestId to the unsigned type that LocalAddress
  // returns.
  if (static_cast<uint32_t>(As<Reply>(c).header.requestId) == LocalAddress()) {
    Header accept;
    accept.trnCode = KX_DH_ACCEPT;
    SendLogged(c.session, c.replySubject.ToString(), accept, 10136812, 10136813);
  }
}

void AdministrationValidation(const DispatchContext& c) { ChangeValidation(c, true); }

void AdministrationAlert(const DispatchContext& c) {
  auto& alert = As<kx_core_ns::EmailAlert>(c);
  HandleAlertMessage(alert);
  // Begin and reply parts are handled above and need nothing more. Only the end part is confirmed,
  // and only by the host that the alert names, so the sender gets one accept for the whole series.
  if (alert.trnCode != KX_ALERT_END || alert.m_ownIP.s_addr != LocalAddress()) return;
  Header accept;
  accept.trnCode = KX_ALERT_ACCEPT;
  SendLogged(c.session, c.replySubject.ToString(), accept, 10136814, 10136815);
  // The accept header serves a second time, now as the request header for the alert code. The
  // target is the administration subject and the reply subject is empty.
  mc::ELHandleEmailAlertRequest(accept, kAdministration, c.session, kx_stream_ns::QELmSubject());
}

// Rows may point to handlers of other units, such as DeleteTrader and ChangeStart, which take the
// same context. The validation row has marker 0, the value the marker also has before a row is
// chosen, so a logged 0 does not by itself name that handler.
constexpr DispatchRow kAdministrationRoutes[] = {
    {kRequestClass, KX_TRDLIMIT_REQUEST, 1500, &TraderLimitRequest},
    {kRequestClass, KX_ALL_TRADERS_REQUEST, 1486, &AllTradersRequest},
    {kRequestClass, KX_LOGFILE_REQUEST, 1448, &LogFileRequest},
    {kRequestClass, KX_TRDLIMIT_DELETE, 1514, &DeleteTrader},
    {kRequestClass, KX_PROC_STAT_REQUEST, 1567, &ProcessStatusRequest},
    {kRequestClass, KX_PROC_STAT_DUMP, 1594, &DumpRequest},
    {kReplyClass, KX_TRDLIMIT_START, 1657, &ChangeStart},
    {kReplyClass, KX_DH_PARAMS, 1671, &KeyExchangeBroadcast},
    {Header::kClassCode, KX_TRDLIMIT_VALIDATION, 0, &AdministrationValidation},
    {TraderLimit::kClassCode, KX_TRDLIMIT_BEGIN, 1785, &ChangeTraderBegin},
    {LCTraderLimit::kClassCode, KX_TRDLIMIT_END, 1822, &ChangeTraderEnd},
    {LCTraderLimit::kClassCode, KX_EXCHTRD_BEGIN, 1885, &ExchangeTradersBegin},
    {LCTraderLimit::kClassCode, KX_PRDLIMIT_BEGIN, 1908, &ProductLimitsBegin},
    {LCExchTraderLimitList::kClassCode, KX_EXCHTRD_REPLY, 1947, &ExchangeTradersList},
    {LCExchTraderLimitList::kClassCode, KX_EXCHTRD_END, 1967, &ExchangeTradersList},
    {LCProductLimitList::kClassCode, KX_PRDLIMIT_REPLY, 2009, &ProductLimitsList},
    {LCProductLimitList::kClassCode, KX_PRDLIMIT_END, 2029, &ProductLimitsList},
    {kx_core_ns::EmailAlert::kClassCode, KX_ALERT_BEGIN, 1732, &AdministrationAlert},
    {kx_core_ns::EmailAlert::kClassCode, KX_ALERT_REPLY, 1732, &AdministrationAlert},
    {kx_core_ns::EmailAlert::kClassCode, KX_ALERT_END, 1732, &AdministrationAlert},
};

// --- own inbox (LSInbox) --------------------------------------------------------------------

void CurrencyRequest(const DispatchContext& c) {
  // A table without currencies is not sent; the requester gets no answer rather than an empty
  // table.
  if (!mc::CurrencyTableHoldsCurrencies()) return;
  Logged(10136690, 10136691, [&] { mc::SendCurrencyTable(c.session, c.replySubject); });
  RoutesMainLog().Log(kx_log::kSeverityInfo, 10136692,
                      "Sending currency table to %s with version %d",
                      DottedAddress(static_cast<uint32_t>(As<Header>(c).requestId)).c_str(),
                      mc::CurrencyTableUpdateCount());
}

void InboxValidation(const DispatchContext& c) { ChangeValidation(c, false); }

void InboxProductTableOffer(const DispatchContext& c) {
  mc::PTUpdateProdTableAcc(As<Header>(c), c.replySubject, false);
}

void AccountRequest(const DispatchContext& c) {
  mc::ELHandleAccountRequest(As<Header>(c), c.replySubject.ToString(), c.session);
}

void KeyExchangeRequest(const DispatchContext& c) {
  Header& header = As<Header>(c);
  // This server does not answer for this exchange value. The request goes to the local servers
  // with the requester's reply subject, so whoever answers can reach the requester directly.
  if (header.exchange == kNoKeyExchangeExchange) {
    PublishToLocalServers(header, c.session, c.replySubject);
    return;
  }
  // The publisher refers to the session and does not own it; it is needed only for the call below.
  SessionPublisher publisher(c.session);
  (void)kx_core_ns::DHSendParameters(header.exchange, LocalAddress(), publisher,
                                     c.replySubject.ToString());
}

void KeyExchangeInit(const DispatchContext&) { SendDHParametersToClients(); }

void AlertRequest(const DispatchContext& c) {
  const Header& header = As<Header>(c);
  const int32_t count = mc::GetEmailAlertUpdateCount();
  // The requester's trnNumber is compared with the local update count. With a count of 5, a
  // request with 4 is answered and one with 5 is not, as it is up to date. With a count below 1
  // the request is passed on whatever number it has.
  if (header.trnNumber < count || count < 1) {
    const ServerState& state = GetServerState();
    // The last argument is this server's inbox when there is one, otherwise an empty subject.
    mc::ELHandleEmailAlertRequest(header, c.replySubject.ToString(), c.session,
                                  state.ownInbox ? *state.ownInbox : kx_stream_ns::QELmSubject());
  }
}

void ConfigurationFileRequest(const DispatchContext& c) {
  mc::FTPQueueRequest(As<Header>(c), c.replySubject);
}

void ReplyTransferRequest(const DispatchContext& c) {
  // Only the header of the reply is queued, so both transfer handlers share one queue call; a
  // payload plays no part here.
  mc::FTPQueueRequest(As<Reply>(c).header, c.replySubject);
}

void LoginRequest(const DispatchContext& c) {
  const ServerState& state = GetServerState();
  Request& request = As<Request>(c);
  auto* login = request.PayloadAs<kx_core_ns::LoginReq>();
  if (login == nullptr) return;
  const int32_t exchange = request.header.exchange;
  // While the exchange is not served, or the server is not in the serving state, only
  // administrative traders get further. Others are dropped here without a reply, before their
  // password is touched.
  if (!IsServedExchange(exchange) || state.statusCode != kStatusServing) {
    if (!mc::IsAdministrativeTrader(login->memberId, login->groupId, login->traderId)) return;
  }
  // Old clients send the password in clear, without an enciphered block; taken only when the
  // setting allows it. Anything else that does not decipher leaves the password empty.
  const bool clearText = login->m_encryptedData.empty() && AcceptClearTextPasswords();
  // An empty block with the setting off also comes here, so a clear password is not taken as it
  // stands but has to pass Decrypt like the rest.
  if (!clearText) {
    int32_t capacity = sizeof login->passwd;
    if (!login->Decrypt(login->passwd, capacity)) {
      // Clears whatever the field held, be it clear text from the client or a partial result,
      // before the login service sees the request.
      std::memset(login->passwd, 0, sizeof login->passwd);
      SessionPublisher publisher(c.session);
      (void)kx_core_ns::DHSendParametersToClient(exchange, LocalAddress(), publisher,
                                                 kClientSubjectPrefix);
    }
  }
  // Also reached after a failed Decrypt, then with the zeroed password, so it is the login service
  // that decides on such a request. The wipe has to stay after this call, as the service reads the
  // password from the request.
  mc::ELHandleLoginRequest(request, c.replySubject.ToString(), c.session);
  // The login service holds its own copy; the deciphered password goes no further here.
  login->WipePasswords();
}

void LocalServersStatus(const DispatchContext& c) {
  ServerState& state = GetServerState();
  Reply& reply = As<Reply>(c);
  const int32_t exchange = reply.header.exchange;
  if (!kx_core_ns::IsKnownExchangeId(exchange)) kx_core_ns::AddExchangeId(exchange);
  auto* packets = reply.PayloadAs<kx_core_ns::SAR_StatusPKT>();
  const uint32_t count = packets == nullptr ? 0 : packets->GetSize();
  // A reply without packets has nothing to watch or store.
  if (count == 0) return;
  ProcessMonitor::Instance().AddProcesses(reply);
  // The test for zero above makes this first access valid.
  const uint32_t firstServer = packets->GetArray()[0].serverCode;
  // The first packet's server code decides what is stored. With statusCallerKind 1, or a code
  // other than 2 and 3, the whole reply is stored; with code 2 only the first packet; with code 3
  // none.
  if (state.statusCallerKind == 1 || (firstServer != 3 && firstServer != 2)) {
    GetStatusTable().HandleStatusPackets(1, reply);
  } else if (firstServer == 2) {
    // The cut is made on a copy, because the loop below still walks through all packets of the
    // original reply.
    Reply first(reply);
    first.header.nElements = 1;
    // A list of one packet is already right. A longer one is replaced by its first packet, so that
    // the payload agrees with the element count of 1 set above.
    if (auto* list = first.PayloadAs<kx_core_ns::SAR_StatusPKT>();
        list != nullptr && list->GetSize() > 1) {
      kx_core_ns::SAR_StatusPKT one(1);
      one.GetArray()[0] = list->GetArray()[0];
      first.SetPayload(&one, true);
    }
    GetStatusTable().HandleStatusPackets(1, first);
  }
  // Product tables are requested only while serving; the status above is stored in either case.
  if (state.statusCode != kStatusServing) return;
  for (uint32_t i = 0; i < count; ++i) {
    const kx_core_ns::StatusPKT& packet = packets->GetArray()[i];
    // A reference, so setting it changes the flag in the server state. Nothing here sets it back:
    // once a table has come in for the exchange, later status replies ask for no further one.
    int32_t& accepted = state.priceServerTableFlags[exchange];
    if (PriceServerTableReceived(exchange) != 0) accepted = 1;
    // The load call comes last because it starts the request; the tests before it must hold first.
    // The info line follows only when the call returns true.
    if (packet.serverCode == 1 && packet.status == 4 && accepted == 0 &&
        mc::PTLoadProdTable(exchange))
      RoutesMainLog().Log(kx_log::kSeverityInfo, 10136698,
                          "Requesting the %s Product Table from Price Server", Exchange(exchange));
  }
}

void ProcessRecords(const DispatchContext& c) {
  // Records are stored only under the caller kind that also makes LocalServersStatus store whole
  // replies; otherwise they are dropped.
  if (GetServerState().statusCallerKind == 1) GetStatusTable().StoreProcessInfo(As<Reply>(c));
}

void AccountUnlockFromClient(const DispatchContext& c) {
  ForwardAccountUnlock(As<Reply>(c), c.replySubject);
}

void KeyExchangeReply(const DispatchContext& c) {
  const auto* parameters = As<Reply>(c).PayloadAs<kx_core_ns::DHParam>();
  // Tested before the pending request is taken, so an empty reply leaves it open for a real
  // answer.
  if (parameters == nullptr || parameters->iPGParamsLen == 0) return;
  // Parameters nobody asked for are not taken.
  if (!TakePendingRequest(PendingRequest::kKeyExchange, parameters->iIPAddr)) return;
  if (!TakeKeyExchangeParameters(c)) return;
  RoutesDefaultLog().Log(kx_log::kSeverityInfo, 10136697,
                         "Received Diffie Hellman params from Velmserver %s",
                         DottedAddress(parameters->iIPAddr).c_str());
}

void InboxCurrencyTable(const DispatchContext& c) {
  const mc::CurrencyTableInfo received = mc::ReceivedCurrencyTable(*c.message);
  if (!received.valid) return;
  in_addr from{};
  // Pending requests are looked up by binary address, so the text is converted first. Text that is
  // not a dotted IPv4 address is dropped and takes no pending request.
  if (::inet_pton(AF_INET, received.address.c_str(), &from) != 1) return;
  // Only the answer to this server's own request, and only a newer table.
  if (!TakePendingRequest(PendingRequest::kCurrencyTable, from.s_addr)) return;
  // The pending request is already taken at this point, so an answer with an old table settles it
  // too. CurrencyBroadcast makes the same comparison but needs no pending request.
  if (received.updateCount <= mc::CurrencyTableUpdateCount()) return;
  mc::CCurrencyTableAssignAndSave(*c.message);
  RoutesMainLog().Log(kx_log::kSeverityInfo, 10136689,
                      "Received currency table from Velmserver with version %d",
                      received.updateCount);
}

void RiskFilesSetup(const DispatchContext& c) { mc::SendRiskFiles(*c.message, c.replySubject); }

// Class and code select a row together: KX_TRDLIMIT_REQUEST is listed once as a request and once
// as a reply. Rows may share a marker, as the five with 2488 do, and then the log names the group,
// not the code.
constexpr DispatchRow kInboxRoutes[] = {
    {Header::kClassCode, KX_CURRTBL_REQUEST, 2266, &CurrencyRequest},
    {Header::kClassCode, KX_TRDLIMIT_VALIDATION, 2292, &InboxValidation},
    {Header::kClassCode, KX_PRODTBL_UPDREQ, 2186, &InboxProductTableOffer},
    {Header::kClassCode, KX_ACCOUNT_REQUEST, 2209, &AccountRequest},
    {Header::kClassCode, KX_DH_REQUEST, 2223, &KeyExchangeRequest},
    {Header::kClassCode, KX_DH_INIT, 2240, &KeyExchangeInit},
    {Header::kClassCode, KX_ALERT_REQUEST, 2247, &AlertRequest},
    {Header::kClassCode, KX_LOAD_EXCHCFG, 2216, &ConfigurationFileRequest},
    {kRequestClass, KX_LOGIN_REQUEST, 2357, &LoginRequest},
    {kRequestClass, KX_TRDLIMIT_REQUEST, 2349, &TraderLimitReply},
    {kRequestClass, KX_ALL_TRADERS_REQUEST, 2349, &TraderLimitReply},
    {kReplyClass, KX_SRV_STAT_REPLY, 2523, &LocalServersStatus},
    {kReplyClass, KX_TRDLIMIT_REQUEST, 2488, &TraderLimitReply},
    {kReplyClass, KX_ALL_TRADERS_REQUEST, 2488, &TraderLimitReply},
    {kReplyClass, KX_ALL_TRADERS_BEGIN, 2488, &TraderLimitReply},
    {kReplyClass, KX_ALL_TRADERS_END, 2488, &TraderLimitReply},
    {kReplyClass, KX_ALL_TRADERS_REPLY, 2488, &TraderLimitReply},
    {kReplyClass, KX_PRODTBL_LOADREQ_FTP_BINARY, 2460, &ReplyTransferRequest},
    {kReplyClass, KX_UPDATE_EXCHCFG, 2467, &ReplyTransferRequest},
    {kReplyClass, KX_PROC_NAME_REPLY, 2599, &ProcessRecords},
    {kReplyClass, KX_PROC_STAT_REPLY, 2599, &ProcessRecords},
    {kReplyClass, KX_ACCOUNT_BEGIN, 2476, &AccountLockout},
    {kReplyClass, KX_ACCOUNT_REPLY, 2476, &AccountLockout},
    {kReplyClass, KX_ACCOUNT_END, 2476, &AccountLockout},
    {kReplyClass, KX_ACCOUNT_UNLOCK, 2427, &AccountUnlockFromClient},
    {kReplyClass, KX_DH_REPLY, 2495, &KeyExchangeReply},
    {TraderLimit::kClassCode, KX_TRDLIMIT_BEGIN, 2647, &TraderLimitReply},
    {LCTraderLimit::kClassCode, KX_TRDLIMIT_END, 2658, &TraderLimitReply},
    {LCTraderLimit::kClassCode, KX_EXCHTRD_BEGIN, 2658, &TraderLimitReply},
    {LCTraderLimit::kClassCode, KX_PRDLIMIT_BEGIN, 2658, &TraderLimitReply},
    {LCExchTraderLimitList::kClassCode, KX_EXCHTRD_REPLY, 2671, &TraderLimitReply},
    {LCExchTraderLimitList::kClassCode, KX_EXCHTRD_END, 2671, &TraderLimitReply},
    {LCProductLimitList::kClassCode, KX_PRDLIMIT_REPLY, 2683, &TraderLimitReply},
    {LCProductLimitList::kClassCode, KX_PRDLIMIT_END, 2683, &TraderLimitReply},
    {kCurrencyTableClass, kAnyTrnCode, 2169, &InboxCurrencyTable},
    {kx_core_ns::EmailAlert::kClassCode, KX_ALERT_BEGIN, 2629, &AlertMessage},
    {kx_core_ns::EmailAlert::kClassCode, KX_ALERT_REPLY, 2629, &AlertMessage},
    {kx_core_ns::EmailAlert::kClassCode, KX_ALERT_END, 2629, &AlertMessage},
    {kDataStreamSetupRequestClass, kAnyTrnCode, 2157, &RiskFilesSetup},
};

// The classes the listeners receive register themselves from their own units; naming their type
// information links those units into the program.
[[gnu::used]] const std::type_info* const kReceivedClasses[] = {
    &typeid(TraderLimit),
    &typeid(LCTraderLimit),
    &typeid(LCExchTraderLimitList),
    &typeid(LCProductLimitList),
    &typeid(kx_deprecated_core_ns::TrdLimitDel),
    &typeid(kx_core_ns::EmailAlert),
    &typeid(kx_core_ns::Process),
    &typeid(kx_connectivity_ns::LoginData),
    &typeid(kx_core_ns::LogFileReq),
    &typeid(kx_core_ns::DHParam),
    &typeid(kx_core_ns::SAR_StatusPKT),
    &typeid(kx_core_ns::SAR_ProcessInfo),
    &typeid(kx_core_ns::SAR_Account),
};

}  // namespace

// The tables have static storage, so these spans stay valid for the whole run and callers need no
// copy.
std::span<const DispatchRow> ServerStatusRoutes() { return kServerStatusRoutes; }
std::span<const DispatchRow> PeerRoutes() { return kPeerRoutes; }
std::span<const DispatchRow> LocalServerRoutes() { return kLocalServerRoutes; }
std::span<const DispatchRow> AdministrationRoutes() { return kAdministrationRoutes; }
std::span<const DispatchRow> InboxRoutes() { return kInboxRoutes; }

}  // namespace kx_server_ns
