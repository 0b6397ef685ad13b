// PGM packets as the library sends them: the 24-byte ODATA header written in front of a message
// block's data, the 36-byte source path message (SPM) that announces a stream's leading edge, and
// the Internet checksum that covers header and data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "messaging/transport/pool/message_block.h"

namespace kxm::pgm {

constexpr uint32_t kODataHeaderSize = 24;
constexpr uint8_t kPgmTypeSpm = 0, kPgmTypeOData = 4, kPgmTypeRData = 5, kPgmTypeNak = 8,
                  kPgmTypeNNak = 9, kPgmTypeNcf = 10;

// ODATA header fields (offsets from the packet start; multi-byte fields in network order).
namespace odata {
constexpr uint32_t kSourcePort = 0, kDestinationPort = 2, kType = 4, kOptions = 5, kChecksum = 6,
                   kGsi = 8, kTsduLength = 14, kSequence = 16, kTrail = 20;
}  // namespace odata

// SPM fields after the common header (offsets from the packet start; network order). The common
// header is that of ODATA (ports, type, options, checksum, global source id) with TSDU length 0.
namespace spm {
constexpr uint32_t kSequence = 16, kTrail = 20, kLead = 24, kNlaAfi = 28, kReserved = 30, kNla = 32;
constexpr uint32_t kSize = 36;
constexpr uint16_t kAfiIpv4 = 1;
}  // namespace spm

// The identity of a stream: global source identifier, source and destination ports (host order).
struct PGMStreamIdentity {
  uint8_t m_gsi[6] = {};
  uint16_t m_sourcePort = 0;
  uint16_t m_destinationPort = 0;
};

// Header length of a PGM packet type: 36 for SPM, NAK, NNAK and NCF, 24 for ODATA and RDATA, 0
// for any other type.
uint32_t PGMHeaderLength(uint8_t type);

// The checksum of a packet: header and TSDU (lengths read from the header), the checksum field
// counted as 0. The caller guarantees that header length + TSDU length bytes are readable.
uint16_t PGMChecksum(const uint8_t* packet);
// The checksum of the first `length` bytes of a packet, the checksum field counted as 0.
uint16_t PGMChecksum(const uint8_t* packet, uint32_t length);

// The block's PGM area (header at the payload offset) when the block has one: a payload offset
// past the message header, at least 24 bytes up to the used length, all within the capacity.
// Null otherwise.
uint8_t* PGMArea(kxm::message::MessageHeader header);
// Packet length of a block: used length - payload offset (header and TSDU); 0 without a PGM area.
uint32_t PGMPacketLength(kxm::message::MessageHeader header);

// Fills the ODATA header of the block and its checksum. False (logged) for a block without a
// PGM area.
bool WritePGMODataHeader(kxm::message::MessageHeader header, const PGMStreamIdentity& identity,
                         uint32_t sequence, uint32_t trail);

// Fills a whole SPM of the stream with its checksum: `lead` is the sequence number of the last
// data packet sent on the stream, `trail` the stream's trailing edge, `sequence` the SPM's own
// number and `pathAddress` (host order) the sending interface, as the source path.
void WritePGMSpm(uint8_t (&packet)[spm::kSize], const PGMStreamIdentity& identity,
                 uint32_t sequence, uint32_t trail, uint32_t lead, uint32_t pathAddress);

}  // namespace kxm::pgm
