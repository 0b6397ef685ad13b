#include "server/client_change.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/log/escaped_text.h"
#include "core/log/logger.h"
#include "risk/lc_exch_trader_limit_list.h"
#include "risk/lc_product_limit_list.h"
#include "risk/lc_trader_limit.h"
#include "risk/trader_key.h"
#include "risk/trader_limit.h"
#include "risk/trader_table.h"
#include "risk/trader_validation.h"
#include "risk/trd_limit_del.h"
#include "server/handler_support.h"
#include "server/module_calls.h"
#include "server/peer_table.h"
#include "server/risk_file_transfer.h"
#include "server/risk_file_unpack.h"
#include "server/server_clock.h"
#include "server/server_settings.h"
#include "server/server_state.h"
#include "server/server_timers.h"
#include "server/status_publisher.h"
#include "server/trader_limit_peers.h"
#include "server/updated_traders.h"
#include "stream/carriers.h"
#include "stream/header.h"
#include "stream/trn_code_values.h"

namespace kx_server_ns {

// The transaction codes by name.
using namespace kx_stream_ns;  // NOLINT(build/namespaces)

bool ChangeAnswers::NearLoss() const {
  return GetServerClock().NowSeconds() - m_droppedAt <= kLossSeconds;
}

// At the bound the record heard from longest ago gives way; when it still owed a failure, that
// failure is kept as one tied to no client: each client's next validation (a new one's first)
// answers LC_ERROR rather than one of them success.
ChangeAnswers::Client& ChangeAnswers::Touch(const ClientId& client) {
  auto found = m_clients.find(client);
  if (found == m_clients.end()) {
    if (m_clients.size() >= kMaxClients) {
      const auto oldest = std::min_element(
          m_clients.begin(), m_clients.end(),
          [](const auto& a, const auto& b) { return a.second.touched < b.second.touched; });
      if (oldest->second.owed != 0 || oldest->second.lost) m_forgotten = ++m_events;
      m_clients.erase(oldest);
    }
    found = m_clients.emplace(client, Client{}).first;
  }
  Client& entry = found->second;
  if (NearLoss()) entry.lost = true;
  entry.touched = ++m_events;
  return entry;
}

void ChangeAnswers::Started(const ClientId& client, const std::string& user) {
  Client& entry = Touch(client);
  const std::string kept = user.substr(0, kUserChars);
  if (entry.tied && entry.user != kept) entry.twoUsers = true;
  entry.tied = true;
  entry.user = kept;
  entry.starts = std::min<uint32_t>(entry.starts + 1, 2);
  entry.echo = false;
}

void ChangeAnswers::Deleted(const ClientId& client) { Touch(client); }

void ChangeAnswers::Failed(const ClientId& client) {
  Client& entry = Touch(client);
  entry.owed = std::max<uint32_t>(entry.owed, entry.twoUsers ? 2 : 1);
  entry.failed = entry.touched;
  entry.failedAt = GetServerClock().NowSeconds();
}

void ChangeAnswers::Shared(const ClientId& client) {
  Client& entry = Touch(client);
  entry.owed = std::max<uint32_t>(entry.owed, 1) + 1;
  entry.failed = entry.touched;
  entry.failedAt = GetServerClock().NowSeconds();
}

// A whole train, START to END, of any client may be gone, so every client's first validation
// after it answers LC_ERROR, however late it comes: each remembered client is marked, and one not
// remembered is told at its first validation, which then remembers it.
void ChangeAnswers::Unheard() {
  m_unheard = ++m_events;
  for (auto& [id, entry] : m_clients) entry.lost = true;
}

void ChangeAnswers::Dropped() {
  m_droppedAt = GetServerClock().NowSeconds();
  Unheard();
}

int32_t ChangeAnswers::Answer(const ClientId& client, int32_t result) {
  Client& entry = Touch(client);
  const uint64_t since = entry.validated;
  // Two users under one id validate in an order nobody can see: a failure answers all of that
  // id's validations for a while, not only the next two.
  const bool sharedFailure =
      entry.twoUsers && GetServerClock().NowSeconds() - entry.failedAt <= kLossSeconds;
  bool failed = entry.owed != 0 || entry.lost || entry.echo || sharedFailure ||
                since < m_forgotten || since < m_unheard;
  // An id that sent no START may be any client's (clients need not send their address): a
  // failure since its last validation that its own client's validation has not taken answers it
  // too, and stays for that client.
  if (!entry.tied)
    failed = failed || std::any_of(m_clients.begin(), m_clients.end(), [&](const auto& other) {
               return other.second.owed != 0 && other.second.failed > since;
             });
  entry.echo = entry.owed == 1 && entry.starts > 1;
  if (entry.owed != 0) --entry.owed;
  entry.starts = 0;
  entry.lost = false;
  entry.validated = entry.touched;
  return failed ? kx_deprecated_core_ns::LC_ERROR : result;
}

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

constexpr const char* kAdministrationSubject = "KXQEL.VS.VQ.0";

kx_log::Logger& ChangeMainLog() { return kx_log::GetMainLog(); }
kx_log::Logger& ChangeDefaultLog() { return kx_log::GetDefaultLogger(); }

ClientChange* g_change = new ClientChange;  // lives to process exit: timers may still read it

// A change of the client was not stored here: its validation fails, and a peer that stored it
// leaves the two servers' files apart at one count unless they are compared.
void NotStoredHere(const ClientId& client) {
  g_change->answers.Failed(client);
  ComparePeersAfterChangeNotStored();
}

template <typename T>
T& MessageAs(const DispatchContext& c) {
  return static_cast<T&>(*c.message);
}

void PassToLocalServers(kx_stream_ns::Streamable& message, kx_stream_ns::QELmSession& session) {
  PublishToSubject(message, session, kLocalServersSubject, kx_stream_ns::QELmSubject());
}

// The local servers were given the records of the change's traders as they came: each undone
// trader's stored state goes to them again, its limits or, for a trader that is not stored, its
// deletion.
void TellLocalServersStoredState(kx_stream_ns::QELmSession& session,
                                 const std::vector<std::string>& keys,
                                 const TrdLimitHeader& header) {
  ClientChange& change = *g_change;
  in_addr local{};
  local.s_addr = LocalAddress();
  for (const std::string& key : keys) {
    kx_deprecated_core_ns::LCTraderInfo known;
    if (kx_deprecated_core_ns::TLGetTraderInfo(key.c_str(), &known) == 1) {
      LCTraderLimit stored{header};
      stored.szLimitTrader = key;
      mc::TLSendTraderLimits(stored, session, kLocalServersSubject);
      continue;
    }
    kx_deprecated_core_ns::TrdLimitDel deletion;
    deletion.SetIP(local);
    std::strncpy(deletion.szTrader, key.c_str(), sizeof deletion.szTrader - 1);
    std::strncpy(deletion.szAdmin, change.user.c_str(), sizeof deletion.szAdmin - 1);
    Request request;
    request.header.trnCode = KX_TRDLIMIT_DELETE;
    request.header.connectionId = static_cast<int32_t>(change.client.address);
    request.SetPayload(&deletion, false);
    PassToLocalServers(request, session);
  }
}

// A record of the change in progress: from the partner's address, with the reply subject of
// its START.
bool FromPartner(const DispatchContext& c) {
  const ServerState& state = GetServerState();
  ClientChange& change = *g_change;
  const auto& header = MessageAs<TrdLimitHeader>(c);
  return ClientChangeInProgress() && header.GetIP().s_addr == state.limitTransferPartner &&
         c.replySubject.ToString() == change.client.reply;
}

// A record of the client's change: its BEGIN names the change's trader, every later record must
// name the same one. Any other is refused, not applied nor passed on, and fails the change; the
// first refusal of a change is logged.
bool TakeChangeRecord(const std::string& key, bool begin) {
  ClientChange& change = *g_change;
  if (!change.refused) {
    if (begin && !change.trader) change.trader = key;
    if (change.trader && *change.trader == key) return true;
    ChangeMainLog().Log(
        kx_log::kSeverityError, 10136839, "Limit record for %s from Velmora %s refused: %s",
        kx_log::EscapeControlBytes(key.substr(0, kx_deprecated_core_ns::kTraderKeySize)).c_str(),
        DottedAddress(change.client.address).c_str(),
        change.trader ? "its change is about another trader" : "its change has no BEGIN");
  }
  change.refused = true;
  return false;
}

// A list's BEGIN: once taken as a record of the change, its trader is the one the list's REPLY
// and END apply to, and its entries of that kind are marked for the END's purge.
void ListBegin(const DispatchContext& c, int (*markDeleted)(const std::string&)) {
  if (!FromPartner(c)) return;
  ClientChange& change = *g_change;
  const std::string& key = MessageAs<LCTraderLimit>(c).szLimitTrader;
  change.currentTraderKey.clear();
  if (!TakeChangeRecord(key, false)) return;
  change.currentTraderKey = key;
  mc::TLKeepTraderBeforeChange(change.currentTraderKey);
  markDeleted(change.currentTraderKey);
  PassToLocalServers(*c.message, c.session);
}

}  // namespace

namespace {

// The traders that a validation of `client` leaves modified for their own clients, each with its
// mark, their marks cleared until the validation is done: the trader of another client's change in
// progress, applied from its BEGIN but not stored, and the traders other clients' changes stored
// that their validations have not validated yet. The entries of `client`'s own stored traders,
// and of traders gone from the table, go.
std::vector<std::pair<std::string, int32_t>> HoldOtherClientsTraders(const ClientId& client) {
  ClientChange& change = *g_change;
  std::vector<std::pair<std::string, int32_t>> held;
  // The change in progress keeps its trader whatever its mark, as it may still be modified.
  if (ClientChangeInProgress() && change.trader) held.emplace_back(*change.trader, 1);
  kx_coreutils_ns::CriticalSectionLock lock(kx_deprecated_core_ns::TLGetTraderTableLock());
  for (auto it = change.unvalidated.begin(); it != change.unvalidated.end();) {
    kx_deprecated_core_ns::TraderDB* entry = kx_deprecated_core_ns::TLFindTrader(it->first.c_str());
    if (entry == nullptr || it->second == client) {
      it = change.unvalidated.erase(it);
      continue;
    }
    if (entry->iIsModified != 0 && (held.empty() || held.front().first != it->first))
      held.emplace_back(it->first, entry->iIsModified);
    ++it;
  }
  for (const auto& [key, mark] : held) kx_deprecated_core_ns::TLSetTraderModified(key.c_str(), 0);
  return held;
}

}  // namespace

// Validation of the client's modified traders; the result goes on the administration subject
// (with the client's connection id) or to the reply subject.
void ChangeValidation(const DispatchContext& c, bool administration) {
  ClientChange& change = *g_change;
  const Header& incoming = MessageAs<Header>(c);
  const ClientId client{static_cast<uint32_t>(incoming.connectionId), c.replySubject.ToString()};
  // Only the partner's id ends the change in progress; it may be the partner or another client
  // of its host, so both are told of the undone change.
  if (ClientChangeInProgress() && client == change.client) {
    EndClientChange(c.session, "the change was validated before its end");
    change.answers.Shared(client);
  }
  // Another client's change goes on with its audit entry open; its trader, like the traders other
  // clients stored and have not validated, is neither validated, cleared nor announced here: each
  // stays for its own client's validation, which answers the rules it breaks.
  if (!ClientChangeInProgress()) mc::TLCloseRiskAudit();
  const auto held = HoldOtherClientsTraders(client);
  std::vector<std::string> names;
  const int result = change.answers.Answer(client, mc::TLValidateModifiedTraders(names));
  Header answer;
  answer.trnCode = KX_TRDLIMIT_VALIDATION;
  answer.trnNumber = result;
  if (administration) {
    answer.requestId = incoming.connectionId;
    SendLogged(c.session, kAdministrationSubject, answer, 10136618, 10136619);
  } else {
    SendLogged(c.session, c.replySubject.ToString(), answer, 10136620, 10136621);
  }
  PublishUpdatedTraders(names, result == -1 ? 0 : incoming.connectionId,
                        result == -1 ? 0 : incoming.nElements);
  mc::TLClearModifiedFlags();
  for (const auto& [key, mark] : held)
    kx_deprecated_core_ns::TLSetTraderModified(key.c_str(), mark);
}

void DeleteTrader(const DispatchContext& c) {
  Request& request = MessageAs<Request>(c);
  const auto* deletion = request.PayloadAs<kx_deprecated_core_ns::TrdLimitDel>();
  if (deletion == nullptr) return;
  const std::string trader(deletion->szTrader,
                           strnlen(deletion->szTrader, sizeof deletion->szTrader));
  const uint32_t address = static_cast<uint32_t>(request.header.connectionId);
  const ClientId client{address, c.replySubject.ToString()};
  // A deletion during a transfer would be undone or half-copied by it, and one while a peer is
  // ahead undone by the fetch from it.
  if (LimitTransferInProgress() || !IsAdministrationAddressAllowed(address) ||
      PeerAheadRefusesClientChange(address)) {
    ChangeDefaultLog().Log(
        kx_log::kSeverityWarning, 10136833, "Refused deletion of %s LIMITS from %s",
        kx_log::EscapeControlBytes(trader).c_str(), DottedAddress(address).c_str());
    // A deletion not made is its client's failure: its next validation must not answer success.
    NotStoredHere(client);
    return;
  }
  std::string reason;
  bool stored = NoteChangeAcknowledgedHere(trader, reason);
  if (stored) {
    mc::TLBackupTradersFile();
    const std::string admin(deletion->szAdmin,
                            strnlen(deletion->szAdmin, sizeof deletion->szAdmin));
    mc::TLOpenRiskAudit(address, admin + " (claimed)", 0);
    // The list is written inside the audit period, so that a failure is noted there; a deletion
    // that cannot be stored is undone and neither passed on nor echoed to the clients.
    stored = mc::TLDeleteTraderStored(trader, reason);
    mc::TLCloseRiskAudit();
  }
  if (!stored) {
    ChangeMainLog().Log(kx_log::kSeverityError, 10136838,
                        "Deletion from Velmora %s not stored, the trader is kept: %s",
                        DottedAddress(address).c_str(), reason.c_str());
    NotStoredHere(client);
    return;
  }
  g_change->unvalidated.erase(trader);
  g_change->answers.Deleted(client);
  PassToLocalServers(request, c.session);
  in_addr local{};
  local.s_addr = LocalAddress();
  if (deletion->IsClientIP(local))
    SendLogged(c.session, kAdministrationSubject, request, 10136808, 10136809);
  ChangeMainLog().Log(kx_log::kSeverityInfo, 10136673, "Deleting %s LIMITS",
                      kx_log::EscapeControlBytes(trader).c_str());
}

void ChangeStart(const DispatchContext& c) {
  ServerState& state = GetServerState();
  ClientChange& change = *g_change;
  Reply& reply = MessageAs<Reply>(c);
  const uint32_t address = static_cast<uint32_t>(reply.header.requestId);
  const ClientId client{address, c.replySubject.ToString()};
  const std::string user = TextPayload(reply);
  // A failure this client's validation has not taken stays: the validation answers for every
  // trader since the last one.
  change.answers.Started(client, user);
  // A START that is not taken leaves its client's records unapplied: that client's failure.
  if (ClientChangeInProgress()) {
    if (client == change.client) {
      // The partner's id while its change runs: another client of its host, or the partner out
      // of turn. Neither can be told apart, so the change is undone and both are told.
      EndClientChange(c.session, "another change from its address started before its end");
      change.answers.Shared(client);
      ComparePeersAfterChangeNotStored();
    } else {
      NotStoredHere(client);
    }
    return;
  }
  if (!IsAdministrationAddressAllowed(address)) {
    ChangeDefaultLog().Log(kx_log::kSeverityWarning, 10136835, "Refused limit change from %s",
                           DottedAddress(address).c_str());
    NotStoredHere(client);
    return;
  }
  if (PeerAheadRefusesClientChange(address)) return NotStoredHere(client);
  // A fetch of all traders still running would apply a list asked for before this change.
  if (LimitTransferInProgress()) EndLimitFetch();
  // Whatever an earlier change left unstored is undone before this one begins.
  EndClientChange(c.session, "a new change started before the last one's end");
  // The name is the client's word only.
  mc::TLOpenRiskAudit(address, user + " (claimed)", 0);
  state.limitTransferPartner = address;
  change.client = client;
  change.user = user;
  if (state.trdLimitVmrTimeout != nullptr) state.trdLimitVmrTimeout->Arm();
}

void ChangeTraderBegin(const DispatchContext& c) {
  if (!FromPartner(c)) return;
  auto& record = MessageAs<TraderLimit>(c);
  const std::string key = kx_deprecated_core_ns::TLMakeTraderKey(record.stTraderInfo);
  if (!TakeChangeRecord(key, true)) return;
  mc::TLKeepTraderBeforeChange(key);
  mc::TLAcceptTraderLimit(record);
  PassToLocalServers(*c.message, c.session);
}

void ChangeTraderEnd(const DispatchContext& c) {
  ServerState& state = GetServerState();
  ClientChange& change = *g_change;
  auto& limit = MessageAs<LCTraderLimit>(c);
  // An END that is not taken (its change timed out or was ended, or its START was ignored) leaves
  // its trader unstored: that client's failure, so that its next validation answers LC_ERROR
  // however many validations came between its START and this END. The record is one per address
  // in the bounded client memory (its oldest failures are kept for everyone at the bound).
  if (!FromPartner(c)) {
    NotStoredHere({limit.GetIP().s_addr, c.replySubject.ToString()});
    return;
  }
  state.trdLimitVmrTimeout->Cancel();
  state.trdLimitVmrTimeout->Arm();
  const std::string& trader = limit.szLimitTrader;
  // Stored whole or not at all: a change that cannot be written, or one with a refused record, is
  // undone, the counters stay, the client gets no status and its validation fails, and the local
  // servers are given the stored state in place of the records they were passed.
  std::string reason;
  std::vector<std::string> undone;
  if (change.refused || !change.trader || *change.trader != trader) {
    TakeChangeRecord(trader, false);
    reason = "its records named another trader than its BEGIN";
  } else if (PeerAheadRefusesClientChange(limit.GetIP().s_addr)) {
    // A peer that came up ahead while the change ran: the fetch from it would undo the change.
    reason = "a peer came up with newer risk data while it ran";
  } else if (!NoteChangeAcknowledgedHere(trader, reason)) {
    // The reason is set: the change is undone as a refused one, before anything was written.
  } else if (!mc::TLSaveTraderChange(trader, reason)) {
    undone.push_back(trader);
  } else {
    ChangeMainLog().Log(kx_log::kSeverityInfo, 10136681, "Received %s LIMITS from Velmora %s",
                        kx_log::EscapeControlBytes(trader).c_str(),
                        DottedAddress(limit.GetIP().s_addr).c_str());
    PassToLocalServers(limit, c.session);
    change.unvalidated.insert_or_assign(trader, change.client);
    in_addr local{};
    local.s_addr = LocalAddress();
    if (limit.IsClientIP(local)) {
      Header status;
      status.trnCode = KX_TRDLIMIT_STATUS;
      status.requestId = static_cast<int32_t>(limit.GetIP().s_addr);
      SendLogged(c.session, kAdministrationSubject, status, 10136816, 10136817);
    }
    EndClientChange(c.session, "the change ended before they were stored", limit, false);
    return;
  }
  ChangeMainLog().Log(kx_log::kSeverityError, 10136837,
                      "Limits from Velmora %s not stored, the change is undone: %s",
                      DottedAddress(limit.GetIP().s_addr).c_str(), reason.c_str());
  TellLocalServersStoredState(c.session, undone, limit);
  EndClientChange(c.session, reason, limit);
}

void ExchangeTradersBegin(const DispatchContext& c) { ListBegin(c, &mc::TLMarkExchTradersDeleted); }

void ProductLimitsBegin(const DispatchContext& c) { ListBegin(c, &mc::TLMarkProductLimitsDeleted); }

void ExchangeTradersList(const DispatchContext& c) {
  ClientChange& change = *g_change;
  // A list whose BEGIN was refused (or that came without one) is dropped.
  if (!FromPartner(c) || change.currentTraderKey.empty()) return;
  auto& list = MessageAs<LCExchTraderLimitList>(c);
  mc::TLUpdateExchTraders(list, change.currentTraderKey);
  if (list.trnCode == KX_EXCHTRD_END) {
    mc::TLPurgeDeletedExchTraders(change.currentTraderKey);
    change.currentTraderKey.clear();
  }
  PassToLocalServers(list, c.session);
}

void ProductLimitsList(const DispatchContext& c) {
  ClientChange& change = *g_change;
  if (!FromPartner(c) || change.currentTraderKey.empty()) return;
  auto& list = MessageAs<LCProductLimitList>(c);
  mc::TLUpdateProductLimits(list, change.currentTraderKey);
  if (list.trnCode == KX_PRDLIMIT_END) {
    mc::TLPurgeDeletedProductLimits(change.currentTraderKey);
    change.currentTraderKey.clear();
  }
  PassToLocalServers(list, c.session);
}

bool EndClientChange(kx_stream_ns::QELmSession& session, const std::string& why,
                     const TrdLimitHeader& header, bool cut) {
  ServerState& state = GetServerState();
  ClientChange& change = *g_change;
  // A change that ends before its trader's END was stored fails, whatever it had applied: its
  // later records are ignored.
  const bool failed = cut && ClientChangeInProgress();
  if (state.trdLimitVmrTimeout != nullptr) state.trdLimitVmrTimeout->Cancel();
  const std::vector<std::string> undone = mc::TLUndoKeptTraders(why);
  change.currentTraderKey.clear();
  if (!undone.empty()) TellLocalServersStoredState(session, undone, header);
  if (failed || !undone.empty()) NotStoredHere(change.client);
  change.trader.reset();
  change.refused = false;
  // A peer's risk files kept while the change ran are taken once this handler has returned.
  ClientChangeEnded();
  return !undone.empty();
}

ClientChange& GetClientChange() { return *g_change; }

void ResetClientChange() { *g_change = ClientChange(); }

void ClientChangeDaemonLost(kx_stream_ns::QELmSession& session) {
  EndClientChange(session, "the daemon connection was lost before its end");
}

void ClientChangeUnheard() {
  g_change->answers.Unheard();
  ComparePeersAfterChangeNotStored();
}

void ClientChangeMessagesDropped(kx_stream_ns::QELmSession& session) {
  if (ClientChangeInProgress())
    EndClientChange(session, "messages for the server were dropped before its end");
  // The lost messages may have been any client's START, records or validation.
  g_change->answers.Dropped();
  ComparePeersAfterChangeNotStored();
}

void ClientChangeTimedOut() {
  ServerState& state = GetServerState();
  if (state.session) EndClientChange(*state.session, "the change timed out before its end");
}

}  // namespace kx_server_ns
