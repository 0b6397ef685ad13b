// PGM ODATA headers, source path messages and their checksum.
#include "messaging/transport/publish/pgm_packet.h"

#include <arpa/inet.h>

#include <cstring>

#include "messaging/transport/sys/kxm_log_msg.h"

namespace kxm::pgm {

namespace {

// Builds PGM packets in memory the caller provides: an ODATA header in front of the data already
// in a message block, or a whole SPM in a 36-byte array. Both writers fill every field first and
// the checksum last, because the checksum finds the packet's extent from the type and length
// fields and covers all the others. PGMArea decides whether a block can hold a packet at all, and
// both the ODATA writer and the length query rely on it.
void Put16(uint8_t* at, uint16_t hostValue) {
  const uint16_t v = htons(hostValue);
  std::memcpy(at, &v, 2);
}
void Put32BigEndian(uint8_t* at, uint32_t hostValue) {
  const uint32_t v = htonl(hostValue);
  std::memcpy(at, &v, 4);
}
uint16_t Get16(const uint8_t* at) {
  uint16_t v;
  std::memcpy(&v, at, 2);
  return ntohs(v);
}

}  // namespace

uint32_t PGMHeaderLength(uint8_t type) {
  switch (type) {
    case kPgmTypeSpm:
    case kPgmTypeNak:
    case kPgmTypeNNak:
    case kPgmTypeNcf:
      return 36;
    case kPgmTypeOData:
    case kPgmTypeRData:
      return kODataHeaderSize;
    default:
      return 0;
  }
}

uint16_t PGMChecksum(const uint8_t* packet, uint32_t length) {
  // RFC 1071: 16-bit words in memory order, so the folded sum is already in network order when
  // stored as it is; an odd last byte is the first byte of a zero-padded word. The checksum field
  // (an aligned word) counts as 0, so nothing is written while summing.
  uint64_t sum = 0;
  uint32_t i = 0;
  for (; i + 1 < length; i += 2) {
    // The field sits at the even offset 6, so the two-byte steps meet it exactly once.
    if (i == odata::kChecksum) continue;
    uint16_t word;
    std::memcpy(&word, packet + i, 2);
    sum += word;
  }
  if (i < length) {
    const uint8_t last[2] = {packet[i], 0};
    uint16_t word;
    std::memcpy(&word, last, 2);
    sum += word;
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

uint16_t PGMChecksum(const uint8_t* packet) {
  // An ODATA packet with a TSDU length of 100 is summed over 24 + 100 = 124 bytes. Type and TSDU
  // length must therefore be written before this is called.
  return PGMChecksum(packet,
                     PGMHeaderLength(packet[odata::kType]) + Get16(packet + odata::kTsduLength));
}

uint8_t* PGMArea(kxm::message::MessageHeader header) {
  if (!header) return nullptr;
  const uint32_t payload = header.PayloadOffset();
  const uint32_t used = header.UsedLength();
  // The order matters: `used < payload` is ruled out before the unsigned subtractions, which would
  // otherwise wrap to huge values. The last test keeps the TSDU length within its 16-bit field; a
  // block with exactly 24 bytes passes, with a TSDU length of 0.
  if (payload < kxm::message::kMessageHeaderSize || used < payload ||
      used - payload < kODataHeaderSize || used > header.Capacity() ||
      used - payload - kODataHeaderSize > 0xFFFF)
    return nullptr;
  return header.At(payload);
}

uint32_t PGMPacketLength(kxm::message::MessageHeader header) {
  return PGMArea(header) ? header.UsedLength() - header.PayloadOffset() : 0;
}

bool WritePGMODataHeader(kxm::message::MessageHeader header, const PGMStreamIdentity& identity,
                         uint32_t sequence, uint32_t trail) {
  uint8_t* p = PGMArea(header);
  if (!p) {
    KXM_LOG(0, 10118237, "Attempting to write the PGM header to an invalid KXM message!");
    return false;
  }
  Put16(p + odata::kSourcePort, identity.m_sourcePort);
  Put16(p + odata::kDestinationPort, identity.m_destinationPort);
  p[odata::kType] = kPgmTypeOData;
  p[odata::kOptions] = 0;
  std::memcpy(p + odata::kGsi, identity.m_gsi, sizeof identity.m_gsi);
  Put16(p + odata::kTsduLength,
        static_cast<uint16_t>(header.UsedLength() - header.PayloadOffset() - kODataHeaderSize));
  Put32BigEndian(p + odata::kSequence, sequence);
  Put32BigEndian(p + odata::kTrail, trail);
  const uint16_t checksum = PGMChecksum(p);
  std::memcpy(p + odata::kChecksum, &checksum, 2);
  return true;
}

void WritePGMSpm(uint8_t (&packet)[spm::kSize], const PGMStreamIdentity& identity,
                 uint32_t sequence, uint32_t trail, uint32_t lead, uint32_t pathAddress) {
  // Clearing everything also sets the TSDU length to 0, so the checksum below covers exactly the
  // 36 header bytes.
  std::memset(packet, 0, sizeof packet);
  Put16(packet + odata::kSourcePort, identity.m_sourcePort);
  Put16(packet + odata::kDestinationPort, identity.m_destinationPort);
  packet[odata::kType] = kPgmTypeSpm;
  std::memcpy(packet + odata::kGsi, identity.m_gsi, sizeof identity.m_gsi);
  Put32BigEndian(packet + spm::kSequence, sequence);
  Put32BigEndian(packet + spm::kTrail, trail);
  Put32BigEndian(packet + spm::kLead, lead);
  Put16(packet + spm::kNlaAfi, spm::kAfiIpv4);
  Put32BigEndian(packet + spm::kNla, pathAddress);
  const uint16_t checksum = PGMChecksum(packet);
  std::memcpy(packet + odata::kChecksum, &checksum, 2);
}

}  // namespace kxm::pgm
