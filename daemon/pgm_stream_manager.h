// The daemon's PGM publisher manager, served from the "PGMOutMgr" queue. It owns the multicast
// streams of the host's publishers: a resolve request gets the publisher's resolver filled
// (stream identity, outbound queue, group, interface, then the resolved or resolution-failed
// flag); a forward request has the packets the publisher prepared in its blocks completed and
// sent to the group, then leaves the resolver's unresolved count; an outbound store request is
// released, since this daemon keeps no repair store.
//
// Every forwarded message of the host leaves through this one queue, in its order. Before a
// message of one stream goes out, the stream the last forwarded message belonged to, if another,
// has its leading edge announced in a source path message (SPM): a receiver then knows of a lost
// tail of that stream before it sees anything the host sent after it, such as a validation that
// a client sends to an inbox (another stream) after its change. The invariant: on the wire, the
// last data packet of every stream but the current one is followed by its announcement before any
// packet of another stream. At most one announcement per forwarded message.
//
// A process may also send by itself; its store requests tell the daemon the edge of each stream
// it sent on. When such a process goes (killed, say, right after a change whose tail and its own
// announcement the link lost), its streams' edges are announced before every resolution and every
// forwarded message of another stream for kOrphanTime: a client started again resolves its
// streams before it sends anything, so the loss is told ahead of its validation. At most
// kMaxDirectStreams streams are followed (the one sent on longest ago gives way).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "messaging/transport/pool/request_allocator.h"
#include "messaging/transport/pool/sipc_message_ptr.h"
#include "messaging/transport/publish/pgm_packet.h"
#include "messaging/transport/publish/pgm_publisher.h"
#include "messaging/transport/sys/multicast_socket.h"

namespace kxmd {

using kx_smq_ns::MMSharedPoolPtr;
using kx_smq_ns::sIPCMessagePtr;

// Record sizes of the requests the manager reads (their offsets: kxm::pgm::pgmrec).
constexpr uint32_t kPgmResolverSize = 48, kPgmResolveSize = 192, kPgmForwardSize = 16,
                   kOutboundStoreSize = 16;

// What the manager needs of the settings (addresses in host byte order).
struct MulticastEndpoint {
  uint32_t m_group = 0;
  uint32_t m_interface = 0;  // 0: no usable interface
  int m_ttl = 64;
};

// The global source identifier of this daemon's streams: the interface address and two bytes
// that differ from run to run, so that receivers tell a restarted daemon's streams apart.
void MakeGlobalSourceId(uint32_t interfaceAddress, uint16_t run, uint8_t (&gsi)[6]);

class PgmStreamManager {
 public:
  // `outboundQueue` is the handle of the queue that takes the streams' store requests. Opens the
  // sending socket on the interface; without one every resolution fails.
  PgmStreamManager(const MMSharedPoolPtr& pool, const MulticastEndpoint& endpoint,
                   uint32_t outboundQueue, uint16_t run);
  PgmStreamManager(const PgmStreamManager&) = delete;
  PgmStreamManager& operator=(const PgmStreamManager&) = delete;

  // One entry popped from the queue; whatever is left in it afterwards is released.
  void Handle(sIPCMessagePtr& entry);
  // The process has gone: the edges of the streams it sent on by itself are announced from now on.
  void ProcessGone(uint32_t pid,
                   std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  static constexpr size_t kMaxDirectStreams = 4096;
  static constexpr std::chrono::seconds kOrphanTime{60};

  const uint8_t (&GlobalSourceId() const)[6] { return m_gsi; }
  bool CanSend() const { return m_socket != nullptr; }

  struct Counts {
    uint64_t resolved = 0, failed = 0, forwarded = 0, packets = 0, sendErrors = 0, stored = 0,
             refused = 0, announced = 0;
  };
  Counts GetCounts() const;

 private:
  void Resolve(uint8_t* payload);
  void Forward(uint8_t* payload);
  // Completes and sends every block of a forwarded message; the stream's edge is its last block.
  void SendMessage(sIPCMessagePtr& message, const kxm::pgm::PGMStreamIdentity& identity);
  // Announces the edge of the stream last sent on, unless it is `next` or announced already, and
  // the edges of gone processes' streams.
  void AnnounceTail(const kxm::pgm::PGMStreamIdentity& next);
  // Announces the edges of gone processes' streams, but `next`'s.
  void AnnounceOrphans(const kxm::pgm::PGMStreamIdentity& next);
  // Records the edge of a message a process sent by itself (a store request).
  void NoteDirect(uint8_t* payload);
  void SendAnnouncement(const kxm::pgm::PGMStreamIdentity& identity, uint32_t lead, uint32_t trail);

  // The stream of the last forwarded message and its edge, until announced (the queue's thread
  // only).
  struct Tail {
    kxm::pgm::PGMStreamIdentity identity;
    uint32_t lead = 0, trail = 0;
    bool pending = false;
  };
  Tail m_tail;

  // The last edge of each stream a process sent on by itself, and the edges of gone processes'
  // streams with the time until which they are announced.
  using StreamKey = std::array<uint8_t, sizeof(kxm::pgm::PGMStreamIdentity)>;
  struct Direct {
    uint32_t pid = 0;
    Tail tail;
    uint64_t used = 0;
  };
  struct Orphan {
    Tail tail;
    std::chrono::steady_clock::time_point until;
  };
  std::mutex m_directLock;
  std::map<StreamKey, Direct> m_direct;
  std::vector<Orphan> m_orphans;
  // Processes gone within kOrphanTime: a store request of theirs still queued is an orphan too.
  std::map<uint32_t, std::chrono::steady_clock::time_point> m_gone;
  std::atomic<bool> m_hasOrphans{false};
  uint64_t m_directUses = 0;

  MMSharedPoolPtr m_pool;
  MulticastEndpoint m_endpoint;
  uint32_t m_outboundQueue;
  uint8_t m_gsi[6] = {};
  uint16_t m_nextSourcePort;
  std::unique_ptr<kxm::net::MulticastSocket> m_socket;
  mutable std::mutex m_countLock;
  Counts m_counts;
};

}  // namespace kxmd
