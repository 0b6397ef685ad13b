// Resolve, forward and outbound store requests of the PGM publishers; the sending socket.
#include "daemon/pgm_stream_manager.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>

#include "core/log/logger.h"
#include "daemon/subscription_manager.h"
#include "messaging/transport/pool/message_block.h"
#include "messaging/transport/pool/message_block_stream.h"
#include "messaging/transport/pool/record_words.h"
#include "messaging/transport/pool/request_types.h"
#include "messaging/transport/pool/shared_handle_ref.h"
#include "messaging/transport/pool/shared_object_ref.h"
#include "messaging/transport/sys/net_address.h"

namespace kxmd {

using kx_smq_ns::RecordPtr;
using kx_smq_ns::RequestTypeKey;
using kx_smq_ns::SharedHandleRef;
using kx_smq_ns::SharedObjectRef;
namespace request = kx_smq_ns::request;
namespace pgmrec = kxm::pgm::pgmrec;

namespace {

// Each key joins a request type with the size of its record, so an entry or handle whose key
// differs is not read as that record. The record sizes must therefore match what the publishers
// allocate.
constexpr uint64_t kPgmResolverKey = RequestTypeKey(request::kPgmResolver, kPgmResolverSize);
constexpr uint64_t kPgmResolveKey = RequestTypeKey(request::kPgmResolveRequest, kPgmResolveSize);
constexpr uint64_t kPgmForwardKey = RequestTypeKey(request::kPgmForward, kPgmForwardSize);
constexpr uint64_t kStoreKey = RequestTypeKey(request::kOutboundStore, kOutboundStoreSize);
constexpr uint64_t kStateKey = RequestTypeKey(request::kPgmStreamState, 24);

kx_log::Logger& StreamLog() { return kx_log::GetMainLog(); }

// Copied with memcpy because a packet field need not be aligned for a 32-bit load. The result is
// in host order.
uint32_t NetWord(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return ntohl(v);
}

// Flags and counts the publisher reads while the daemon writes them.
void StoreFlag(uint8_t* p, uint8_t v) {
  std::atomic_ref<uint8_t>(*p).store(v, std::memory_order_release);
}

// The acquire load pairs with the release store in StoreFlag: whoever sees the flag set also sees
// the fields written before it.
uint8_t LoadFlag(uint8_t* p) {
  return std::atomic_ref<uint8_t>(*p).load(std::memory_order_acquire);
}

// Forward calls this as its last step. The subtraction is atomic because the count lives in the
// shared resolver record, which the publisher uses at the same time.
void LeaveUnresolved(uint8_t* resolver) {
  std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(resolver + pgmrec::kResolverUnresolved))
      .fetch_sub(1, std::memory_order_acq_rel);
}

std::string Dotted(uint32_t hostOrder) { return kxm::net::Address(hostOrder, 0).ToString(); }

}  // namespace

void MakeGlobalSourceId(uint32_t interfaceAddress, uint16_t run, uint8_t (&gsi)[6]) {
  const uint32_t address = htonl(interfaceAddress);
  const uint16_t tail = htons(run);
  std::memcpy(gsi, &address, 4);
  std::memcpy(gsi + 4, &tail, 2);
}

// The first source port is run * 4099 + 1, cut to 16 bits: run 3 starts at 12298 and run 16 at 49,
// since 65585 wraps. The factor is odd, so two different runs never start at the same port.
PgmStreamManager::PgmStreamManager(const MMSharedPoolPtr& pool, const MulticastEndpoint& endpoint,
                                   uint32_t outboundQueue, uint16_t run)
    : m_pool(pool),
      m_endpoint(endpoint),
      m_outboundQueue(outboundQueue),
      m_nextSourcePort(static_cast<uint16_t>(run * 4099u + 1)) {
  // Set ahead of the early returns, so GlobalSourceId() is filled in even when no socket could be
  // opened.
  MakeGlobalSourceId(endpoint.m_interface, run, m_gsi);
  if (endpoint.m_interface == 0) {
    StreamLog().Log(0, 10400200, "No usable multicast interface: PGM streams will not resolve");
    return;
  }
  auto socket = std::make_unique<kxm::net::MulticastSocket>();
  if (!socket->Create(kxm::net::Address(endpoint.m_interface, 0), endpoint.m_ttl, false, false)) {
    StreamLog().Log(0, 10400201, "Cannot send PGM on interface %s: PGM streams will not resolve",
                    Dotted(endpoint.m_interface).c_str());
    return;
  }
  (void)socket->SetSendBufferSize(4194304);
  // The member is assigned only after Create has succeeded, so a non-null m_socket means a created
  // one. CanSend and Resolve rely on this.
  m_socket = std::move(socket);
  StreamLog().Log(2, 10400202, "PGM streams go to group %s from interface %s, time-to-live %d",
                  Dotted(endpoint.m_group).c_str(), Dotted(endpoint.m_interface).c_str(),
                  endpoint.m_ttl);
}

PgmStreamManager::Counts PgmStreamManager::GetCounts() const {
  std::lock_guard<std::mutex> lock(m_countLock);
  return m_counts;
}

// Picks the branch by the entry's type key and gives back the objects that the record refers to,
// whether or not the request was carried out. The work comes before these releases because it
// reads the resolver, message and state through the same handles.
void PgmStreamManager::Handle(sIPCMessagePtr& entry) {
  uint8_t* payload = nullptr;
  if ((payload = CheckedRecordPayload(entry, kPgmResolveKey, kPgmResolveSize)) != nullptr) {
    Resolve(payload);
    // The request's use of the resolver goes with the request.
    SharedObjectRef::ClaimAndRelease(*m_pool, SharedHandleRef(payload + pgmrec::kResolveResolver));
  } else if ((payload = CheckedRecordPayload(entry, kPgmForwardKey, kPgmForwardSize)) != nullptr) {
    Forward(payload);
    SharedObjectRef::ClaimAndRelease(*m_pool, SharedHandleRef(payload + pgmrec::kForwardMessage));
    SharedObjectRef::ClaimAndRelease(*m_pool, SharedHandleRef(payload + pgmrec::kForwardResolver));
  } else if ((payload = CheckedRecordPayload(entry, kStoreKey, kOutboundStoreSize)) != nullptr) {
    // Must run before the two releases below, since it reads the edge out of the message and the
    // process id out of the stream state.
    NoteDirect(payload);
    // No repair store: the message and the stream state go back at once.
    SharedObjectRef::ClaimAndRelease(*m_pool, SharedHandleRef(payload + pgmrec::kStoreMessage));
    SharedObjectRef::ClaimAndRelease(*m_pool, SharedHandleRef(payload + pgmrec::kStoreState));
    std::lock_guard<std::mutex> lock(m_countLock);
    ++m_counts.stored;
  } else {
    StreamLog().Log(0, 10400203, "PGM publisher manager dropped a record of type key 0x%016llx",
                    static_cast<unsigned long long>(kx_smq_ns::TypeKeyOf(entry)));
    std::lock_guard<std::mutex> lock(m_countLock);
    ++m_counts.refused;
  }
  // Reached from each branch, the unknown record included, so no entry stays behind in the pool.
  kx_smq_ns::ReleaseRequest(entry);
}

// Leaves the resolver in one of three ways: resolved with its fields filled, marked failed when
// there is no socket, or untouched when the request is malformed or was answered before.
void PgmStreamManager::Resolve(uint8_t* payload) {
  RecordPtr resolverRecord;
  cSubject subject;
  if (!SharedObjectRef::Read(m_pool, SharedHandleRef(payload + pgmrec::kResolveResolver),
                             resolverRecord, kPgmResolverKey) ||
      !ReadCheckedSubject(payload + pgmrec::kResolveSubject, subject)) {
    StreamLog().Log(0, 10400204, "Refused a malformed PGM stream resolve request");
    std::lock_guard<std::mutex> lock(m_countLock);
    ++m_counts.refused;
    return;
  }
  uint8_t* r = resolverRecord.Payload();
  // A repeated request must not hand out a second identity: packets may already carry the first,
  // and it would use up another source port.
  if (LoadFlag(r + pgmrec::kResolverResolved) != 0 || LoadFlag(r + pgmrec::kResolverFailed) != 0)
    return;  // answered already
  if (!m_socket) {
    StoreFlag(r + pgmrec::kResolverFailed, 1);
    std::lock_guard<std::mutex> lock(m_countLock);
    ++m_counts.failed;
    return;
  }
  kxm::pgm::PGMStreamIdentity identity;
  std::memcpy(identity.m_gsi, m_gsi, sizeof m_gsi);
  // Port 0 is skipped. After 65535 has been handed out the counter wraps to 0, so the next stream
  // gets 1.
  if (m_nextSourcePort == 0) ++m_nextSourcePort;
  identity.m_sourcePort = m_nextSourcePort++;
  identity.m_destinationPort = subject.Service();
  // The identity is copied as raw bytes into the shared record and compared with memcmp elsewhere.
  // Ten bytes is exactly the six of the identifier plus two ports, so there is no padding to upset
  // a comparison.
  static_assert(sizeof identity == 10);
  std::memcpy(r + pgmrec::kResolverIdentity, &identity, sizeof identity);
  kx_smq_ns::StoreWord(r, pgmrec::kResolverQueue, m_outboundQueue);
  kx_smq_ns::StoreWord(r, pgmrec::kResolverGroup, m_endpoint.m_group);
  kx_smq_ns::StoreWord(r, pgmrec::kResolverInterface, m_endpoint.m_interface);
  // A process resolves its streams before it sends anything by itself: the edges of gone
  // processes' streams go ahead of all it sends.
  AnnounceOrphans(identity);
  // Last: the publisher reads the fields once it sees the flag.
  StoreFlag(r + pgmrec::kResolverResolved, 1);
  char text[256];
  StreamLog().Log(3, 10400205, "Resolved PGM stream of %s: source port %u, destination port %u",
                  subject.AsString(text, sizeof text), identity.m_sourcePort,
                  identity.m_destinationPort);
  std::lock_guard<std::mutex> lock(m_countLock);
  ++m_counts.resolved;
}

// Takes the message out of its handle, announces what is due, sends, then lowers the unresolved
// count. The count also falls when the message is dropped, or the publisher would go on waiting
// for it. Without a readable resolver there is no count to lower.
void PgmStreamManager::Forward(uint8_t* payload) {
  RecordPtr resolverRecord;
  if (!SharedObjectRef::Read(m_pool, SharedHandleRef(payload + pgmrec::kForwardResolver),
                             resolverRecord, kPgmResolverKey)) {
    StreamLog().Log(0, 10400206, "Refused a PGM forward request without a resolver");
    std::lock_guard<std::mutex> lock(m_countLock);
    ++m_counts.refused;
    return;
  }
  uint8_t* r = resolverRecord.Payload();
  sIPCMessagePtr message;
  // The type is checked before the handle is taken, so that nothing but a message block is walked
  // as a message.
  if (SharedHandleRef(payload + pgmrec::kForwardMessage).ReadTypeKey(*m_pool) ==
      kxm::message::kMessageBlockKey)
    (void)kx_smq_ns::TakeFromHandle(message, m_pool,
                                    SharedHandleRef(payload + pgmrec::kForwardMessage));
  // Until the resolver is marked resolved its identity is not valid, so the message is dropped
  // instead of being sent under it.
  if (message.IsValid() && LoadFlag(r + pgmrec::kResolverResolved) != 0) {
    kxm::pgm::PGMStreamIdentity identity;
    std::memcpy(&identity, r + pgmrec::kResolverIdentity, sizeof identity);
    // Has to come before SendMessage, which overwrites m_tail with the edge of this stream.
    AnnounceTail(identity);
    SendMessage(message, identity);
  }
  message.Release();
  // Sent (or dropped): one fewer message waits before the publisher may send by itself.
  LeaveUnresolved(r);
}

// Packets and errors are summed in locals and added under the lock once at the end, so m_countLock
// is not held while the socket sends.
void PgmStreamManager::SendMessage(sIPCMessagePtr& message,
                                   const kxm::pgm::PGMStreamIdentity& identity) {
  const kxm::net::Address group(m_endpoint.m_group, 0);
  uint64_t packets = 0, errors = 0;
  kxm::message::cStreamingDataBufferReader reader(message);
  for (kxm::message::MessageHeader block = reader.Current(); block;
       block = reader.NextBlockChecked()) {
    // The publisher took the sequence number and trailing edge; the rest is the stream's.
    const uint8_t* area = kxm::pgm::PGMArea(block);
    // A block without a PGM area, or whose header cannot be written, counts as an error and leaves
    // m_tail as it was. The blocks after it are still sent.
    if (area == nullptr ||
        !kxm::pgm::WritePGMODataHeader(block, identity, NetWord(area + kxm::pgm::odata::kSequence),
                                       NetWord(area + kxm::pgm::odata::kTrail))) {
      ++errors;
      continue;
    }
    const uint32_t length = kxm::pgm::PGMPacketLength(block);
    if (m_socket->SendTo(area, static_cast<int>(length), group) == static_cast<int>(length))
      ++packets;
    else
      ++errors;
    // A packet that failed to go out is a loss like any other: the edge names it too.
    m_tail = Tail{identity, NetWord(area + kxm::pgm::odata::kSequence),
                  NetWord(area + kxm::pgm::odata::kTrail), true};
  }
  std::lock_guard<std::mutex> lock(m_countLock);
  ++m_counts.forwarded;
  m_counts.packets += packets;
  m_counts.sendErrors += errors;
}

// Ends in exactly one counter: announced if the whole packet went out, sendErrors otherwise. A
// failed announcement is not tried again from here.
void PgmStreamManager::SendAnnouncement(const kxm::pgm::PGMStreamIdentity& identity, uint32_t lead,
                                        uint32_t trail) {
  uint8_t packet[kxm::pgm::spm::kSize];
  // The edge doubles as the announcement's own number: it rises with the stream.
  kxm::pgm::WritePGMSpm(packet, identity, lead, trail, lead, m_endpoint.m_interface);
  const bool sent =
      m_socket->SendTo(packet, sizeof packet, kxm::net::Address(m_endpoint.m_group, 0)) ==
      static_cast<int>(sizeof packet);
  std::lock_guard<std::mutex> lock(m_countLock);
  ++(sent ? m_counts.announced : m_counts.sendErrors);
}

// For forwarded messages of streams A, A, B, A, nothing of m_tail is announced before the second
// A; A's edge goes out before B, and B's edge before the last A.
void PgmStreamManager::AnnounceTail(const kxm::pgm::PGMStreamIdentity& next) {
  AnnounceOrphans(next);
  if (!m_tail.pending || std::memcmp(&m_tail.identity, &next, sizeof next) == 0) return;
  // Cleared here because SendMessage sets it again only once it has written a block's header. If
  // the next message has no such block, the same edge is not announced twice.
  m_tail.pending = false;
  SendAnnouncement(m_tail.identity, m_tail.lead, m_tail.trail);
}

// Collects the edges under m_directLock and sends them after letting it go, so ProcessGone and
// NoteDirect do not wait for the network.
void PgmStreamManager::AnnounceOrphans(const kxm::pgm::PGMStreamIdentity& next) {
  // This test spares the lock for each message while no process has left streams behind.
  if (!m_hasOrphans.load(std::memory_order_acquire)) return;
  std::vector<Tail> due;
  {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(m_directLock);
    std::erase_if(m_orphans, [&](const Orphan& o) { return o.until < now; });
    for (const Orphan& o : m_orphans)
      if (std::memcmp(&o.tail.identity, &next, sizeof next) != 0) due.push_back(o.tail);
    // Refreshed under the lock, after the expired entries are gone, so that the flag agrees with
    // the list.
    m_hasOrphans.store(!m_orphans.empty(), std::memory_order_release);
  }
  for (const Tail& t : due) SendAnnouncement(t.identity, t.lead, t.trail);
}

// Files the edge under its stream in m_direct or, if the process is known to be gone, straight
// among the orphans. If the state or the message cannot be read, or no block has a PGM area,
// nothing is recorded.
void PgmStreamManager::NoteDirect(uint8_t* payload) {
  RecordPtr state;
  sIPCMessagePtr message;
  const SharedHandleRef held(payload + pgmrec::kStoreMessage);
  if (!SharedObjectRef::Read(m_pool, SharedHandleRef(payload + pgmrec::kStoreState), state,
                             kStateKey) ||
      held.ReadTypeKey(*m_pool) != kxm::message::kMessageBlockKey ||
      !kx_smq_ns::TakeFromHandle(message, m_pool, held))
    return;
  // The edge is the last block's: the process wrote its header before it sent it.
  const uint8_t* last = nullptr;
  kxm::message::cStreamingDataBufferReader reader(message);
  for (kxm::message::MessageHeader block = reader.Current(); block;
       block = reader.NextBlockChecked())
    if (const uint8_t* area = kxm::pgm::PGMArea(block)) last = area;
  Tail tail;
  if (last != nullptr) {
    std::memcpy(tail.identity.m_gsi, last + kxm::pgm::odata::kGsi, sizeof tail.identity.m_gsi);
    // The first header word holds both ports: 0x30390050 gives source port 12345 and destination
    // port 80.
    tail.identity.m_sourcePort = static_cast<uint16_t>(NetWord(last) >> 16);
    tail.identity.m_destinationPort = static_cast<uint16_t>(NetWord(last) & 0xFFFF);
    tail.lead = NetWord(last + kxm::pgm::odata::kSequence);
    tail.trail = NetWord(last + kxm::pgm::odata::kTrail);
  }
  // `last` points into the message's blocks, so everything needed was copied into `tail`
  // beforehand. After this the pointer is only compared with null.
  message.Release();
  if (last == nullptr) return;
  StreamKey key;
  std::memcpy(key.data(), &tail.identity, key.size());
  const uint32_t pid = kx_smq_ns::LoadWord(state.Payload(), pgmrec::kStateProcess);
  std::lock_guard<std::mutex> lock(m_directLock);
  // ProcessGone has already run for this process and will not pick up a new entry in m_direct. The
  // edge therefore becomes an orphan at once and expires together with the process's own entry.
  if (const auto gone = m_gone.find(pid); gone != m_gone.end()) {
    // Orphans are appended, so the first is the one that has been listed longest; it makes room
    // when the list is full.
    if (m_orphans.size() >= kMaxDirectStreams) m_orphans.erase(m_orphans.begin());
    m_orphans.push_back({tail, gone->second});
    m_hasOrphans.store(true, std::memory_order_release);
    return;
  }
  // Room is needed only for a stream not yet in the map; a known one is overwritten in place. The
  // lowest `used` number marks the stream sent on longest ago.
  if (m_direct.size() >= kMaxDirectStreams && m_direct.find(key) == m_direct.end()) {
    auto oldest = m_direct.begin();
    for (auto it = m_direct.begin(); it != m_direct.end(); ++it)
      if (it->second.used < oldest->second.used) oldest = it;
    m_direct.erase(oldest);
  }
  // m_directUses serves as a clock that ticks once for each recorded edge. Only the latest edge of
  // a stream is kept.
  m_direct[key] = Direct{pid, tail, ++m_directUses};
}

// Remembers the process for requests still queued, then moves each of its streams from m_direct to
// the orphans with a fresh expiry time. All this happens under one lock, so NoteDirect sees either
// the state before or the state after.
void PgmStreamManager::ProcessGone(uint32_t pid, std::chrono::steady_clock::time_point now) {
  std::lock_guard<std::mutex> lock(m_directLock);
  std::erase_if(m_gone, [&](const auto& gone) { return gone.second < now; });
  if (m_gone.size() < kMaxDirectStreams) m_gone[pid] = now + kOrphanTime;
  for (auto it = m_direct.begin(); it != m_direct.end();) {
    if (it->second.pid != pid) {
      ++it;
      continue;
    }
    if (m_orphans.size() >= kMaxDirectStreams) m_orphans.erase(m_orphans.begin());
    m_orphans.push_back({it->second.tail, now + kOrphanTime});
    it = m_direct.erase(it);
  }
  m_hasOrphans.store(!m_orphans.empty(), std::memory_order_release);
}

}  // namespace kxmd
