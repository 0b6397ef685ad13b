// Building blocks of the raw ("Faster") form: 16- and 32-bit little-endian values, and strings,
// string vectors and 32-bit value vectors with 16-bit lengths and counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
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

// The refusal of a string longer than a 16-bit length holds.
[[noreturn]] void ThrowStringTooLong16(size_t n);

// A 2-byte length, then the bytes, in one reservation and one copy; a string longer than 65535
// bytes raises StreamOverflow.
inline void InsertFastString16(NTLSStorage::FastStreamBuffer& b, const std::string& s) {
  const size_t n = s.size();
  if (n > 0xFFFF) ThrowStringTooLong16(n);
  uint8_t* out = b.Reserve(n + 2);
  out[0] = static_cast<uint8_t>(n);
  out[1] = static_cast<uint8_t>(n >> 8);
  std::memcpy(out + 2, s.data(), n);
  b.length += static_cast<uint32_t>(n + 2);
}
// Reading assigns the bytes where they lie (the string's own storage reused).
inline void ExtractFastString16(NTLSStorage::FastStreamBuffer& b, std::string& s) {
  const uint16_t n = GetRaw16(b);
  if (n > b.Remaining()) NTLSStorage::FastStreamBuffer::ThrowUnderflow(true);
  s.assign(reinterpret_cast<const char*>(b.data + b.readPos), n);
  b.readPos += n;
}
// A 2-byte count, then the strings as above; reading reuses the strings the vector holds.
void InsertFastStringVector16(NTLSStorage::FastStreamBuffer& b, const std::vector<std::string>& v);
void ExtractFastStringVector16(NTLSStorage::FastStreamBuffer& b, std::vector<std::string>& v);

// A 2-byte count, then 4 raw bytes per value; more than 65535 values raise StreamOverflow.
// Reading empties the vector first.
void InsertFastVector32(NTLSStorage::FastStreamBuffer& b, const std::vector<int32_t>& v);
void ExtractFastVector32(NTLSStorage::FastStreamBuffer& b, std::vector<int32_t>& v);

}  // namespace kx_stream_ns
