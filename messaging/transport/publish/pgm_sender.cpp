// PGM senders: the interface's raw socket, its replacement after errors, and traffic shaping.
#include "messaging/transport/publish/pgm_sender.h"

#include <sched.h>

#include <algorithm>

#include "core/sys/critical_section_lock.h"
#include "messaging/transport/publish/pgm_packet.h"
#include "messaging/transport/sys/kxm_log_msg.h"
#include "messaging/transport/sys/time_value.h"

namespace kxm::pgm {

namespace {

constexpr int kTimeToLive = 64;
constexpr int kSendBufferBytes = 4194304;
// 1,048,576 bits divided by 8, so a megabit here is the binary one.
constexpr uint32_t kBytesPerMegabit = 131072;

// Widened to 64 bits before the multiplication, so the seconds cannot overflow when turned into
// milliseconds.
int64_t NowMs() {
  const sys::TimeValue now = sys::TimeValue::Now();
  return int64_t{now.m_sec} * 1000 + now.m_usec / 1000;
}

}  // namespace

cPGMSender::cPGMSender(const kxm::net::Address& iface)
    : cPGMSender(iface, GetPGMClientSettings()) {}

cPGMSender::cPGMSender(const kxm::net::Address& iface, const PGMClientSettings& shaping)
    : m_interface(iface) {
  m_shapingOff.store(!shaping.m_tsEnable, std::memory_order_relaxed);
  // The result is not checked: a sender without a socket is still usable, because each send tries
  // again to create one.
  CreateSocket();
  // Scales outside 1..1000 would divide by zero below; they are held to that range.
  const uint64_t scale = std::clamp<uint32_t>(shaping.m_tsScale, 1, 1000);
  // The bucket holds one scale-th of a second's bytes. With a rate of 100 and a scale of 10 that
  // is 100 * 131072 / 10 = 1310720 bytes. The product is formed in 64 bits and capped to fit the
  // 32-bit token count.
  m_capacity = static_cast<uint32_t>(
      std::min<uint64_t>(uint64_t{shaping.m_tsRate} * kBytesPerMegabit / scale, UINT32_MAX));
  m_tokens.store(m_capacity, std::memory_order_relaxed);
  // Tokens added per millisecond. In the same example 1310720 / (1000 / 10) = 13107, which fills
  // an empty bucket in about 100 ms. Both divisions drop their remainder.
  m_refillRate = static_cast<uint32_t>(m_capacity / (1000 / scale));
}

cPGMSender::~cPGMSender() {
  kx_coreutils_ns::CriticalSectionLock lock(m_lock);
  m_socket.reset();
}

// Builds the socket outside the lock and holds the lock only for the swap. On failure the member
// becomes null, so the next send starts by trying again.
bool cPGMSender::CreateSocket() {
  auto socket = std::make_shared<kxm::net::MulticastSocket>();
  const bool created = socket->Create(m_interface, kTimeToLive, /*non_blocking=*/true, false);
  if (created) {
    socket->SetSendBufferSize(kSendBufferBytes);
  } else {
    KXM_LOG(0, 10118239, "Unable to create PGM sender on interface %s.",
            m_interface.ToString().c_str());
    socket.reset();
  }
  kx_coreutils_ns::CriticalSectionLock lock(m_lock);
  m_socket = std::move(socket);  // a thread still sending on the old socket keeps it alive
  return m_socket != nullptr;
}

// Hands out a shared reference, so the caller sends without the lock while another thread may
// replace the socket.
std::shared_ptr<kxm::net::MulticastSocket> cPGMSender::Socket() const {
  kx_coreutils_ns::CriticalSectionLock lock(m_lock);
  return m_socket;
}

bool cPGMSender::HasSocket() const { return Socket() != nullptr; }

// Stamps the packet type into the block itself before sending. The packet length is set only once
// the block has proved to hold a PGM area; on the early failure it keeps the caller's value.
bool cPGMSender::SendMessage(kxm::message::MessageHeader block,
                             const kxm::net::Address& destination, uint32_t& packetLength) {
  uint8_t* packet = PGMArea(block);
  if (!packet) {
    KXM_LOG(0, 10118238, "Attempting to send an invalid KXM message to PGM!");
    return false;
  }
  packet[odata::kType] = kPgmTypeOData;
  packetLength = PGMPacketLength(block);
  return SendShaped(packet, packetLength, destination);
}

void cPGMSender::Refill() {
  const int64_t now = NowMs();
  // The atomic exchange gives each elapsed interval to one thread only, so concurrent refills do
  // not credit the same time twice.
  const int64_t elapsed = now - m_lastRefillMs.exchange(now, std::memory_order_relaxed);
  if (elapsed <= 0) return;  // no time passed, or the clock went back
  const uint64_t added = std::min<uint64_t>(uint64_t(elapsed) * m_refillRate, m_capacity);
  uint32_t tokens = m_tokens.load(std::memory_order_relaxed);
  uint32_t filled;
  do {
    // Summed in 64 bits and then capped, so the bucket neither wraps nor exceeds its capacity.
    filled = static_cast<uint32_t>(std::min<uint64_t>(tokens + added, m_capacity));
  } while (!m_tokens.compare_exchange_weak(tokens, filled, std::memory_order_relaxed));
}

bool cPGMSender::SendShaped(const uint8_t* packet, uint32_t length,
                            const kxm::net::Address& destination) {
  if (ShapingOff()) return SendRaw(packet, length, destination);
  Refill();
  uint32_t tokens = m_tokens.load(std::memory_order_relaxed);
  for (;;) {
    // A packet larger than the whole bucket goes once the bucket is full and empties it, so a
    // small bucket slows the sender down instead of stalling it for ever.
    if (tokens >= length || tokens >= m_capacity) {
      // With a capacity of 1000, a 1500-byte packet waits for 1000 tokens and leaves 0; a 400-byte
      // packet leaves 600. A capacity of 0 never makes a packet wait.
      const uint32_t rest = tokens >= length ? tokens - length : 0;
      // A failed exchange reloads the token count, so the test above is repeated on the current
      // value.
      if (m_tokens.compare_exchange_weak(tokens, rest, std::memory_order_relaxed)) break;
      continue;
    }
    cPacketBatch::FlushCurrent();  // what was taken goes before this sender waits for tokens
    sched_yield();
    Refill();
    tokens = m_tokens.load(std::memory_order_relaxed);
  }
  return SendRaw(packet, length, destination);
}

bool cPGMSender::SendRaw(const uint8_t* packet, uint32_t length,
                         const kxm::net::Address& destination) {
  if (cPacketBatch* batch = cPacketBatch::Current()) {
    // True here means the packet was copied into the batch; it reaches the socket at a later
    // flush. A refused packet goes out directly below.
    if (batch->Add(*this, packet, length, destination)) return true;
  }
  std::shared_ptr<kxm::net::MulticastSocket> socket = Socket();
  if (!socket) {
    if (!CreateSocket()) return false;
    socket = Socket();
    if (!socket) return false;
  }
  int sent = socket->SendTo(packet, static_cast<int>(length), destination);
  // A send error replaces the socket and is retried once; a short count is not retried and is
  // reported as failure.
  if (sent < 0 && CreateSocket()) {
    socket = Socket();
    if (socket) sent = socket->SendTo(packet, static_cast<int>(length), destination);
  }
  return sent == static_cast<int>(length);
}

bool cPGMSender::SendPackets(const iovec* packets, int count,
                             const kxm::net::Address& destination) {
  std::shared_ptr<kxm::net::MulticastSocket> socket = Socket();
  if (!socket) {
    if (!CreateSocket()) return false;
    socket = Socket();
    if (!socket) return false;
  }
  int sent = socket->SendBatch(packets, count, destination);
  // The retry resumes after the packets already counted: with 5 of 8 sent, only the last 3 go to
  // the new socket.
  if (sent < count && CreateSocket()) {
    socket = Socket();
    if (socket) sent += socket->SendBatch(packets + sent, count - sent, destination);
  }
  return sent == count;
}

namespace {
thread_local cPacketBatch* t_batch = nullptr;
}  // namespace

// Batches nest per thread: the newest takes the packets, and its destructor reinstates the one
// before. They must therefore end in reverse order, on the thread that created them.
cPacketBatch::cPacketBatch() : m_previous(t_batch) {
  m_bytes.reserve(kMaxBytes);
  m_lengths.reserve(kMaxPackets);
  t_batch = this;
}

// Flushes before stepping down, so packets still held are sent; the outcome is dropped here.
cPacketBatch::~cPacketBatch() {
  (void)Flush();
  t_batch = m_previous;
}

cPacketBatch* cPacketBatch::Current() { return t_batch; }

void cPacketBatch::FlushCurrent() {
  if (t_batch) (void)t_batch->Flush();
}

bool cPacketBatch::Add(cPGMSender& sender, const uint8_t* packet, uint32_t length,
                       const kxm::net::Address& destination) {
  if (length > kMaxBytes) {
    (void)Flush();  // what was taken before goes first
    return false;
  }
  // One batch serves one sender and one destination, so a change of either, or a lack of room,
  // sends what is held first.
  if (m_sender.get() != &sender || m_destination.HostAddress() != destination.HostAddress() ||
      m_lengths.size() == kMaxPackets || m_bytes.size() + length > kMaxBytes) {
    (void)Flush();
    if (m_sender.get() != &sender) {
      // The batch shares ownership, keeping the sender alive until the flush. A sender not owned
      // by a shared pointer cannot be held, and its packet is refused.
      m_sender = sender.weak_from_this().lock();
      if (!m_sender) return false;
    }
    m_destination = destination;
  }
  // The bytes are copied, so the caller may reuse its block as soon as this returns.
  m_bytes.insert(m_bytes.end(), packet, packet + length);
  m_lengths.push_back(length);
  return true;
}

bool cPacketBatch::Flush() {
  // Also covers a batch that has not yet taken a packet and so has no sender to call.
  if (m_lengths.empty()) return true;
  iovec packets[kMaxPackets];
  size_t offset = 0;
  for (size_t i = 0; i < m_lengths.size(); ++i) {
    // Packets lie back to back, so each start is the sum of the lengths before it: lengths 100 and
    // 200 start at 0 and 100.
    packets[i].iov_base = m_bytes.data() + offset;
    packets[i].iov_len = m_lengths[i];
    offset += m_lengths[i];
  }
  const bool sent =
      m_sender->SendPackets(packets, static_cast<int>(m_lengths.size()), m_destination);
  // Emptied whether or not the send succeeded, so failed packets are not sent again by a later
  // flush.
  m_bytes.clear();
  m_lengths.clear();
  return sent;
}

}  // namespace kxm::pgm
