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

struct PeerRecord {
  int64_t lastSeen = 0;  // seconds; 0 = down
  bool riskFilesByStream = false;
  int32_t riskUpdateCounter = 0;
  int32_t configRevision = 0;
  kx_stream_ns::QELmSubject inbox;  // of the latest status packet
  // The latest status of this address whose inbox's archive at the counter that status
  // advertised was not refused, and that counter: a fetch by data stream asks this source. A
  // sender that names the address with an inbox of its own and gets its archive refused then
  // hides the peer's own inbox from no resync, however often it sends.
  kx_stream_ns::QELmSubject riskInbox;
  int32_t riskInboxCounter = 0;
  uint32_t address = 0;  // network byte order
  std::string version;
  int64_t productTableRequestTime = 0;
  int64_t currencyRequestTime = 0;
  // Order number of this peer's last failed risk fetch (see PeerResyncState); 0 when its last
  // fetch succeeded or none was made.
  uint64_t riskFetchFailed = 0;

  // Heard from within the time-out: a peer that timed out is no source for a resync.
  bool IsLive(int64_t now) const { return lastSeen != 0 && lastSeen + kPeerThrottleSeconds >= now; }
};

// Peers by address taken as an unsigned number as stored (network byte order).
class PeerTable {
 public:
  using Map = std::map<uint32_t, PeerRecord>;
  using Position = Map::iterator;

  PeerRecord& FindOrCreate(uint32_t address);
  PeerRecord* Find(uint32_t address);
  size_t Size() const { return m_peers.size(); }
  void Clear() { m_peers.clear(); }
  Position End() { return m_peers.end(); }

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
  uint64_t riskFailures = 0;  // failed fetches so far: the order numbers of riskFetchFailed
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

// Handles a peer's status reply (18005); 1 when processed to the end, 0 when ignored.
int HandlePeerStatus(const kx_core_ns::Reply& reply, const kx_stream_ns::QELmSubject& replySubject);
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
