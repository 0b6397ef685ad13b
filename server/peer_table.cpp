#include "server/peer_table.h"
#include "server/pending_requests.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <set>
#include <sstream>

#include "config/cofrax_api.h"
#include "config/exchange_ids.h"
#include "core/log/escaped_text.h"
#include "core/log/logger.h"
#include "logins/email_alert_settings.h"
#include "logins/locked_accounts.h"
#include "messages/crypto/key_agreement.h"
#include "messages/server/dh_parameter_exchange.h"
#include "messages/server/status_pkt.h"
#include "messaging/api/qelm_sender.h"
#include "products/currency_table.h"
#include "risk/traders_list_file.h"
#include "server/handler_support.h"
#include "server/module_calls.h"
#include "server/peer_module_calls.h"
#include "server/risk_file_unpack.h"
#include "server/server_clock.h"
#include "server/server_state.h"
#include "server/service_entry.h"
#include "server/status_publisher.h"
#include "server/trader_limit_peers.h"
#include "stream/trn_code_values.h"
#include "transfer/config_exchange.h"

namespace kx_server_ns {

namespace {

PeerTable* g_table = new PeerTable;  // lives to process exit, like the server state
PeerResyncState g_resync;

struct AllowList {
  bool loaded = false;
  std::vector<uint32_t> addresses;
  std::set<uint32_t> reported;  // refused status senders already logged
};
AllowList g_allow;

void LoadAllowList() {
  g_allow.loaded = true;
  BriskoNS::CofraxApi api;
  std::string text;
  if (!api.GetString(kAllowedPeersKey, text, BriskoNS::kSourceBest) || text.empty()) return;
  std::replace(text.begin(), text.end(), ',', ' ');
  std::istringstream items(text);
  for (std::string item; items >> item;) {
    in_addr address{};
    if (::inet_pton(AF_INET, item.c_str(), &address) == 1) {
      g_allow.addresses.push_back(address.s_addr);
    } else {
      kx_log::GetDefaultLogger().Log(kx_log::kSeverityWarning, 10136910,
                                     "Ignoring peer address \"%s\" of %s",
                                     kx_log::EscapeControlBytes(item).c_str(), kAllowedPeersKey);
    }
  }
}

kx_stream_ns::QELmSubject PeerTableInbox() {
  const ServerState& state = GetServerState();
  return state.ownInbox ? *state.ownInbox : kx_stream_ns::QELmSubject();
}

std::string VersionOf(const kx_core_ns::Header& header) {
  static constexpr std::string_view kPrefix = "VelmServVRMF=";
  std::string text;
  if (!header.GetAttachment(kVersionAttachmentKey, text)) return {};
  text.resize(std::min(text.size(), text.find('\0')));
  if (text.compare(0, kPrefix.size(), kPrefix) != 0) return {};
  return text.substr(kPrefix.size());
}

// The first risk-server entry among the first nElements of the reply.
std::optional<kx_core_ns::StatusPKT> RiskServerEntry(const kx_core_ns::Reply& reply) {
  auto* list = reply.PayloadAs<kx_core_ns::SAR_StatusPKT>();
  if (list == nullptr || list->GetArray() == nullptr) return std::nullopt;
  const uint32_t count = std::min<uint32_t>(
      static_cast<uint32_t>(std::max(reply.header.nElements, 0)), list->GetSize());
  for (uint32_t i = 0; i < count; ++i)
    if (list->GetArray()[i].serverCode == kRiskServerCode) return list->GetArray()[i];
  return std::nullopt;
}

void ComingUp(kx_stream_ns::QELmSession& session, PeerRecord& peer, int32_t exchange, bool served) {
  const std::string address = DottedAddress(peer.address);
  const std::string inbox = peer.inbox.ToString();
  kx_log::GetMainLog().Log(kx_log::kSeverityInfo, 10136725, "Velmserver(%s) on %s is coming up",
                           kx_log::EscapeControlBytes(peer.version).c_str(), address.c_str());
  if (served) {
    // Only an answer to this request is taken: lists nobody asked for lock nothing.
    NotePendingRequest(PendingRequest::kAccountList, static_cast<uint32_t>(exchange));
    kx_core_ns::ELRequestAccounts(session, exchange, inbox.c_str(), PeerTableInbox());
    kx_log::GetMainLog().Log(kx_log::kSeverityInfo, 10136726,
                             "Loading locked out accounts. Exch:%s IP:%s",
                             kx_core_ns::GetExchangeName(exchange), address.c_str());
  }
  kx_core_ns::ELRequestEmailAlerts(session, inbox.c_str(), PeerTableInbox());
  if (!kx_core_ns::DHHasParameters()) {
    kx_log::GetMainLog().Log(kx_log::kSeverityInfo, 10136727,
                             "Requesting Diffie Hellman params from Velmserver %s, exchange %d",
                             address.c_str(), exchange);
    SessionPublisher publisher(session);
    // The answer on the inbox is taken only while this request is pending.
    NotePendingRequest(PendingRequest::kKeyExchange, peer.address);
    kx_core_ns::DHRequestParameters(exchange, publisher, inbox, PeerTableInbox().ToString());
  }
}

// Coming-up rounds (a line and requests to the inbox a packet named) per period of the peer
// time-out, for all addresses together.
constexpr size_t kComingUpRoundsPerPeriod = 64;

// Whether the peer's coming-up round runs now: one per address per period, and at most
// kComingUpRoundsPerPeriod in all. Bound: made-up addresses cost that many rounds and lines a
// period; the rounds left out are counted in one line when the next period begins.
bool TakeComingUpRound(PeerRecord& peer, int64_t now) {
  PeerResyncState& resync = g_resync;
  if (now >= resync.comingUpPeriod + kPeerThrottleSeconds) {
    if (resync.comingUpDeferred != 0)
      kx_log::GetMainLog().Log(kx_log::kSeverityWarning, 10137151,
                               "%zu status packets of peers coming up left for later: more than "
                               "%zu peers came up in %lld seconds",
                               resync.comingUpDeferred, kComingUpRoundsPerPeriod,
                               static_cast<long long>(kPeerThrottleSeconds));
    resync.comingUpPeriod = now;
    resync.comingUpRounds = 0;
    resync.comingUpDeferred = 0;
  }
  if ((peer.comingUpAt != 0 && peer.comingUpAt + kPeerThrottleSeconds > now) ||
      resync.comingUpRounds >= kComingUpRoundsPerPeriod) {
    ++resync.comingUpDeferred;
    return false;
  }
  ++resync.comingUpRounds;
  peer.comingUpAt = now;
  return true;
}

// The counter a risk fetch from the peer asks for: its risk source's by data stream.
int32_t RiskFetchCounter(const PeerRecord& peer) {
  return peer.riskFilesByStream ? peer.riskInboxCounter : peer.riskUpdateCounter;
}

uint64_t g_inboxOrder = 0;  // orders the inboxes noted

PeerInbox* FindInbox(PeerRecord& peer, const std::string& inbox) {
  for (PeerInbox& slot : peer.inboxes)
    if (slot.inbox.ToString() == inbox) return &slot;
  return nullptr;
}

// Keeps the source while it advertises within the time-out, is not refused at its counter and
// its last fetch did not fail; else takes the usable inbox (heard within the time-out, not
// refused) whose fetch failed least recently or never, then the one heard most. None usable: the
// source stays (the resync then finds it refused or the peer down).
void ChooseRiskSource(PeerRecord& peer, int64_t now) {
  const auto usable = [&](const PeerInbox& slot) {
    return slot.lastSeen + kPeerThrottleSeconds >= now &&
           !RiskFilesRefused(peer.address, slot.inbox.ToString(), slot.counter);
  };
  PeerInbox* source = FindInbox(peer, peer.riskInbox.ToString());
  if (source == nullptr || !usable(*source) || source->failed != 0) {
    for (PeerInbox& slot : peer.inboxes) {
      if (!usable(slot)) continue;
      if (source == nullptr || !usable(*source) || slot.failed < source->failed ||
          (slot.failed == source->failed && slot.packets > source->packets))
        source = &slot;
    }
  }
  if (source == nullptr) return;
  peer.riskInbox = source->inbox;
  peer.riskInboxCounter = source->counter;
}

// Settles the last risk fetch: it succeeded when this server reached the counter the peer
// advertised when asked, and failed otherwise; a failed inbox gives way as the source.
void SettleLastRiskFetch(PeerResyncState& resync, int32_t own, int64_t now) {
  if (resync.riskAsked == 0) return;
  if (PeerRecord* asked = g_table->Find(resync.riskAsked)) {
    const uint64_t failed = own >= resync.riskAskedCounter ? 0 : ++resync.riskFailures;
    asked->riskFetchFailed = failed;
    if (PeerInbox* slot = FindInbox(*asked, resync.riskAskedInbox)) slot->failed = failed;
    ChooseRiskSource(*asked, now);
  }
  resync.riskAsked = 0;
  resync.riskAskedInbox.clear();
}

// Fetches from the best peer ahead of this server. Keeps: a peer that advertises more than the
// others but whose archive never loads here cannot keep them out. A source (address and inbox)
// whose archive at its counter was refused is not asked again, and a peer whose last fetch failed
// comes after every peer ahead that failed less recently or never. Bound: a peer ahead that
// serves what it advertises is asked within one resync more than the number of failing peers
// ahead; a lone peer that fails (for a local cause too) is asked at every resync as before; with
// no failures the highest counter is taken. A sender posing under a peer's address costs one
// refused fetch per inbox it names, at most one fetch per resync.
void DecideRiskResync(int64_t now, uint32_t speaker) {
  PeerResyncState& resync = g_resync;
  resync.riskDue = -1;
  const int32_t own = module_calls::TLGetUpdateCounter();
  SettleLastRiskFetch(resync, own, now);
  const RiskCandidates best = PickRiskCandidates(*g_table, now, speaker, own);
  if (best.refused != nullptr)
    kx_log::GetMainLog().Log(kx_log::kSeverityInfo, 10136975,
                             "Not requesting risk files from VS %s again: its archive with update "
                             "count %d was refused",
                             DottedAddress(best.refused->address).c_str(),
                             best.refused->riskUpdateCounter);
  // The data stream is preferred unless its peer failed more recently than the other.
  const bool byStream = best.byStream != nullptr &&
                        (best.byMessages == nullptr ||
                         best.byStream->riskFetchFailed <= best.byMessages->riskFetchFailed);
  PeerRecord* const chosen = byStream ? best.byStream : best.byMessages;
  if (chosen == nullptr) {
    if (best.refused == nullptr)
      kx_log::GetMainLog().Log(kx_log::kSeverityInfo, 10136733,
                               "Cancelling risk resync, we are in sync");
    return;
  }
  resync.riskAsked = chosen->address;
  resync.riskAskedCounter = RiskFetchCounter(*chosen);
  if (byStream) resync.riskAskedInbox = chosen->riskInbox.ToString();
  // Its files, once installed, are this server's: a comparison due with it is then done.
  chosen->compareAskedAt = now;
  const std::string address = DottedAddress(chosen->address);
  if (byStream) {
    static constexpr const char* kText =
        "Requesting risk files (via datastream) from VS %s with update count %d, my count = %d";
    kx_log::GetDefaultLogger().Log(kx_log::kSeverityInfo, 10136730, kText, address.c_str(),
                                   chosen->riskInboxCounter, own);
    kx_log::GetMainLog().Log(kx_log::kSeverityInfo, 10136731, kText, address.c_str(),
                             chosen->riskInboxCounter, own);
    peer_module_calls::ReceiveRiskFilesRequest(*chosen);
  } else {
    static constexpr const char* kText =
        "Requesting risk files (via KX_TRADER_LIMIT) from VS %s with update count %d, my count "
        "= %d";
    kx_log::GetDefaultLogger().Log(kx_log::kSeverityInfo, 10136806, kText, address.c_str(),
                                   chosen->riskUpdateCounter, own);
    kx_log::GetMainLog().Log(kx_log::kSeverityInfo, 10136732, kText, address.c_str(),
                             chosen->riskUpdateCounter, own);
    kx_deprecated_core_ns::TLBackupTradersFile();
    GetServerState().limitTransferPartner = chosen->address;
    RequestAllTraders(chosen->inbox.ToString(), chosen->address,
                      kx_stream_ns::KX_ALL_TRADERS_REQUEST);
  }
}

// Compares the peer's risk files with this server's when both advertise the same update count,
// once per meeting (its coming-up, or a new process at its address): two servers that took
// different changes while the other was down meet at one count with different files, which no
// resync by counters notices. Both sides compare; the one with the higher address waits a period
// first, so that the two fetches do not refuse each other's sends. A comparison that does not
// complete is asked again after the resync wait; while the counters differ it waits (the resync
// by counters brings them level, and a status sent before a change may show them apart).
// At update count 0 neither server has stored a change, so there are no files to compare (a zip
// of nothing fails, and was asked again at every resync wait): the comparison waits for a level
// count above it.
void CompareWhenLevel(PeerRecord& peer, int64_t now, int32_t own) {
  if (!peer.riskFilesByStream) {
    peer.compareDue = false;
    return;
  }
  if (own == 0 || peer.riskUpdateCounter != own || peer.riskInboxCounter != own) return;
  if (now < peer.compareAt || LimitTransferInProgress() || g_resync.riskDue != -1 ||
      RiskFileUnpackPending())
    return;
  peer.compareAt = now + kRiskResyncWaitSeconds;
  peer.compareAskedAt = now;
  peer_module_calls::ReceiveRiskFilesRequest(peer, true);
}

void ConfigurationResync(const PeerRecord& peer, int64_t now) {
  PeerResyncState& resync = g_resync;
  int32_t own = module_calls::ECGetUpdateCounter();
  if (peer.configRevision > own && resync.configDue == -1) {
    resync.configDue = now + kConfigResyncWaitSeconds;
    kx_log::GetMainLog().Log(
        kx_log::kSeverityInfo, 10136734,
        "Waiting 30 seconds before requesting cofrax, my_count = %d, , remote_count = %d ipaddr "
        "= %s",
        own, peer.configRevision, DottedAddress(peer.address).c_str());
  }
  if (!(resync.configDue > 0 && now > resync.configDue)) return;
  resync.configDue = -1;
  PeerRecord* best = PickNewestConfiguration(*g_table, now, peer.address);
  if (best == nullptr) return;
  (void)kx_core_ns::ReloadExchangeIds();
  own = module_calls::ECGetUpdateCounter();
  if (best->configRevision > own) {
    kx_core_ns::ECRequestConfigFile(best->inbox.ToString(), PeerTableInbox(), best->address,
                                    best->configRevision);
  } else {
    kx_log::GetDefaultLogger().Log(kx_log::kSeverityInfo, 10136735,
                                   "Cofrax file locally modified to rev %d ; not overwriting", own);
  }
}

}  // namespace

PeerRecord& PeerTable::FindOrCreate(uint32_t address) {
  if (m_peers.size() >= kMaxPeers && m_peers.find(address) == m_peers.end()) {
    auto oldest = std::min_element(
        m_peers.begin(), m_peers.end(),
        [](const auto& a, const auto& b) { return a.second.heardAt < b.second.heardAt; });
    m_peers.erase(oldest);
  }
  PeerRecord& record = m_peers[address];
  record.address = address;
  return record;
}

PeerRecord* PeerTable::Find(uint32_t address) {
  auto found = m_peers.find(address);
  return found == m_peers.end() ? nullptr : &found->second;
}

PeerTable::Position PeerTable::PickRotationStart(int64_t now) {
  if (m_peers.empty()) return m_peers.end();
  const auto count = static_cast<int64_t>(m_peers.size());
  return std::next(m_peers.begin(), ((now % count) + count) % count);
}

PeerTable::Position PeerTable::NextInRotation(Position position, uint32_t start) {
  if (position == m_peers.end()) return position;
  ++position;
  if (position == m_peers.end()) position = m_peers.begin();
  return position->first == start ? m_peers.end() : position;
}

void PeerTable::CheckTimeouts(int64_t now) {
  std::erase_if(m_peers, [now](const auto& entry) {
    return entry.second.lastSeen == 0 && entry.second.heardAt + kForgetSeconds < now;
  });
  for (auto& [address, peer] : m_peers) {
    if (peer.lastSeen + kPeerThrottleSeconds >= now) continue;
    if (peer.lastSeen != 0)
      kx_log::GetDefaultLogger().Log(kx_log::kSeverityInfo, 10136710, "Velmserver on %s timed out",
                                     DottedAddress(address).c_str());
    peer.lastSeen = 0;
  }
}

void NoteRiskSource(PeerRecord& peer, const kx_stream_ns::QELmSubject& inbox, int32_t counter,
                    int64_t now) {
  PeerInbox* slot = FindInbox(peer, inbox.ToString());
  if (slot == nullptr && peer.inboxes.size() < kInboxesPerPeer) {
    slot = &peer.inboxes.emplace_back();
  } else if (slot == nullptr) {
    // Bound: kInboxesPerPeer. An inbox heard often (a real peer's) outlasts a stream of new ones,
    // which take each other's place; the source keeps its place.
    const std::string source = peer.riskInbox.ToString();
    for (PeerInbox& other : peer.inboxes)
      if (other.inbox.ToString() != source &&
          (slot == nullptr || other.packets < slot->packets ||
           (other.packets == slot->packets && other.order > slot->order)))
        slot = &other;
    if (slot == nullptr) return;
    *slot = PeerInbox();
  }
  if (slot->packets == 0) {
    slot->inbox = inbox;
    slot->order = ++g_inboxOrder;
  }
  slot->counter = counter;
  slot->lastSeen = now;
  ++slot->packets;
  ChooseRiskSource(peer, now);
}

void NoteRiskFilesCompared(uint32_t address) {
  PeerRecord* peer = g_table->Find(address);
  if (peer != nullptr && peer->compareNeededAt < peer->compareAskedAt) peer->compareDue = false;
}

void ComparePeersAfterChangeNotStored() {
  const int64_t now = GetServerClock().NowSeconds();
  const uint32_t local = ntohl(LocalAddress());
  g_table->ForEach([&](PeerRecord& peer) {
    if (!peer.IsLive(now)) return;
    const int64_t at = now + kPeerThrottleSeconds * (local < ntohl(peer.address) ? 1 : 2);
    peer.compareAt = peer.compareDue ? std::max(peer.compareAt, at) : at;
    peer.compareDue = true;
    peer.compareNeededAt = now;
  });
}

PeerTable& GetPeerTable() { return *g_table; }
PeerResyncState& GetPeerResyncState() { return g_resync; }

RiskCandidates PickRiskCandidates(PeerTable& table, int64_t now, uint32_t speaker, int32_t own) {
  RiskCandidates best;
  auto start = table.PickRotationStart(now);
  if (start == table.End()) return best;
  const uint32_t startAddress = start->first;
  const auto better = [](const PeerRecord& peer, const PeerRecord* than) {
    if (than == nullptr) return true;
    if (peer.riskFetchFailed != than->riskFetchFailed)
      return peer.riskFetchFailed < than->riskFetchFailed;
    return RiskFetchCounter(peer) > RiskFetchCounter(*than);
  };
  for (auto at = start; at != table.End(); at = table.NextInRotation(at, startAddress)) {
    PeerRecord& peer = at->second;
    if (!peer.IsLive(now) && peer.address != speaker) continue;
    if (peer.riskFilesByStream) {
      // The risk source differs from the latest status only when that status's archive was
      // refused; a source refused since it was noted is no source either.
      const bool source =
          peer.riskInboxCounter > own &&
          !RiskFilesRefused(peer.address, peer.riskInbox.ToString(), peer.riskInboxCounter);
      if (!source) {
        if (peer.riskUpdateCounter > own &&
            (best.refused == nullptr || peer.riskUpdateCounter > best.refused->riskUpdateCounter))
          best.refused = &peer;
        continue;
      }
    } else if (peer.riskUpdateCounter <= own) {
      continue;
    }
    PeerRecord*& slot = peer.riskFilesByStream ? best.byStream : best.byMessages;
    if (better(peer, slot)) slot = &peer;
  }
  return best;
}

PeerRecord* PickNewestConfiguration(PeerTable& table, int64_t now, uint32_t speaker) {
  PeerRecord* best = nullptr;
  auto start = table.PickRotationStart(now);
  if (start == table.End()) return best;
  const uint32_t startAddress = start->first;
  for (auto at = start; at != table.End(); at = table.NextInRotation(at, startAddress)) {
    PeerRecord& peer = at->second;
    if (!peer.IsLive(now) && peer.address != speaker) continue;
    if (best == nullptr || peer.configRevision > best->configRevision) best = &peer;
  }
  return best;
}

int HandlePeerStatus(const kx_core_ns::Reply& reply,
                     const kx_stream_ns::QELmSubject& replySubject) {
  ServerState& state = GetServerState();
  const int64_t now = GetServerClock().NowSeconds();
  const std::optional<kx_core_ns::StatusPKT> entry = RiskServerEntry(reply);
  if (!entry) return 0;
  const uint32_t address = entry->srvAddr.s_addr;
  if (address == LocalAddress()) return 0;
  if (!IsAllowedPeer(address)) {
    // One line per address, for at most as many addresses as the table holds.
    if (g_allow.reported.size() < PeerTable::kMaxPeers && g_allow.reported.insert(address).second)
      kx_log::GetDefaultLogger().Log(kx_log::kSeverityWarning, 10136911,
                                     "Ignoring status packets of %s: not a listed peer",
                                     DottedAddress(address).c_str());
    return 0;
  }
  CheckStartDelay();
  if (!state.ready || !state.session) return 0;

  const int32_t exchange = reply.header.exchange;
  PeerRecord& peer = g_table->FindOrCreate(address);
  peer.heardAt = now;
  peer.riskFilesByStream = (entry->statusFlags & kStatusFlagRiskFileStream) != 0;
  peer.riskUpdateCounter = static_cast<int32_t>(entry->updateCounter);
  peer.inbox = replySubject;
  ForgetOutrunRiskFileRefusals(address, replySubject.ToString(), peer.riskUpdateCounter);
  NoteRiskSource(peer, replySubject, peer.riskUpdateCounter, now);
  peer.configRevision = reply.header.trnNumber;
  peer.version = VersionOf(reply.header);
  const bool restarted = peer.pid != 0 && peer.pid != entry->pid;
  peer.pid = entry->pid;
  if (state.statusCode != kStatusServing) return 0;

  kx_stream_ns::QELmSession& session = *state.session;
  const bool served = IsServedExchange(exchange);
  if (peer.lastSeen == 0) {
    // Not up until its round has run: a round left for later comes at a later packet.
    if (!TakeComingUpRound(peer, now)) return 0;
    ComingUp(session, peer, exchange, served);
  }
  if (peer.lastSeen == 0 || restarted) {
    // A comparison already due keeps its time: a sender naming a new process in every status
    // would otherwise ask for the files at every packet, or put the comparison off for good.
    if (!peer.compareDue)
      peer.compareAt = now + (ntohl(LocalAddress()) < ntohl(address) ? 0 : kPeerThrottleSeconds);
    peer.compareDue = true;
  }

  const int32_t ownTable = module_calls::PTGetUpdateCounter(exchange);
  const auto peerTable = static_cast<int32_t>(entry->priority);
  if (peer.productTableRequestTime + kPeerThrottleSeconds < now && served && peerTable > ownTable) {
    peer.productTableRequestTime = now;
    if (peer_module_calls::PTLoadProdTable(exchange, peer.inbox, 0,
                                           peer_module_calls::PT_FTP_TABLE) != 0)
      kx_log::GetMainLog().Log(kx_log::kSeverityInfo, 10136728,
                               "Requesting the %s Product Table (%d) from Velmserver %s (%d)",
                               kx_core_ns::GetExchangeName(exchange), ownTable,
                               DottedAddress(address).c_str(), peerTable);
  }

  kx_core_ns::CCurrencyTable& currency = kx_core_ns::GetCurrencyTable();
  if (static_cast<int32_t>(entry->seq) > currency.m_iUpdCnt &&
      peer.currencyRequestTime + kPeerThrottleSeconds < now) {
    peer.currencyRequestTime = now;
    NotePendingRequest(PendingRequest::kCurrencyTable, peer.address);
    currency.RequestTable(session, peer.inbox.ToString().c_str(), PeerTableInbox());
  }

  PeerResyncState& resync = g_resync;
  const int32_t ownRisk = module_calls::TLGetUpdateCounter();
  if (peer.riskUpdateCounter > ownRisk && !LimitTransferInProgress() && resync.riskDue == -1) {
    resync.riskDue = now + kRiskResyncWaitSeconds;
    kx_log::GetMainLog().Log(
        kx_log::kSeverityInfo, 10136729,
        "Waiting 70 seconds before requesting all trader risk, my_count = %d, remote_count = %d "
        "ipaddr = %s",
        ownRisk, peer.riskUpdateCounter, DottedAddress(address).c_str());
  }
  if (resync.riskDue > 0 && now > resync.riskDue) DecideRiskResync(now, address);
  if (peer.compareDue) CompareWhenLevel(peer, now, ownRisk);

  if (!state.disableCofraxReceive) ConfigurationResync(peer, now);

  peer.lastSeen = now;
  return 1;
}

bool PeerAheadRefusesClientChange(uint32_t client) {
  const int32_t own = module_calls::TLGetUpdateCounter();
  const RiskCandidates ahead = PickRiskCandidates(*g_table, GetServerClock().NowSeconds(), 0, own);
  PeerRecord* const peer = ahead.byStream != nullptr ? ahead.byStream : ahead.byMessages;
  // One line until a change is taken again: a client may send a change every few ms.
  if (peer == nullptr) {
    g_resync.changesRefused = false;
    return false;
  }
  if (!g_resync.changesRefused) {
    g_resync.changesRefused = true;
    kx_log::GetMainLog().Log(kx_log::kSeverityError, 10137150,
                             "Limit change from Velmora %s refused: VS %s has update count %d, "
                             "my count = %d, and its risk files are not fetched yet",
                             DottedAddress(client).c_str(), DottedAddress(peer->address).c_str(),
                             RiskFetchCounter(*peer), own);
  }
  return true;
}

void CheckPeerTimeouts() {
  g_table->CheckTimeouts(GetServerClock().NowSeconds());
  CheckLimitFetchEnded();
}

bool IsExchangeIdEnumerated(int32_t exchange) { return kx_core_ns::IsKnownExchangeId(exchange); }

bool IsAllowedPeer(uint32_t address) {
  if (!g_allow.loaded) LoadAllowList();
  const std::vector<uint32_t>& list = g_allow.addresses;
  return list.empty() || std::find(list.begin(), list.end(), address) != list.end();
}

void SetAllowedPeers(const std::vector<uint32_t>& addresses) {
  g_allow.loaded = true;
  g_allow.addresses = addresses;
  g_allow.reported.clear();
}

void ResetPeerState() {
  g_table->Clear();
  g_resync = PeerResyncState{};
  g_allow = AllowList{};
}

}  // namespace kx_server_ns
