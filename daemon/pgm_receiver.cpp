// Checks, per-stream sequence tracking and reassembly of received PGM data packets; the raw
// receive socket and its thread.
#include "daemon/pgm_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/sys/sys_thread.h"
#include "messaging/transport/pool/kxm_frame_header.h"
#include "messaging/transport/pool/message_block.h"
#include "messaging/transport/publish/pgm_packet.h"
#include "messaging/transport/sys/multicast_socket.h"
#include "messaging/transport/sys/subject.h"

namespace kxmd {

using kxm::message::MessageHeader;
namespace msghdr = kxm::message::msghdr;
namespace frame = kxm::message::frame;
namespace odata = kxm::pgm::odata;
namespace spm = kxm::pgm::spm;

namespace {

constexpr uint32_t kIpMinHeader = 20;
constexpr uint8_t kFrameMagic[6] = {'K', 'X', 'M', 1, 7, 3};
constexpr uint8_t kKnownFlags =
    frame::kOptions | frame::kNamedSubject | frame::kReply | frame::kNamedReply;

uint16_t Net16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Net32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The length of a subject form at `at` within `end`: a name with its NUL (at most 128 bytes, at
// least one character), or 8 address bytes. 0 when it does not fit.
uint32_t SubjectFormLength(const uint8_t* t, uint32_t at, uint32_t end, bool named) {
  if (!named) return end - at >= 8 ? 8 : 0;
  const uint32_t room =
      std::min<uint32_t>(end - at, static_cast<uint32_t>(kxm::message::cSubject::kNameSize));
  const void* nul = std::memchr(t + at, 0, room);
  if (nul == nullptr) return 0;
  const uint32_t n = static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - (t + at));
  return n == 0 ? 0 : n + 1;
}

}  // namespace

PgmReceiver::PgmReceiver(const MMSharedPoolPtr& pool, PgmReceiveSettings settings, Deliver deliver,
                         Dropped dropped)
    : m_pool(pool),
      m_settings(std::move(settings)),
      m_deliver(std::move(deliver)),
      m_dropped(std::move(dropped)) {}

PgmReceiver::~PgmReceiver() {
  std::lock_guard<std::mutex> lock(m_lock);
  for (auto& [key, stream] : m_streams) stream.m_partial.Release();
  m_streams.clear();
}

PgmReceiver::Counts PgmReceiver::GetCounts() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_counts;
}

size_t PgmReceiver::StreamCount() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_streams.size();
}

void PgmReceiver::Count(Verdict verdict) {
  ++m_counts.received;
  switch (verdict) {
    case Verdict::kDelivered:
      ++m_counts.delivered;
      break;
    case Verdict::kAccepted:
      break;
    case Verdict::kMalformed:
      ++m_counts.malformed;
      break;
    case Verdict::kBadChecksum:
      ++m_counts.badChecksum;
      break;
    case Verdict::kForeign:
      ++m_counts.foreign;
      break;
    case Verdict::kOwn:
      ++m_counts.own;
      break;
    case Verdict::kIgnored:
      ++m_counts.ignored;
      break;
    case Verdict::kDuplicate:
      ++m_counts.duplicates;
      break;
    case Verdict::kUndelivered:
      ++m_counts.undelivered;
      break;
    case Verdict::kAnnounced:
      ++m_counts.announcements;
      break;
  }
}

PgmReceiver::Verdict PgmReceiver::HandleDatagram(const uint8_t* datagram, size_t length,
                                                 std::chrono::steady_clock::time_point now) {
  std::lock_guard<std::mutex> lock(m_lock);
  const Verdict verdict = Handle(datagram, length, now);
  Count(verdict);
  return verdict;
}

PgmReceiver::Verdict PgmReceiver::Handle(const uint8_t* ip, size_t length,
                                         std::chrono::steady_clock::time_point now) {
  // IPv4 header: version, header length, total length and protocol before anything is used.
  if (ip == nullptr || length < kIpMinHeader || (ip[0] >> 4) != 4) return Verdict::kMalformed;
  const uint32_t ipHeader = (ip[0] & 0x0F) * 4u;
  if (ipHeader < kIpMinHeader || ipHeader > length || Net16(ip + 2) != length ||
      ip[9] != kxm::net::kPgmProtocol)
    return Verdict::kMalformed;
  const uint32_t source = Net32(ip + 12);
  if (m_settings.m_ownAddress != 0 && source == m_settings.m_ownAddress) return Verdict::kOwn;
  // A raw socket also sees protocol 113 sent to this host directly: only the group's counts.
  if (m_settings.m_group != 0 && Net32(ip + 16) != m_settings.m_group) return Verdict::kForeign;
  if (!m_settings.m_allow.empty()) {
    bool allowed = false;
    for (const auto& [network, mask] : m_settings.m_allow) allowed |= (source & mask) == network;
    if (!allowed) return Verdict::kForeign;
  }
  // PGM: a whole header without options; ODATA with exactly the data its TSDU length names, an
  // SPM with none.
  const size_t packetLength = length - ipHeader;
  if (packetLength < kxm::pgm::kODataHeaderSize) return Verdict::kMalformed;
  const uint8_t* packet = ip + ipHeader;
  const uint8_t type = packet[odata::kType];
  if (type != kxm::pgm::kPgmTypeOData && type != kxm::pgm::kPgmTypeSpm) return Verdict::kIgnored;
  const uint32_t tsdu = Net16(packet + odata::kTsduLength);
  const size_t expected = type == kxm::pgm::kPgmTypeSpm ? size_t{spm::kSize}
                                                        : size_t{kxm::pgm::kODataHeaderSize} + tsdu;
  if (packet[odata::kOptions] != 0 || packetLength != expected ||
      (type == kxm::pgm::kPgmTypeSpm && tsdu != 0))
    return Verdict::kMalformed;
  uint16_t stored;
  std::memcpy(&stored, packet + odata::kChecksum, 2);
  if (kxm::pgm::PGMChecksum(packet, static_cast<uint32_t>(packetLength)) != stored)
    return Verdict::kBadChecksum;
  if (std::memcmp(packet + odata::kGsi, m_settings.m_ownGsi, 6) == 0) return Verdict::kOwn;
  if (NewRun(source, packet + odata::kGsi, now)) {
    ++m_counts.gaps;
    if (m_dropped) m_dropped(nullptr);
  }
  if (type == kxm::pgm::kPgmTypeSpm) return HandleSpm(packet, now);
  return HandleData(packet, tsdu, now);
}

bool PgmReceiver::NewRun(uint32_t source, const uint8_t* gsi,
                         std::chrono::steady_clock::time_point now) {
  std::array<uint8_t, 6> run;
  std::memcpy(run.data(), gsi, run.size());
  auto found = m_sources.find(source);
  if (found == m_sources.end()) {
    if (m_sources.size() >= kMaxSources) {
      auto oldest = m_sources.begin();
      for (auto it = m_sources.begin(); it != m_sources.end(); ++it)
        if (it->second.lastSeen < oldest->second.lastSeen) oldest = it;
      m_sources.erase(oldest);
      m_sourcesGaveWay = true;
    }
    Source& fresh = m_sources[source];
    fresh.runs[0] = run;
    fresh.count = 1;
    fresh.lastSeen = now;
    return m_sourcesGaveWay;
  }
  Source& known = found->second;
  known.lastSeen = now;
  const auto held = known.runs.begin() + static_cast<std::ptrdiff_t>(known.count);
  if (std::find(known.runs.begin(), held, run) != held) return false;
  if (known.count == kRunsPerSource) {
    std::move(known.runs.begin() + 1, known.runs.end(), known.runs.begin());
    --known.count;
  }
  known.runs[known.count++] = run;
  return true;
}

PgmReceiver::StreamKey PgmReceiver::KeyOf(const uint8_t* packet) {
  StreamKey key;
  std::memcpy(key.data(), packet + odata::kGsi, 6);
  std::memcpy(key.data() + 6, packet + odata::kSourcePort, 4);
  return key;
}

PgmReceiver::Verdict PgmReceiver::HandleSpm(const uint8_t* packet,
                                            std::chrono::steady_clock::time_point now) {
  const uint32_t lead = Net32(packet + spm::kLead);
  bool fresh = false;
  Stream& stream = FindStream(KeyOf(packet), lead + 1, fresh, now);
  stream.m_lastSeen = now;
  // Seen first by its announcement, every packet of the stream up to its edge was lost here (or
  // forgotten). Otherwise an edge at or past the packet expected names packets that did not
  // arrive; the stream keeps its position, so that data which comes after its announcement is
  // still delivered.
  if (fresh || static_cast<int32_t>(lead - stream.m_next) >= 0) TellLoss(stream, lead);
  return Verdict::kAnnounced;
}

PgmReceiver::Verdict PgmReceiver::HandleData(const uint8_t* packet, uint32_t tsdu,
                                             std::chrono::steady_clock::time_point now) {
  const uint32_t sequence = Net32(packet + odata::kSequence);
  // What a repeat shares with the packet kept under its number: the checksum, checked over the
  // whole packet already, and the data's length.
  uint16_t checksum;
  std::memcpy(&checksum, packet + odata::kChecksum, 2);
  const uint32_t digest = (uint32_t{checksum} << 16) | tsdu;
  bool fresh = false;
  Stream& stream = FindStream(KeyOf(packet), sequence, fresh, now);
  // A stream known only by its announcement is placed by its first data packet, as a new one is:
  // an announced edge is no position that later packets could be behind (one made up would have
  // them dropped as late).
  fresh = fresh || !stream.m_dataSeen;
  stream.m_dataSeen = true;
  bool resync = fresh;
  bool lost = fresh && sequence != 0;  // the stream's head did not arrive
  Stream::Recent& slot = stream.m_recent[sequence % kRecentPackets];
  if (!fresh) {
    const int32_t ahead = static_cast<int32_t>(sequence - stream.m_next);
    if (ahead < 0) {
      if (slot.kept && slot.sequence == sequence && slot.digest == digest)
        return Verdict::kDuplicate;
      // Packets not of the stream moved its position (or this one came late): back to this
      // packet, its loss told again (the numbers told lost so far lie ahead of it), the packets
      // kept from past the position forgotten.
      stream.m_toldAny = false;
      stream.m_recent.fill({});
    }
    if (ahead != 0) {
      // Lost packets: the message they belonged to cannot be completed.
      lost = true;
      stream.m_partial.Release();
      stream.m_remaining = 0;
      stream.m_skipping = false;
      resync = true;
    }
  }
  if (lost) {
    // Told to the listeners of the stream's subject; a stream none of whose messages arrived
    // yet tells the subject of this packet's message, which is read first, or everyone.
    stream.m_untold = true;
    stream.m_untoldThrough = sequence - 1;
    if (stream.m_knowsSubject) TellUntold(stream);
  }
  stream.m_next = sequence + 1;
  stream.m_lastSeen = now;
  slot = {sequence, digest, true};
  Verdict verdict;
  if (stream.m_remaining > 0) {
    verdict = Continuation(stream, packet, tsdu);
  } else if (resync &&
             (tsdu < 6 || std::memcmp(packet + kxm::pgm::kODataHeaderSize, kFrameMagic, 6) != 0)) {
    // After a gap or at a stream's start a packet without a frame may be the rest of a message
    // not seen whole.
    verdict = Verdict::kIgnored;
  } else {
    verdict = FirstBlock(stream, packet, tsdu, Net16(packet + odata::kDestinationPort));
  }
  TellUntold(stream);
  // An announced edge spares only the gap this packet showed from being told twice: a later gap
  // that happens to end there (at a made-up edge) is a loss of its own.
  stream.m_toldAny = false;
  return verdict;
}

void PgmReceiver::TellUntold(Stream& stream) {
  if (!stream.m_untold) return;
  stream.m_untold = false;
  TellLoss(stream, stream.m_untoldThrough);
}

void PgmReceiver::TellLoss(Stream& stream, uint32_t through) {
  // Not told again: the same edge announced again, or the gap that the stream's next packet after
  // an announced edge shows. Any other loss is told, whatever an announcement said before: one
  // made up far ahead would otherwise hide every later loss of the stream.
  if (stream.m_toldAny && through == stream.m_toldThrough) return;
  stream.m_toldAny = true;
  stream.m_toldThrough = through;
  ++m_counts.gaps;
  if (m_dropped) m_dropped(stream.m_knowsSubject ? &stream.m_subject : nullptr);
}

PgmReceiver::Stream& PgmReceiver::FindStream(const StreamKey& key, uint32_t sequence, bool& fresh,
                                             std::chrono::steady_clock::time_point now) {
  auto found = m_streams.find(key);
  if (found != m_streams.end()) return found->second;
  if (m_streams.size() >= kMaxStreams) {
    auto oldest = m_streams.begin();
    for (auto it = m_streams.begin(); it != m_streams.end(); ++it)
      if (it->second.m_lastSeen < oldest->second.m_lastSeen) oldest = it;
    oldest->second.m_partial.Release();
    m_streams.erase(oldest);
  }
  fresh = true;
  Stream& stream = m_streams[key];
  stream.m_next = sequence;
  stream.m_lastSeen = now;
  return stream;
}

PgmReceiver::Verdict PgmReceiver::FirstBlock(Stream& stream, const uint8_t* packet, uint32_t tsdu,
                                             uint16_t service) {
  // The frame: magic, flags, subject, reply subject, options block, data length, data.
  const uint8_t* t = packet + kxm::pgm::kODataHeaderSize;
  if (tsdu < kxm::message::kFrameHeaderSize || std::memcmp(t, kFrameMagic, 6) != 0)
    return Verdict::kMalformed;
  const uint8_t flags = t[frame::kFlagsByte];
  if ((flags & ~kKnownFlags) != 0 || ((flags & frame::kNamedReply) && !(flags & frame::kReply)))
    return Verdict::kMalformed;
  uint32_t at = kxm::message::kFrameHeaderSize;
  const uint32_t subjectAt = at;
  const bool namedSubject = (flags & frame::kNamedSubject) != 0;
  uint32_t n = SubjectFormLength(t, at, tsdu, namedSubject);
  if (n == 0) return Verdict::kMalformed;
  at += n;
  uint32_t replyAt = 0, optionsAt = 0;
  if (flags & frame::kReply) {
    replyAt = at;
    if ((n = SubjectFormLength(t, at, tsdu, (flags & frame::kNamedReply) != 0)) == 0)
      return Verdict::kMalformed;
    at += n;
  }
  if (flags & frame::kOptions) {
    optionsAt = at;
    if (tsdu - at < 5) return Verdict::kMalformed;
    const uint32_t optionsLength = Net16(t + at);
    if (optionsLength < 5 || optionsLength > tsdu - at) return Verdict::kMalformed;
    at += optionsLength;
  }
  if (tsdu - at < 4) return Verdict::kMalformed;
  const uint32_t lengthAt = at;
  const uint32_t dataLength = Net32(t + at);
  at += 4;
  const uint32_t firstData = tsdu - at;
  if (dataLength > kxm::message::kMaxMessageData || firstData > dataLength)
    return Verdict::kMalformed;
  stream.m_remaining = dataLength - firstData;

  // An inbox address names one host: another host's replies are not for this one's listeners.
  if (!namedSubject && std::memcmp(t + subjectAt, &m_settings.m_inboxAddress, 4) != 0) {
    stream.m_skipping = stream.m_remaining > 0;
    stream.m_untold = false;  // a loss of another host's replies: nobody here listens for them
    return Verdict::kForeign;
  }
  sIPCMessagePtr block;
  MessageHeader header;
  uint32_t payload = 0;
  if (kxm::message::StampMessageBlock(m_pool, block)) {
    header = MessageHeader::Of(block);
    kxm::message::PrepareFirstBlock(header);
    payload = header.PayloadOffset();
  }
  if (!header || uint64_t{payload} + kxm::pgm::kODataHeaderSize + tsdu > header.Capacity()) {
    block.Release();
    stream.m_skipping = stream.m_remaining > 0;
    return Verdict::kUndelivered;
  }
  // The block as the sender had it: PGM header, frame and data; the offsets rebuilt around it.
  std::memcpy(header.At(payload), packet, kxm::pgm::kODataHeaderSize + tsdu);
  const uint32_t frameAt = payload + kxm::pgm::kODataHeaderSize;
  header.Set(msghdr::kService, service);
  header.Set(msghdr::kSubjectOffset, frameAt + subjectAt);
  header.Set(msghdr::kReplyOffset, replyAt ? frameAt + replyAt : 0);
  header.Set(msghdr::kOptionsOffset, optionsAt ? frameAt + optionsAt : 0);
  header.Set(msghdr::kLengthOffset, frameAt + lengthAt);
  header.Set(msghdr::kDataOffset, frameAt + at);
  header.Set(msghdr::kUsedLength, frameAt + tsdu);
  stream.m_knowsSubject = kxm::message::ReadFrameSubject(header, stream.m_subject);
  TellUntold(stream);  // before the message that follows the loss is delivered
  stream.m_partial = std::move(block);
  if (stream.m_remaining == 0) return Complete(stream);
  return Verdict::kAccepted;
}

PgmReceiver::Verdict PgmReceiver::Continuation(Stream& stream, const uint8_t* packet,
                                               uint32_t tsdu) {
  if (tsdu == 0 || tsdu > stream.m_remaining) {
    stream.m_partial.Release();
    stream.m_remaining = 0;
    stream.m_skipping = false;
    return Verdict::kMalformed;
  }
  stream.m_remaining -= tsdu;
  if (stream.m_skipping) {
    stream.m_skipping = stream.m_remaining > 0;
    return Verdict::kIgnored;
  }
  sIPCMessagePtr block;
  MessageHeader header;
  uint32_t payload = 0;
  if (kxm::message::StampMessageBlock(m_pool, block)) {
    header = MessageHeader::Of(block);
    kxm::message::PrepareContinuationBlock(header);
    payload = header.PayloadOffset();
  }
  if (!header || uint64_t{payload} + kxm::pgm::kODataHeaderSize + tsdu > header.Capacity()) {
    block.Release();
    stream.m_partial.Release();
    stream.m_skipping = stream.m_remaining > 0;
    return Verdict::kUndelivered;
  }
  std::memcpy(header.At(payload), packet, kxm::pgm::kODataHeaderSize + tsdu);
  header.Set(msghdr::kUsedLength, payload + kxm::pgm::kODataHeaderSize + tsdu);
  if (!kxm::message::AppendBlock(stream.m_partial, block)) {
    block.Release();
    stream.m_partial.Release();
    stream.m_skipping = stream.m_remaining > 0;
    return Verdict::kUndelivered;
  }
  if (stream.m_remaining == 0) return Complete(stream);
  return Verdict::kAccepted;
}

PgmReceiver::Verdict PgmReceiver::Complete(Stream& stream) {
  sIPCMessagePtr message = std::move(stream.m_partial);
  const bool taken = m_deliver && m_deliver(message);
  message.Release();
  return taken ? Verdict::kDelivered : Verdict::kUndelivered;
}

void PgmReceiver::Expire(std::chrono::steady_clock::time_point now) {
  std::lock_guard<std::mutex> lock(m_lock);
  for (auto& [key, stream] : m_streams) {
    if (now - stream.m_lastSeen < kPartialTimeout || stream.m_remaining == 0) continue;
    // The stream is kept (its sequence goes on); the half-built message goes, and unless it was
    // being skipped its listeners learn that its rest was lost.
    const bool skipping = stream.m_skipping;
    stream.m_partial.Release();
    stream.m_remaining = 0;
    stream.m_skipping = false;
    if (!skipping) TellLoss(stream, stream.m_next);
  }
}

bool PgmReceiveSocket::Open(uint32_t group, uint32_t interfaceAddress, std::string& error) {
  m_fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, kxm::net::kPgmProtocol);
  if (m_fd < 0) {
    error = std::string("cannot open a raw socket of protocol 113: ") + std::strerror(errno);
    return false;
  }
  // Only the group joined here, not every group some socket of the host joined.
  const int off = 0;
  (void)::setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
  ip_mreq join{};
  join.imr_multiaddr.s_addr = htonl(group);
  join.imr_interface.s_addr = htonl(interfaceAddress);
  const int size = 4194304;
  (void)::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (::setsockopt(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
    error = std::string("cannot join the multicast group: ") + std::strerror(errno);
    ::close(m_fd);
    m_fd = -1;
    return false;
  }
  return true;
}

void PgmReceiveSocket::Start(PgmReceiver& receiver) {
  if (m_fd < 0) return;
  m_stop = false;
  m_thread = std::thread([this, &receiver] { Run(receiver); });
}

void PgmReceiveSocket::Run(PgmReceiver& receiver) {
  kx_coreutils_ns::SysThreadSetName("PGMReceive", kx_coreutils_ns::SysGetCurrentThreadId());
  // A flood queues many datagrams: each wake-up reads up to a batch of them in one system call,
  // and reads again without polling while batches come back full.
  constexpr size_t kBatch = 16;
  constexpr size_t kDatagramSize = 65536;
  std::vector<uint8_t> buffer(kBatch * kDatagramSize);
  iovec slots[kBatch];
  mmsghdr headers[kBatch];
  for (size_t i = 0; i < kBatch; ++i) {
    slots[i] = {buffer.data() + i * kDatagramSize, kDatagramSize};
    headers[i] = {};
    headers[i].msg_hdr.msg_iov = &slots[i];
    headers[i].msg_hdr.msg_iovlen = 1;
  }
  auto nextExpiry = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!m_stop.load(std::memory_order_acquire)) {
    const int n = ::recvmmsg(m_fd, headers, kBatch, MSG_DONTWAIT, nullptr);
    const auto now = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      if (headers[i].msg_len > 0)
        (void)receiver.HandleDatagram(static_cast<const uint8_t*>(slots[i].iov_base),
                                      headers[i].msg_len, now);
    }
    if (now >= nextExpiry) {
      receiver.Expire(now);
      nextExpiry = now + std::chrono::seconds(1);
    }
    if (n < static_cast<int>(kBatch)) {
      pollfd p{m_fd, POLLIN, 0};
      (void)::poll(&p, 1, 200);
    }
  }
}

void PgmReceiveSocket::Stop() {
  if (m_thread.joinable()) {
    m_stop.store(true, std::memory_order_release);
    m_thread.join();
  }
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

}  // namespace kxmd
