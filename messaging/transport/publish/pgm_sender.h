// cPGMSender: one raw PGM socket on one local interface, shared by every publisher that sends
// from that interface, with an optional token bucket that shapes the outgoing traffic.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/sys/kx_critical_section.h"
#include "messaging/transport/pool/message_block.h"
#include "messaging/transport/publish/pgm_client_settings.h"
#include "messaging/transport/sys/multicast_socket.h"
#include "messaging/transport/sys/net_address.h"

namespace kxm::pgm {

class cPGMSender : public std::enable_shared_from_this<cPGMSender> {
 public:
  // Shaping from the client settings.
  explicit cPGMSender(const kxm::net::Address& iface);
  cPGMSender(const kxm::net::Address& iface, const PGMClientSettings& shaping);
  virtual ~cPGMSender();
  cPGMSender(const cPGMSender&) = delete;
  cPGMSender& operator=(const cPGMSender&) = delete;

  // (Re)creates the socket on the interface; false (logged) when that fails.
  bool CreateSocket();
  // Sends a block's packet (its PGM area up to the used length) as ODATA; packetLength receives
  // the bytes of the packet. False (logged) for a block without a PGM area or a failed send.
  bool SendMessage(kxm::message::MessageHeader block, const kxm::net::Address& destination,
                   uint32_t& packetLength);
  // Waits for tokens when shaping is on, then sends.
  bool SendShaped(const uint8_t* packet, uint32_t length, const kxm::net::Address& destination);
  // True only when the whole packet went out; a send error recreates the socket and retries once.
  // While a packet batch is open on this thread, the packet is copied into it instead and goes
  // out with the batch (true once taken).
  bool SendRaw(const uint8_t* packet, uint32_t length, const kxm::net::Address& destination);
  // Sends packets to one destination in batched calls; true when all went out. An error
  // recreates the socket and retries the rest once.
  bool SendPackets(const iovec* packets, int count, const kxm::net::Address& destination);

  void SetShapingOff(bool off) { m_shapingOff.store(off, std::memory_order_relaxed); }
  bool ShapingOff() const { return m_shapingOff.load(std::memory_order_relaxed); }
  uint32_t BucketCapacity() const { return m_capacity; }
  uint32_t RefillRate() const { return m_refillRate; }
  uint32_t Tokens() const { return m_tokens.load(std::memory_order_relaxed); }
  bool HasSocket() const;
  const kxm::net::Address& Interface() const { return m_interface; }

 private:
  void Refill();
  std::shared_ptr<kxm::net::MulticastSocket> Socket() const;

  std::shared_ptr<kxm::net::MulticastSocket> m_socket;  // replaced under m_lock
  mutable kx_coreutils_ns::KXCriticalSection m_lock{3000};
  kxm::net::Address m_interface;
  uint32_t m_capacity = 0;
  // The bucket is shared by every thread sending on this interface without a lock: the counts
  // are atomic, and concurrent refills may give or take a few tokens.
  std::atomic<uint32_t> m_tokens{0};
  uint32_t m_refillRate = 0;
  std::atomic<bool> m_shapingOff{true};
  std::atomic<int64_t> m_lastRefillMs{0};
};

// Packets that one thread collects, one datagram each, instead of sending each at once: they go
// out in order with one batched send per run of packets for one sender and group, when the batch
// is full, when a packet for another sender or group comes, or at Flush. One batch may be open on
// a thread at a time (the offload thread opens one while it empties its queue); senders not owned
// by a shared pointer send at once.
class cPacketBatch {
 public:
  cPacketBatch();
  ~cPacketBatch();  // flushes
  cPacketBatch(const cPacketBatch&) = delete;
  cPacketBatch& operator=(const cPacketBatch&) = delete;

  // Sends what is held; false when a packet did not go out (logged by the socket).
  bool Flush();
  // The batch open on this thread, or null.
  static cPacketBatch* Current();
  // Flushes the batch open on this thread, if any: before waiting, so that nothing taken waits
  // with the sender.
  static void FlushCurrent();

 private:
  friend class cPGMSender;
  static constexpr int kMaxPackets = 64;
  static constexpr size_t kMaxBytes = 256 * 1024;

  // Copies the packet in; false when it cannot be held (larger than the batch): send it at once.
  bool Add(cPGMSender& sender, const uint8_t* packet, uint32_t length,
           const kxm::net::Address& destination);

  cPacketBatch* m_previous;
  std::shared_ptr<cPGMSender> m_sender;
  kxm::net::Address m_destination;
  std::vector<uint8_t> m_bytes;
  std::vector<uint32_t> m_lengths;
};

}  // namespace kxm::pgm
