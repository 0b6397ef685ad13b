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
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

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
  // Announces the edge of the stream last sent on, unless it is `next` or announced already.
  void AnnounceTail(const kxm::pgm::PGMStreamIdentity& next);

  // The stream of the last forwarded message and its edge, until announced (the queue's thread
  // only).
  struct Tail {
    kxm::pgm::PGMStreamIdentity identity;
    uint32_t lead = 0, trail = 0;
    bool pending = false;
  };
  Tail m_tail;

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
