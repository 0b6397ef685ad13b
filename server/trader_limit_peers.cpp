#include "server/trader_limit_peers.h"

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "core/log/escaped_text.h"
#include "core/log/logger.h"
#include "core/sys/critical_section_lock.h"
#include "platform/atomic_file.h"
#include "risk/all_traders.h"
#include "risk/lc_exch_trader_limit_list.h"
#include "risk/lc_product_limit_list.h"
#include "risk/lc_trader_info.h"
#include "risk/lc_trader_limit.h"
#include "risk/limit_transactions.h"
#include "risk/risk_audit.h"
#include "risk/trader_entry_updates.h"
#include "risk/trader_limit.h"
#include "risk/trader_limit_file.h"
#include "risk/trader_table.h"
#include "risk/traders_list_file.h"
#include "server/acknowledged_changes.h"
#include "server/handler_support.h"
#include "server/peer_table.h"
#include "server/risk_file_transfer.h"
#include "server/server_state.h"
#include "server/server_timers.h"
#include "server/status_publisher.h"
#include "stream/carriers.h"
#include "stream/sar_array.h"
#include "stream/stream_exceptions.h"
#include "stream/trn_code_values.h"

namespace kx_server_ns {

namespace tl = kx_deprecated_core_ns;
namespace codes = kx_stream_ns;
using kx_core_ns::Reply;
using kx_core_ns::Request;

namespace {

struct FetchState {
  uint32_t cursor = 0;         // table position of the trader last requested
  std::string currentKey;      // trader whose lists are arriving
  bool auditOpen = false;      // the audit entry the fetch opened is still open
  int32_t partnerCounter = 0;  // the partner's global counter, taken once all is stored
  // The traders before the list came, and this server's counter when it was applied: what the
  // fetch removes, brings back or rewrites of changes acknowledged here is said as it does so.
  std::vector<std::string> before;
  int32_t ownCounter = 0;
};
FetchState g_fetch;

bool TimeoutRunning(const Timeout* timeout) { return timeout != nullptr && timeout->IsRunning(); }
bool FetchRunning() { return TimeoutRunning(GetServerState().trdLimitReqTimeout); }
bool ChangeRunning() { return TimeoutRunning(GetServerState().trdLimitVmrTimeout); }

kx_stream_ns::QELmSubject OwnInbox() {
  const ServerState& state = GetServerState();
  return state.ownInbox ? *state.ownInbox : kx_stream_ns::QELmSubject();
}

std::string TextOf(const Request& request) {
  auto* text = request.PayloadAs<kx_core_ns::SAR_char>();
  if (text == nullptr || text->GetArray() == nullptr) return {};
  return std::string(text->GetArray(), strnlen(text->GetArray(), text->GetSize()));
}

void Forward(kx_stream_ns::QELmSession& session, kx_stream_ns::Streamable& message) {
  PublishToSubject(message, session, kLocalServersSubject, kx_stream_ns::QELmSubject());
}

// Replaces the file at `path` with what `encode` writes: "" once it is in place, else why not
// (the old file then stays).
std::string Store(const std::string& path, const std::function<bool(std::ostream&)>& encode) {
  if (path.empty()) return "no data directory";
  errno = 0;
  kx_platform_ns::AtomicFileReplacement file(path);
  if (file.IsOpen()) {
    if (!encode(file.Stream())) return "the data could not be encoded";
    if (file.Commit()) return "";
  }
  return std::strerror(errno != 0 ? errno : EIO);
}

std::string StoreTradersList() {
  return Store(tl::TLTradersFilePath(), [](std::ostream& out) {
    tl::TLEncodeTradersFile(out);
    return true;
  });
}

// The trader's risk file as it is written: "" once in `text`, else why not.
std::string RiskFileText(const std::string& key, std::string& text) {
  std::ostringstream out;
  kx_coreutils_ns::CriticalSectionLock lock(tl::TLGetTraderTableLock());
  const tl::TraderDB* entry = tl::TLFindTrader(key.c_str());
  if (entry == nullptr || !tl::TLEncodeTraderLimitFile(*entry, out))
    return "the data could not be encoded";
  text = out.str();
  return "";
}

// A file of the fetch could not be written: the log and the fetch's audit entry say why, and the
// fetch ends with the counters as stored, so that the next resynchronisation fetches again.
void FetchNotStored(int32_t id, const std::string& what, const std::string& reason) {
  const std::string text = what + " from Velmserver " +
                           DottedAddress(GetServerState().limitTransferPartner) +
                           " not stored, the fetch ends: " + reason;
  kx_log::GetMainLog().Log(kx_log::kSeverityError, id, "%s", text.c_str());
  if (g_fetch.auditOpen) tl::TLWriteAuditNote(text);
  EndLimitFetch();
}

// Every trader's risk file is stored: the list takes the partner's global counter.
void CompleteFetch() {
  const int32_t own = tl::TLGetUpdateCounter();
  tl::TLSetUpdateCounter(g_fetch.partnerCounter);
  const std::string reason = StoreTradersList();
  if (!reason.empty()) {
    tl::TLSetUpdateCounter(own);
    FetchNotStored(10136951, "Traders list", reason);
    return;
  }
  // This server holds the partner's data now: what was acknowledged here is in it or was said.
  ForgetChangesAcknowledgedHere();
  EndLimitFetch();
}

// A message for this server gets through while a fetch runs and no client change does; else it
// ends the fetch.
bool FetchAccepts() {
  if (ChangeRunning() || !FetchRunning()) {
    EndLimitFetch();
    return false;
  }
  return true;
}

void AnswerPeer(kx_stream_ns::QELmSession& session, const Request& request,
                const std::string& replySubject) {
  const int32_t code = request.header.trnCode;
  if (code != codes::KX_TRDLIMIT_REQUEST && code != codes::KX_ALL_TRADERS_REQUEST) return;
  const auto requester = static_cast<uint32_t>(request.header.requestId);
  if (!IsAllowedPeer(requester)) {
    kx_log::GetMainLog().Log(kx_log::kSeverityWarning, 10136912,
                             "Ignoring request %d from %s: not a listed peer", code,
                             DottedAddress(requester).c_str());
    return;
  }
  if (code == codes::KX_TRDLIMIT_REQUEST) {
    if (LimitTransferInProgress()) return;
    tl::LCTraderLimit limit{tl::TrdLimitHeader(request.header)};
    limit.szLimitTrader = TextOf(request);
    in_addr client{};
    client.s_addr = requester;
    limit.SetClientIP(client);
    tl::TLSendTraderLimits(limit, session, replySubject);
    return;
  }
  if (LimitTransferInProgress()) {
    const std::string text = std::string("All trader request failed with the timer states ") +
                             "s_pTrdLimitReqTimeout: " + (FetchRunning() ? "1" : "0") +
                             " s_pTrdLimitVmrTimeout: " + (ChangeRunning() ? "1" : "0");
    kx_log::GetMainLog().Log(kx_log::kSeverityInfo, 10136829, "%s", text.c_str());
    return;
  }
  tl::TLSendAllTraders(session, replySubject, request.header.requestId, nullptr);
}

// Says, written to the main log's file before the list that removes or brings them back is
// stored, the changes acknowledged here among the traders the list removed or brought back;
// returns them, to be forgotten once the list is stored.
std::vector<std::string> NoteListApplied(int32_t partnerCounter) {
  const std::vector<std::string> after = HeldTraderKeys();
  g_fetch.ownCounter = tl::TLGetUpdateCounter();
  g_fetch.partnerCounter = partnerCounter;
  return SayAcknowledgedChangesLost(GetServerState().limitTransferPartner, g_fetch.ownCounter,
                                    partnerCounter, {}, KeysLacking(g_fetch.before, after),
                                    KeysLacking(after, g_fetch.before));
}

void ApplyAllTraders(const Reply& reply) {
  const int32_t code = reply.header.trnCode;
  if (code != codes::KX_ALL_TRADERS_BEGIN && code != codes::KX_ALL_TRADERS_REPLY &&
      code != codes::KX_ALL_TRADERS_END)
    return;
  if (static_cast<uint32_t>(reply.header.requestId) != LocalAddress()) return;
  if (!FetchAccepts()) return;
  if (code == codes::KX_ALL_TRADERS_BEGIN) {
    g_fetch.before = HeldTraderKeys();
    tl::TLMarkAllTradersDeleted();
    return;
  }
  tl::TLApplyAllTradersList(reply);
  if (code != codes::KX_ALL_TRADERS_END) return;
  in_addr partner{};
  partner.s_addr = GetServerState().limitTransferPartner;
  g_fetch.auditOpen = tl::TLOpenRiskAudit(partner, "", tl::kAuditFromPeer) == 1;
  tl::TLPurgeDeletedTraders();
  const std::vector<std::string> said = NoteListApplied(reply.header.connectionId);
  // The list names the partner's traders now but keeps this server's counter until every
  // trader's risk file is stored: a fetch that stops half-way is fetched again.
  const std::string reason = StoreTradersList();
  if (!reason.empty()) {
    FetchNotStored(10136951, "Traders list", reason);
    return;
  }
  ForgetAcknowledgedTraders(said);
  if (RequestNextTraderLimits(0) == 0) CompleteFetch();
}

// The end of one trader's train from the partner: the trader's file is written and the next
// trader requested.
void TraderReceived(kx_stream_ns::QELmSession& session, tl::LCTraderLimit& end) {
  const std::string key = end.szLimitTrader;
  tl::LCTraderInfo info;
  if (tl::TLGetTraderInfo(key.c_str(), &info) != 1) {
    EndLimitFetch();
    return;
  }
  const int32_t counter = tl::TLGetTraderUpdateCounter(key.c_str());
  tl::TLSetTraderUpdateCounter(key.c_str(), end.connectionId);
  const std::string path = tl::TLTraderFilePath(key.c_str(), "rsk");
  std::string text;
  std::string reason = RiskFileText(key, text);
  if (reason.empty()) {
    // The change acknowledged here that the new file replaces is said before the file is
    // stored, and forgotten once it is.
    std::string held;
    const std::vector<std::string> said =
        tl::TLReadDataFile(path, held) >= 0 && tl::TLSameTraderLimits(held, text)
            ? std::vector<std::string>()
            : SayAcknowledgedChangesLost(GetServerState().limitTransferPartner, g_fetch.ownCounter,
                                         g_fetch.partnerCounter, {key}, {}, {});
    reason = Store(path, [&text](std::ostream& out) { return static_cast<bool>(out << text); });
    if (reason.empty()) ForgetAcknowledgedTraders(said);
  }
  if (!reason.empty()) {
    // Neither passed on nor counted: the trader's file and counter stay as stored.
    tl::TLSetTraderUpdateCounter(key.c_str(), counter);
    FetchNotStored(10136952, "Limits of " + kx_log::EscapeControlBytes(key), reason);
    return;
  }
  tl::TLSetTraderModified(key.c_str(), 0);
  kx_log::GetMainLog().Log(kx_log::kSeverityInfo, 10136755, "Received %s LIMITS from Velmserver %s",
                           kx_log::EscapeControlBytes(key).c_str(),
                           DottedAddress(end.GetIP().s_addr).c_str());
  Forward(session, end);
  if (RequestNextTraderLimits(1) == 0) CompleteFetch();
}

void ApplyTrain(kx_stream_ns::QELmSession& session, tl::TrdLimitHeader& message) {
  if (message.GetClientIP().s_addr != LocalAddress()) return;
  const int32_t code = message.trnCode;
  const bool fromPartner = message.GetIP().s_addr == GetServerState().limitTransferPartner;
  // Several peers answer a single-trader request; only the partner's END counts.
  if (code == codes::KX_TRDLIMIT_END && !fromPartner) return;
  if (!FetchAccepts()) return;
  // Another peer's train could hold older data than the partner's: it is not applied.
  if (!fromPartner) return;
  std::string& key = g_fetch.currentKey;
  auto* limit = dynamic_cast<tl::LCTraderLimit*>(&message);
  auto* accounts = dynamic_cast<tl::LCExchTraderLimitList*>(&message);
  auto* products = dynamic_cast<tl::LCProductLimitList*>(&message);
  switch (code) {
    case codes::KX_TRDLIMIT_BEGIN:
      if (auto* trader = dynamic_cast<tl::TraderLimit*>(&message)) {
        tl::TLAcceptTraderLimit(*trader, nullptr, nullptr, nullptr);
        Forward(session, message);
      }
      return;
    case codes::KX_EXCHTRD_BEGIN:
    case codes::KX_PRDLIMIT_BEGIN:
      if (limit == nullptr) return;
      key = limit->szLimitTrader;
      if (code == codes::KX_EXCHTRD_BEGIN)
        tl::TLMarkExchTradersDeleted(key.c_str());
      else
        tl::TLMarkProductLimitsDeleted(key.c_str());
      Forward(session, message);
      return;
    case codes::KX_EXCHTRD_REPLY:
    case codes::KX_EXCHTRD_END:
      if (accounts == nullptr) return;
      tl::TLUpdateExchTraders(key.c_str(), accounts->exchTraderVec);
      if (code == codes::KX_EXCHTRD_END) tl::TLPurgeDeletedExchTraders(key.c_str());
      Forward(session, message);
      if (code == codes::KX_EXCHTRD_END) key.clear();
      return;
    case codes::KX_PRDLIMIT_REPLY:
    case codes::KX_PRDLIMIT_END:
      if (products == nullptr) return;
      tl::TLUpdateProductLimits(key.c_str(), products->prodLimitList);
      if (code == codes::KX_PRDLIMIT_END) tl::TLPurgeDeletedProductLimits(key.c_str());
      Forward(session, message);
      if (code == codes::KX_PRDLIMIT_END) key.clear();
      return;
    case codes::KX_TRDLIMIT_END:
      if (limit != nullptr) TraderReceived(session, *limit);
      return;
    default:
      return;
  }
}

}  // namespace

void HandleTraderLimitReply(kx_stream_ns::QELmSession& session, kx_stream_ns::Streamable& received,
                            const kx_stream_ns::QELmSubject& replySubject) {
  kx_stream_ns::Streamable* message = &received;
  if (auto* request = dynamic_cast<Request*>(message)) {
    AnswerPeer(session, *request, replySubject.ToString());
  } else if (auto* answer = dynamic_cast<Reply*>(message)) {
    ApplyAllTraders(*answer);
  } else if (auto* train = dynamic_cast<tl::TrdLimitHeader*>(message)) {
    ApplyTrain(session, *train);
  }
}

int RequestAllTraders(const std::string& peerSubject, uint32_t peerAddress, int32_t trnCode) {
  ServerState& state = GetServerState();
  if (!state.ready || !state.session) return 0;
  Logged(10136714, 10136715, [&] {
    Request request;
    request.header.trnCode = trnCode;
    request.header.requestId = static_cast<int32_t>(LocalAddress());
    kx_stream_ns::QELmSender sender = state.session->CreateSender(peerSubject);
    sender.SendWithReply(OwnInbox(), request);
  });
  if (trnCode == codes::KX_ALL_TRADERS_REQUEST) {
    if (state.trdLimitReqTimeout != nullptr) state.trdLimitReqTimeout->Arm();
    kx_log::GetMainLog().Log(kx_log::kSeverityInfo, 10136716,
                             "Requesting all Traders from Velmserver %s",
                             DottedAddress(peerAddress).c_str());
  }
  return 1;
}

int RequestNextTraderLimits(int next) {
  ServerState& state = GetServerState();
  char key[tl::kTraderKeySize + 1] = {};
  const int found = next != 0 ? tl::TLGetNextTrader(key, g_fetch.cursor)
                              : tl::TLGetFirstTrader(key, g_fetch.cursor);
  if (found == 0) return 0;
  const uint32_t partner = GetServerState().limitTransferPartner;
  Logged(10136717, 10136718, [&] {
    if (!state.session) return;
    kx_core_ns::SAR_char text(kTraderKeyTextSize);
    std::memcpy(text.GetArray(), key,
                std::min<size_t>(strnlen(key, sizeof key), kTraderKeyTextSize - 1));
    Request request(&text);
    request.header.trnCode = codes::KX_TRDLIMIT_REQUEST;
    request.header.requestId = static_cast<int32_t>(LocalAddress());
    request.header.connectionId = static_cast<int32_t>(partner);
    kx_stream_ns::QELmSender sender = state.session->CreateSender(kPeerLimitSubject);
    sender.SendWithReply(OwnInbox(), request);
  });
  if (state.trdLimitReqTimeout != nullptr) {
    state.trdLimitReqTimeout->Cancel();
    state.trdLimitReqTimeout->Arm();
  }
  kx_log::GetDefaultLogger().Log(kx_log::kSeverityError, 10136719, "Loading %s LIMITS from %s",
                                 kx_log::EscapeControlBytes(key).c_str(),
                                 DottedAddress(partner).c_str());
  return 1;
}

bool LimitTransferInProgress() { return FetchRunning() || ChangeRunning(); }
bool ClientChangeInProgress() { return ChangeRunning(); }

void EndLimitFetch() {
  if (Timeout* fetch = GetServerState().trdLimitReqTimeout) fetch->Cancel();
  g_fetch.currentKey.clear();
  if (!g_fetch.auditOpen) return;
  g_fetch.auditOpen = false;
  // A client's change opens its own audit entry, which replaced the fetch's: it stays open.
  if (!ChangeRunning()) tl::TLCloseRiskAudit();
}

void CheckLimitFetchEnded() {
  if (g_fetch.auditOpen && !FetchRunning()) EndLimitFetch();
}

void ResetTraderLimitPeers() { g_fetch = FetchState{}; }

}  // namespace kx_server_ns
