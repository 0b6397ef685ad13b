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
#include "server/acknowledged_changes.h"
#include "server/handler_support.h"
#include "server/module_calls.h"
#include "server/peer_table.h"
#include "server/risk_file_unpack.h"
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

namespace {

std::string KeptUser(const std::string& user) { return user.substr(0, ChangeAnswers::kUserChars); }

}  // namespace

// At the bound the state heard from longest ago gives way. What it still held is kept as a time
// the server heard nothing from that client: a state made from then on starts marked lost, and so
// are the other users of its id; a failure that ids without START still answer for may be any
// of theirs, so then every state is marked lost. Each client is told rather than one of them
// answered success.
ChangeAnswers::State& ChangeAnswers::Touch(const ClientId& client, const std::string& user) {
  const Key key{client, user};
  auto found = m_states.find(key);
  if (found == m_states.end()) {
    if (m_states.size() >= kMaxClients) {
      const auto oldest = std::min_element(
          m_states.begin(), m_states.end(),
          [](const auto& a, const auto& b) { return a.second.touched < b.second.touched; });
      const ClientId gone = oldest->first.first;
      const State left = oldest->second;
      m_states.erase(oldest);
      if (left.failed != 0 || left.lost) {
        m_everUnheard = true;
        for (auto& [other, state] : m_states)
          if ((left.failed != 0 && left.answersAside) || other.first == gone) MarkLost(state);
      }
    }
    found = m_states.emplace(key, State{}).first;
    if (m_everUnheard) MarkLost(found->second);
  }
  State& state = found->second;
  state.touched = ++m_events;
  return state;
}

void ChangeAnswers::Mark(State& state, uint32_t tellings) {
  state.failed = state.touched;
  state.toTell = std::max(state.toTell, tellings);
  state.toldOwn = state.toldAside = false;
  state.answersAside = true;
}

void ChangeAnswers::MarkLost(State& state) {
  state.lost = true;
  state.heardSince = false;
  state.toTell = std::max<uint32_t>(state.toTell, 1);
}

void ChangeAnswers::Begin(State& state, bool heard) {
  if ((state.failed != 0 || state.lost) && state.toTell == 0) {
    state = State{.tied = state.tied, .since = state.touched, .touched = state.touched};
  } else {
    if (state.toldAside) state.answersAside = false;
    if (state.toldOfOthers) {
      state.since = state.touched;
      state.toldOfOthers = false;
    }
  }
  if (heard) state.heardSince = true;
}

bool ChangeAnswers::Stands(const State& state) const {
  return state.failed != 0 || (state.lost && (!state.heardSince || state.asksElsewhere));
}

void ChangeAnswers::Started(const ClientId& client, const std::string& user) {
  const std::string kept = KeptUser(user);
  State& state = Touch(client, kept);
  state.tied = true;
  Begin(state, true);
  // A failure whose user was unknown ends at a new change of any user of the id once told.
  if (auto unknown = m_states.find({client, ""}); !kept.empty() && unknown != m_states.end())
    Begin(unknown->second, false);
}

void ChangeAnswers::Ended(const ClientId& client, const std::string& user, bool asksHere) {
  if (!asksHere) Touch(client, KeptUser(user)).asksElsewhere = true;
}

void ChangeAnswers::Deleted(const ClientId& client, const std::string& admin, bool asksHere) {
  const std::string kept = KeptUser(admin);
  State& state = Touch(client, m_states.contains({client, kept}) ? kept : std::string());
  Begin(state, true);
  if (!asksHere) state.asksElsewhere = true;
}

void ChangeAnswers::Failed(const ClientId& client, const std::optional<std::string>& user) {
  if (user && m_states.contains({client, KeptUser(*user)})) {
    Mark(Touch(client, KeptUser(*user)), 1);
    return;
  }
  bool any = false;
  for (auto it = m_states.lower_bound({client, ""});
       it != m_states.end() && it->first.first == client; ++it) {
    it->second.touched = ++m_events;
    Mark(it->second, 1);
    any = true;
  }
  if (!any) Mark(Touch(client, ""), 1);
}

void ChangeAnswers::Shared(const ClientId& client, const std::string& user) {
  State& state = Touch(client, KeptUser(user));
  Mark(state, std::max<uint32_t>(state.toTell, 1) + 1);
}

// A whole train, START to END, of any client may be gone: every state is marked, and one made
// later starts marked, since its client may have sent before.
void ChangeAnswers::Unheard() {
  m_everUnheard = true;
  for (auto& [key, state] : m_states) MarkLost(state);
}

int32_t ChangeAnswers::Answer(const ClientId& client, int32_t result) {
  // A validation of an id not heard from before has a state of its own from now on.
  if (const auto known = m_states.lower_bound({client, ""});
      known == m_states.end() || known->first.first != client)
    Touch(client, "");
  const auto first = m_states.lower_bound({client, ""});
  auto last = first;
  bool tied = false, failed = false;
  for (; last != m_states.end() && last->first.first == client; ++last) {
    last->second.touched = ++m_events;
    tied = tied || last->second.tied;
    failed = failed || Stands(last->second);
  }
  // An id that sent no START may be any client's (clients need not send their address): it
  // answers LC_ERROR also for another client's failure since its last success that that client's
  // own validation has not told, until that client begins a new change after this told it (or
  // this id begins one); the failure stays for that client's own validation.
  std::vector<State*> others;
  if (!tied)
    for (auto& [key, other] : m_states)
      if (other.tied && other.answersAside && other.failed > first->second.since)
        others.push_back(&other);
  for (State* other : others) other->toldAside = true;
  if (!others.empty()) first->second.toldOfOthers = true;
  failed = failed || !others.empty();
  for (auto it = first; it != last; ++it) {
    State& state = it->second;
    if (!failed) {
      state = State{.tied = state.tied, .since = state.touched, .touched = state.touched};
    } else if (Stands(state)) {
      if (state.toTell != 0) --state.toTell;
      state.toldOwn = true;
      state.answersAside = false;
    }
  }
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

// A change of the client (of `user`, when known) was not stored here: its validation fails, and a
// peer that stored it leaves the two servers' files apart at one count unless they are compared.
void NotStoredHere(const ClientId& client, const std::optional<std::string>& user) {
  g_change->answers.Failed(client, user);
  ComparePeersAfterChangeNotStored();
}

// Whether a limit record or deletion names this server as the one to answer it (with the status
// of a stored trader, or with the deletion's copy).
bool AsksThisServer(const TrdLimitHeader& record) {
  in_addr local{};
  local.s_addr = LocalAddress();
  return record.IsClientIP(local);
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
    change.answers.Shared(client, change.user);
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
  const std::string admin(deletion->szAdmin, strnlen(deletion->szAdmin, sizeof deletion->szAdmin));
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
    NotStoredHere(client, admin);
    return;
  }
  std::string reason;
  bool stored = NoteChangeAcknowledgedHere(trader, reason);
  if (stored) {
    mc::TLBackupTradersFile();
    mc::TLOpenRiskAudit(address, admin + " (claimed)", 0);
    // The list is written inside the audit period, so that a failure is noted there; a deletion
    // that cannot be stored is undone and neither passed on nor echoed to the clients.
    stored = mc::TLDeleteTraderStored(trader, reason);
    mc::TLCloseRiskAudit();
    if (!stored) TakeBackAcknowledgedNote(trader);
  }
  if (!stored) {
    ChangeMainLog().Log(kx_log::kSeverityError, 10136838,
                        "Deletion from Velmora %s not stored, the trader is kept: %s",
                        DottedAddress(address).c_str(), reason.c_str());
    NotStoredHere(client, admin);
    return;
  }
  g_change->unvalidated.erase(trader);
  g_change->answers.Deleted(client, admin, AsksThisServer(*deletion));
  PassToLocalServers(request, c.session);
  if (AsksThisServer(*deletion))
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
  // A failure told to this client ends as it begins a new change; one not told yet stays: the
  // validation answers for every trader since the last one.
  change.answers.Started(client, user);
  // A START that is not taken leaves its client's records unapplied: that client's failure.
  if (ClientChangeInProgress()) {
    if (client == change.client) {
      // The partner's id while its change runs: another client of its host, or the partner out
      // of turn. Neither can be told apart, so the change is undone and both are told.
      EndClientChange(c.session, "another change from its address started before its end");
      change.answers.Shared(client, change.user);
    }
    NotStoredHere(client, user);
    return;
  }
  if (!IsAdministrationAddressAllowed(address)) {
    ChangeDefaultLog().Log(kx_log::kSeverityWarning, 10136835, "Refused limit change from %s",
                           DottedAddress(address).c_str());
    NotStoredHere(client, user);
    return;
  }
  if (PeerAheadRefusesClientChange(address)) return NotStoredHere(client, user);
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
    NotStoredHere({limit.GetIP().s_addr, c.replySubject.ToString()}, std::nullopt);
    return;
  }
  change.answers.Ended(change.client, change.user, AsksThisServer(limit));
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
    TakeBackAcknowledgedNote(trader);
    undone.push_back(trader);
  } else {
    ChangeMainLog().Log(kx_log::kSeverityInfo, 10136681, "Received %s LIMITS from Velmora %s",
                        kx_log::EscapeControlBytes(trader).c_str(),
                        DottedAddress(limit.GetIP().s_addr).c_str());
    PassToLocalServers(limit, c.session);
    change.unvalidated.insert_or_assign(trader, change.client);
    if (AsksThisServer(limit)) {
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
  if (failed || !undone.empty()) NotStoredHere(change.client, change.user);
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
  g_change->answers.Unheard();
  ComparePeersAfterChangeNotStored();
}

void ClientChangeTimedOut() {
  ServerState& state = GetServerState();
  if (state.session) EndClientChange(*state.session, "the change timed out before its end");
}

}  // namespace kx_server_ns
