// Test helper: messages written into pool blocks as a publisher writes them, and the datagrams
// (IPv4 header and PGM ODATA packet, or SPM) a raw socket would hand the receiver for them.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "messaging/transport/pool/kxm_frame_header.h"
#include "messaging/transport/pool/message_block.h"
#include "messaging/transport/pool/message_block_stream.h"
#include "messaging/transport/publish/pgm_packet.h"
#include "messaging/transport/sys/subject.h"

namespace kxmd::test {

using Bytes = std::vector<uint8_t>;
using kxm::message::cSubject;
using kxm::message::MessageHeader;

inline cSubject Named(const char* name, uint16_t service) {
  cSubject s;
  s.Init(name, service, 1);
  return s;
}

inline Bytes Pattern(size_t n, uint8_t seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251 + seed);
  return b;
}

// A message written with the library's frame writer and block writer; blocks of at most `mtu`
// bytes of payload. False when the pool gives no block.
inline bool WriteMessage(const kx_smq_ns::MMSharedPoolPtr& pool, kx_smq_ns::sIPCMessagePtr& msg,
                         const cSubject& subject, const Bytes& data, uint32_t mtu = 1460,
                         const cSubject* reply = nullptr) {
  if (!kxm::message::StampMessageBlock(pool, msg)) return false;
  MessageHeader h = MessageHeader::Of(msg);
  kxm::message::PrepareFirstBlock(h);
  kxm::message::KXMFrameHeader frame;
  frame.Init(h);
  if (!frame.WriteSubject(subject) || (reply && !frame.WriteReplySubject(*reply)) ||
      !frame.SetLength(0))
    return false;
  kxm::message::cStreamingDataBufferWriter writer(msg, mtu);
  const bool written = writer.Write(data.data(), data.size());
  writer.Finish();
  return written;
}

// The IPv4 header of a datagram of protocol 113 from `source` (host order) around `packet`.
inline Bytes Datagram(const uint8_t* packet, size_t length, uint32_t source) {
  Bytes d(20 + length);
  d[0] = 0x45;
  const uint16_t total = htons(static_cast<uint16_t>(d.size()));
  std::memcpy(&d[2], &total, 2);
  d[8] = 64;
  d[9] = 113;
  const uint32_t from = htonl(source), to = htonl(0xEFC00001);
  std::memcpy(&d[12], &from, 4);
  std::memcpy(&d[16], &to, 4);
  std::memcpy(&d[20], packet, length);
  return d;
}

// The datagrams of every block of a written message, numbered from `sequence` on.
inline std::vector<Bytes> Packets(const kx_smq_ns::sIPCMessagePtr& msg,
                                  const kxm::pgm::PGMStreamIdentity& identity, uint32_t sequence,
                                  uint32_t source) {
  std::vector<Bytes> out;
  kxm::message::cStreamingDataBufferReader reader(msg);
  for (MessageHeader block = reader.Current(); block; block = reader.NextBlockChecked()) {
    if (!kxm::pgm::WritePGMODataHeader(block, identity, sequence++, 0)) return {};
    out.push_back(Datagram(kxm::pgm::PGMArea(block), kxm::pgm::PGMPacketLength(block), source));
  }
  return out;
}

// The datagram of one ODATA packet of `identity` carrying `data` as it stands (no frame).
inline Bytes RawData(const kxm::pgm::PGMStreamIdentity& identity, uint32_t sequence,
                     const Bytes& data, uint32_t source) {
  Bytes packet(kxm::pgm::kODataHeaderSize + data.size());
  const uint16_t ports[2] = {htons(identity.m_sourcePort), htons(identity.m_destinationPort)};
  std::memcpy(&packet[kxm::pgm::odata::kSourcePort], ports, 4);
  packet[kxm::pgm::odata::kType] = kxm::pgm::kPgmTypeOData;
  std::memcpy(&packet[kxm::pgm::odata::kGsi], identity.m_gsi, 6);
  const uint16_t tsdu = htons(static_cast<uint16_t>(data.size()));
  std::memcpy(&packet[kxm::pgm::odata::kTsduLength], &tsdu, 2);
  const uint32_t number = htonl(sequence);
  std::memcpy(&packet[kxm::pgm::odata::kSequence], &number, 4);
  std::copy(data.begin(), data.end(), packet.begin() + kxm::pgm::kODataHeaderSize);
  const uint16_t sum = kxm::pgm::PGMChecksum(packet.data());
  std::memcpy(&packet[kxm::pgm::odata::kChecksum], &sum, 2);
  return Datagram(packet.data(), packet.size(), source);
}

// The datagram of a source path message announcing `lead` as the stream's last sequence number.
inline Bytes Announcement(const kxm::pgm::PGMStreamIdentity& identity, uint32_t lead,
                          uint32_t source) {
  uint8_t spm[kxm::pgm::spm::kSize];
  kxm::pgm::WritePGMSpm(spm, identity, lead, 0, lead, source);
  return Datagram(spm, sizeof spm, source);
}

// Recomputes the PGM checksum of a datagram after a test changed its packet: over every byte
// after the IP header, as a peer does, so a packet whose type or lengths were changed is never
// summed past its end.
inline void Reseal(Bytes& datagram) {
  if (datagram.size() < 20 + kxm::pgm::odata::kChecksum + 2) return;
  const uint16_t sum =
      kxm::pgm::PGMChecksum(datagram.data() + 20, static_cast<uint32_t>(datagram.size() - 20));
  std::memcpy(datagram.data() + 20 + kxm::pgm::odata::kChecksum, &sum, 2);
}

}  // namespace kxmd::test
