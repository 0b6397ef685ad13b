// Pieces of the raw ("Faster") form: 16- and 32-bit little-endian values, and strings, string
// vectors and 32-bit value vectors with 16-bit lengths and counts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stream/fast_stream_buffer.h"

namespace kx_stream_ns {

inline void PutRaw16(NTLSStorage::FastStreamBuffer& b, uint16_t v) {
  const uint8_t le[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
  b.Write(le, 2);
}

inline uint16_t GetRaw16(NTLSStorage::FastStreamBuffer& b) {
  uint8_t le[2];
  b.ReadValue(le, 2);
  return static_cast<uint16_t>(le[0] | le[1] << 8);
}

inline void PutRaw32(NTLSStorage::FastStreamBuffer& b, uint32_t v) {
  const uint8_t le[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                         static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  b.Write(le, 4);
}

inline uint32_t GetRaw32(NTLSStorage::FastStreamBuffer& b) {
  uint8_t le[4];
  b.ReadValue(le, 4);
  return uint32_t{le[0]} | uint32_t{le[1]} << 8 | uint32_t{le[2]} << 16 | uint32_t{le[3]} << 24;
}

// A 2-byte length, then the bytes; a string longer than 65535 bytes raises StreamOverflow.
void InsertFastString16(NTLSStorage::FastStreamBuffer& b, const std::string& s);
void ExtractFastString16(NTLSStorage::FastStreamBuffer& b, std::string& s);
// A 2-byte count, then the strings as above.
void InsertFastStringVector16(NTLSStorage::FastStreamBuffer& b, const std::vector<std::string>& v);
void ExtractFastStringVector16(NTLSStorage::FastStreamBuffer& b, std::vector<std::string>& v);

// A 2-byte count, then 4 raw bytes per value; more than 65535 values raise StreamOverflow.
// Reading empties the vector first.
void InsertFastVector32(NTLSStorage::FastStreamBuffer& b, const std::vector<int32_t>& v);
void ExtractFastVector32(NTLSStorage::FastStreamBuffer& b, std::vector<int32_t>& v);

}  // namespace kx_stream_ns
