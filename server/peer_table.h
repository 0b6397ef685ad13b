// The peers of this server as their status packets show them, and the resynchronisation that
// follows from them: coming-up requests (locked accounts, e-mail alerts, key-exchange
// parameters), the throttled product-table and currency requests, and the risk-data and
// configuration-file fetches from the newest peer after their waits. Receive-loop thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "messaging/api/qelm_subject.h"
#include "stream/carriers.h"

namespace kx_server_ns {

// Seconds a peer may stay silent, and a product-table or currency request is not repeated.
inline constexpr int64_t kPeerThrottleSeconds = 30;
// Seconds between seeing newer risk data and choosing the peer to fetch it from.
inline constexpr int64_t kRiskResyncWaitSeconds = 70;
// Seconds between seeing a newer configuration file and choosing the peer to fetch it from.
inline constexpr int64_t kConfigResyncWaitSeconds = 30;
// Optional list of peer addresses (dotted, separated by commas or blanks); empty allows all.
inline constexpr const char* kAllowedPeersKey = "Cofrax.Core.Velmora.AllowedPeers";

// Inboxes kept per peer address: its risk source and the others heard from lately.
inline constexpr size_t kInboxesPerPeer = 4;

// One inbox that status packets of a peer's address named as their reply subject.
struct PeerInbox {
  kx_stream_ns::QELmSubject inbox;
  int32_t counter = 0;   // the risk update counter its latest status advertised
  int64_t lastSeen = 0;  // seconds
  uint64_t packets = 0;
  uint64_t order = 0;   // when it was first noted; a later one gives way first among equals
  uint64_t failed = 0;  // order number of its last failed risk fetch (PeerResyncState); 0: none
};

struct PeerRecord {
  int64_t lastSeen = 0;    // seconds; 0 = down
  int64_t heardAt = 0;     // seconds of its last status packet; not reset at a time-out
  int64_t comingUpAt = 0;  // seconds of its last coming-up round
  uint32_t pid = 0;        // the process id its status names: a new one is a restart
  // The files are to be compared with this server's (see CompareWhenLevel), from compareAt on.
  // A comparison asked (compareAskedAt) before the latest client change this server did not
  // store (compareNeededAt) does not end it: the peer may store that change after its files went.
  bool compareDue = false;
  int64_t compareAt = 0;
  int64_t compareAskedAt = 0;
  int64_t compareNeededAt = -1;
  bool riskFilesByStream = false;
  int32_t riskUpdateCounter = 0;
  int32_t configRevision = 0;
  kx_stream_ns::QELmSubject inbox;  // of the latest status packet
  // The risk source: the inbox a fetch by data stream asks, and the counter it advertised. It
  // stays while it keeps advertising, is not refused at that counter and its last fetch did not
  // fail; then the best other inbox of `inboxes` heard within the time-out takes its place (see
  // NoteRiskSource). A sender naming the address from inboxes of its own costs one failed or
  // refused fetch and hides the peer's own inbox from no later resync.
  kx_stream_ns::QELmSubject riskInbox;
  int32_t riskInboxCounter = 0;
  std::vector<PeerInbox> inboxes;  // at most kInboxesPerPeer
  uint32_t address = 0;            // network byte order
  std::string version;
  int64_t productTableRequestTime = 0;
  int64_t currencyRequestTime = 0;
  // Order number of this peer's last failed risk fetch (see PeerResyncState); 0 when its last
  // fetch succeeded or none was made.
  uint64_t riskFetchFailed = 0;

  // Heard from within the time-out: a peer that timed out is no source for a resync.
  bool IsLive(int64_t now) const { return lastSeen != 0 && lastSeen + kPeerThrottleSeconds >= now; }
};

// Peers by address taken as an unsigned number as stored (network byte order). Bounded: a
// record down for kForgetSeconds goes at the next time-out check, and at kMaxPeers a new address
// takes the place of the record heard from longest ago (a real peer speaks every 7 s, so a
// sender of made-up addresses at 100 a second displaces none of them).
class PeerTable {
 public:
  static constexpr size_t kMaxPeers = 1024;
  static constexpr int64_t kForgetSeconds = 600;

  using Map = std::map<uint32_t, PeerRecord>;
  using Position = Map::iterator;

  PeerRecord& FindOrCreate(uint32_t address);
  PeerRecord* Find(uint32_t address);
  size_t Size() const { return m_peers.size(); }
  void Clear() { m_peers.clear(); }
  Position End() { return m_peers.end(); }
  template <typename Visit>
  void ForEach(Visit visit) {
    for (auto& [address, peer] : m_peers) visit(peer);
  }

  // The k-th peer in address order, k = now % count; End() for an empty table.
  Position PickRotationStart(int64_t now);
  // The peer after `position`, wrapping to the first; End() once the walk is back at `start`.
  Position NextInRotation(Position position, uint32_t start);

  // Marks down every peer silent for more than 30 s, logging those that were up.
  void CheckTimeouts(int64_t now);

 private:
  Map m_peers;
};

PeerTable& GetPeerTable();

struct PeerResyncState {
  int64_t riskDue = -1;    // -1: no risk resync pending
  int64_t configDue = -1;  // -1: no configuration resync pending
  // The peer last asked for its risk data (0: none since the last decision) and the counter it
  // advertised then. At the next decision the fetch counts as failed when this server's counter
  // is still below that one (a time-out, a lost stream, an unzip failure, a dropped archive).
  uint32_t riskAsked = 0;
  int32_t riskAskedCounter = 0;
  std::string riskAskedInbox;  // the inbox asked by data stream; empty for a fetch by messages
  uint64_t riskFailures = 0;   // failed fetches so far: the order numbers of riskFetchFailed
  // Coming-up rounds of the current period (from comingUpPeriod) and those left for later.
  int64_t comingUpPeriod = 0;
  size_t comingUpRounds = 0;
  size_t comingUpDeferred = 0;
  // Client changes are being refused for a peer ahead (logged once until one is taken again).
  bool changesRefused = false;
};

PeerResyncState& GetPeerResyncState();

// The risk-data candidates of one rotation walk among the peers ahead of this server's counter
// `own`: the best among peers that send by data stream, and among the others. Best is the least
// recently failed fetch (none first), then the highest counter; only a strictly better peer
// replaces a candidate, so among equals the first one met in the rotation wins. Only live peers
// take part, and `speaker`, the peer whose packet is being handled. A data-stream peer takes
// part with its risk source (riskInbox at riskInboxCounter); one that has no such source ahead
// of `own` that was not refused takes no part: `refused` is the highest of those.
struct RiskCandidates {
  PeerRecord* byStream = nullptr;
  PeerRecord* byMessages = nullptr;
  PeerRecord* refused = nullptr;
};
RiskCandidates PickRiskCandidates(PeerTable& table, int64_t now, uint32_t speaker, int32_t own);
// The live peer (or `speaker`) with the highest configuration revision, first met in the
// rotation on ties.
PeerRecord* PickNewestConfiguration(PeerTable& table, int64_t now, uint32_t speaker);

// A status of the peer's address named `inbox` with `counter`: the inbox is noted (at the bound a
// newcomer takes the place of the inbox, other than the source, with the fewest packets, the
// newest first) and the risk source chosen again.
void NoteRiskSource(PeerRecord& peer, const kx_stream_ns::QELmSubject& inbox, int32_t counter,
                    int64_t now);

// The comparison of the peer's risk files with this server's has run.
void NoteRiskFilesCompared(uint32_t address);
// A client's change was not stored here (refused, undone, unheard or dropped), and a live peer
// may have stored it: each live peer's files are compared with this server's once the counters
// are level, a change's time-out from now (the higher address a period later). Two servers that
// each took a change the other did not reach one count with different files while both stay up.
void ComparePeersAfterChangeNotStored();

// Handles a peer's status reply (18005); 1 when processed to the end, 0 when ignored.
int HandlePeerStatus(const kx_core_ns::Reply& reply, const kx_stream_ns::QELmSubject& replySubject);
// True while a live peer advertises risk data newer than this server's and can still be fetched
// from (its archive at that counter not refused): a client's change stored now would be undone by
// that fetch, so it is refused (logged once until a change is taken again) and its client told.
// Ends once the fetch has brought this server level, or the peer times out.
bool PeerAheadRefusesClientChange(uint32_t client);
// The watchdog's part: peer time-outs, and the end of a trader-limit fetch whose time-out ran out.
void CheckPeerTimeouts();
// True when the exchange id is one the process knows.
bool IsExchangeIdEnumerated(int32_t exchange);

// The peer allow-list: empty (the default) allows every address. Read from kAllowedPeersKey on
// first use; addresses in network byte order.
bool IsAllowedPeer(uint32_t address);
void SetAllowedPeers(const std::vector<uint32_t>& addresses);

// Back to the state of process start (tests): peers, resync state, allow-list unread.
void ResetPeerState();

}  // namespace kx_server_ns
