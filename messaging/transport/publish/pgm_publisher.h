// cPGMPublisher: the multicast path of a client publisher for one subject. Its stream (group,
// identity, sequence numbers) belongs to the daemon: the publisher asks the daemon's PGM
// publisher manager to resolve it and forwards every message to that manager until the daemon
// has answered and taken over every forwarded message. Then it switches, once, to direct
// sending: it writes the ODATA header into each block and sends it on its interface's sender,
// on the calling thread or through an offload thread; a recoverable stream also hands each sent
// message to the daemon's outbound stream store for repairs.
//
// Records exchanged with the daemon (payload offsets; handles are shared slot references):
//   0x701 stream state  0 process id; 4 the value 1; 16 next sequence number (atomic);
//                       20 trailing edge
//   0x702 store request 0 the data message; 8 the stream state
//   0x703 resolver      0 unresolved count (atomic: +1 per forward, the daemon takes off one per
//                       forward it has taken over); 4 stream identity (10 bytes); 16 queue id of
//                       the outbound store; 20 group; 24 interface (both host order); 32 the
//                       stream state; 40 resolved flag; 41 resolution-failed flag; 43
//                       unrecoverable flag
//   0x704 resolve       0 the resolver; 8 the subject (180 bytes); 188 the subject's option
//                       byte & 0x7f
//   0x705 forward       0 the data message; 8 the resolver
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "messaging/transport/pool/kxm_pool.h"
#include "messaging/transport/pool/shared_handle_ref.h"
#include "messaging/transport/pool/shared_object_ref.h"
#include "messaging/transport/pool/sipc_message_ptr.h"
#include "messaging/transport/pool/smq_queue.h"
#include "messaging/transport/publish/offloaded_pgm_sender.h"
#include "messaging/transport/publish/pgm_packet.h"
#include "messaging/transport/publish/pgm_sender.h"
#include "messaging/transport/sys/net_address.h"
#include "messaging/transport/sys/stats_by_service_container.h"
#include "messaging/transport/sys/subject.h"

namespace kxm::pgm {

// Field offsets of the records above.
namespace pgmrec {
constexpr uint32_t kStateProcess = 0, kStateOne = 4, kStateNextSequence = 16, kStateTrail = 20;
constexpr uint32_t kResolverUnresolved = 0, kResolverIdentity = 4, kResolverQueue = 16,
                   kResolverGroup = 20, kResolverInterface = 24, kResolverState = 32,
                   kResolverResolved = 40, kResolverFailed = 41, kResolverUnrecoverable = 43;
constexpr uint32_t kResolveResolver = 0, kResolveSubject = 8, kResolveOption = 188;
constexpr uint32_t kForwardMessage = 0, kForwardResolver = 8;
constexpr uint32_t kStoreMessage = 0, kStoreState = 8;
}  // namespace pgmrec

class cPGMPublisher : public cPGMDirectSender {
 public:
  // Forwarded messages not yet taken over above which a send waits for the resolution.
  static constexpr int32_t kMaxUnresolved = 10;
  static constexpr uint64_t kMaxBlockMicroseconds = 1000000;

  // On the pool manager's current pool. The channel is only stored: no sender is bound before
  // the stream is resolved.
  cPGMPublisher(int32_t channel, bool unrecoverable, bool managerOnly);
  // Waits (bounded) for sends still in flight on an offload thread, then gives up the stream
  // state and the resolver.
  ~cPGMPublisher() override;

  // Asks the daemon to resolve the subject's stream. False (logged, every record taken given
  // back) when a record or the push fails, and when the publisher already holds a resolver
  // (whose reference is then dropped).
  bool ResolvePGMStream(const kxm::message::cSubject& subject);
  // The entry of the client publisher. 0 sent or handed over, 2 a queue was full and the caller
  // does not block, 3 failed. The caller's message reference is always consumed.
  int Publish(kx_smq_ns::sIPCMessagePtr& message, int noOffload, int blocking);
  // Forwards to the daemon while the stream is unresolved (switching to direct sending once it
  // is resolved and nothing is pending), else sends directly.
  int SendViaPGMManager(kx_smq_ns::sIPCMessagePtr& message, bool noOffload, bool blocking);
  // Counts the send in flight, then hands it to the offload thread or sends it here.
  int DispatchSend(kx_smq_ns::sIPCMessagePtr& message, bool noOffload, bool blocking);
  // The direct path (also called by the offload thread); takes the send out of the in-flight
  // count on every exit.
  int Send(kx_smq_ns::sIPCMessagePtr& message, bool blocking) override;
  int SendUnRecoverable(kx_smq_ns::sIPCMessagePtr& message);
  int SendRecoverable(kx_smq_ns::sIPCMessagePtr& message, bool blocking);
  // Chooses the offload sender and the sender. False, changing nothing, while sends are in
  // flight; before the publisher is direct a call without bindNow only stores the channel.
  bool BindSender(int32_t channel, bool bindNow);
  // Drops the publisher's reference on its resolver (the record's last use also drops the
  // stream state it holds).
  void ReleaseResolver();
  // Whether every message forwarded through the daemon has been taken over by it; `known` tells
  // whether the stream is resolved, and then its identity, group and interface are filled.
  bool ForwardsTakenOver(PGMStreamIdentity& identity, kxm::net::Address& group,
                         kxm::net::Address& iface, bool& known);

  int32_t Channel() const { return m_channel.load(std::memory_order_acquire); }
  bool Unrecoverable() const { return m_unrecoverable; }
  bool ManagerOnly() const { return m_managerOnly; }
  bool IsDirect() const { return m_direct.load(std::memory_order_acquire); }
  bool HasResolver() const { return !ResolverRef().Empty(); }
  bool HasStreamState() const { return !StreamStateRef().Empty(); }
  kx_smq_ns::SharedHandle ResolverHandle() const { return ResolverRef().Load(); }
  kx_smq_ns::SharedHandle StreamStateHandle() const { return StreamStateRef().Load(); }
  std::shared_ptr<cPGMSender> Sender() const { return m_sender.load(std::memory_order_acquire); }
  cOffloadedPGMSender* OffloadSender() const { return m_offload.load(std::memory_order_acquire); }
  // Fixed once the publisher is direct.
  const kxm::net::Address& Destination() const { return m_destination; }
  const kxm::net::Address& Interface() const { return m_interface; }
  const PGMStreamIdentity& Identity() const { return m_identity; }
  uint32_t StreamQueueHandle() const { return m_streamQueue.QueueHandle(); }
  kxm::stats::cStatsByServiceContainer& Statistics() { return m_stats; }

 private:
  kx_smq_ns::SharedHandleRef ResolverRef() const {
    return kx_smq_ns::SharedHandleRef(const_cast<uint8_t*>(m_resolverRef));
  }
  kx_smq_ns::SharedHandleRef StreamStateRef() const {
    return kx_smq_ns::SharedHandleRef(const_cast<uint8_t*>(m_streamStateRef));
  }
  // A record of the type: a free one, else one cut from a buffer waited for up to 1 s.
  bool TakeRecord(uint32_t type, kx_smq_ns::sIPCMessagePtr& out);
  // Gives a request back to its allocator; what it holds is released.
  void FreeRecord(uint32_t type, kx_smq_ns::sIPCMessagePtr& record);
  // Adopts the resolved stream (under the switch lock).
  void SwitchToDirect(const uint8_t* resolver);
  // The forwarding path, with the message already counted as unresolved.
  int Forward(kx_smq_ns::sIPCMessagePtr& message, uint8_t* resolver,
              const kx_smq_ns::RecordPtr& resolverRecord, bool blocking);
  // Writes the ODATA header of every block and sends it, counting each packet; 0 when every
  // block went out, else 3. The lines written are those of the stream's kind.
  int SendBlocks(kx_smq_ns::sIPCMessagePtr& message, uint8_t* state, bool recoverable);
  void LockSwitch();
  void UnlockSwitch();

  alignas(8) uint8_t m_resolverRef[8];
  std::shared_ptr<kxm::ipc::cKXMPool> m_pool;
  std::atomic<bool> m_direct{false};
  const bool m_unrecoverable;
  std::atomic<std::shared_ptr<cPGMSender>> m_sender;
  kxm::net::Address m_destination;
  kxm::net::Address m_interface;
  kx_smq_ns::QueueWriter m_streamQueue;
  alignas(8) uint8_t m_streamStateRef[8];
  PGMStreamIdentity m_identity;
  std::atomic<cOffloadedPGMSender*> m_offload{nullptr};
  kxm::stats::cStatsByServiceContainer m_stats;
  std::atomic<int32_t> m_channel;
  const bool m_managerOnly;
  std::atomic<uint32_t> m_switchLock{0};
};

}  // namespace kxm::pgm
