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

// Writing into room the caller reserved, so that a run of fields costs one space check and one
// update of the buffer's length: each puts its bytes at `out` and returns the position after
// them. The sizes below say how much room each needs and refuse what the form cannot hold.
inline uint8_t* PutLe16(uint8_t* out, size_t v) {
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(v >> 8);
  return out + 2;
}
// Four bytes read in place as one little-endian value (one load where the host is little-endian).
inline uint32_t GetLe32(const uint8_t* in) {
  return uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
}
// A 2-byte length, then the bytes (at most 65535: see FastString16Size).
inline uint8_t* PutString16(uint8_t* out, const char* bytes, size_t n) {
  out = PutLe16(out, n);
  if (n != 0) std::memcpy(out, bytes, n);
  return out + n;
}
inline uint8_t* PutString16(uint8_t* out, const std::string& s) {
  return PutString16(out, s.data(), s.size());
}
inline size_t FastString16Size(size_t n) {
  if (n > 0xFFFF) ThrowStringTooLong16(n);
  return 2 + n;
}
// The refusal of a vector longer than a 16-bit count holds (`what` names its elements).
[[noreturn]] void ThrowCountTooLarge16(size_t n, const char* what);
// A 2-byte count, then each string as above.
inline size_t FastStringVector16Size(const std::vector<std::string>& v) {
  if (v.size() > 0xFFFF) ThrowCountTooLarge16(v.size(), "strings");
  size_t n = 2;
  for (const auto& s : v) n += FastString16Size(s.size());
  return n;
}
inline uint8_t* PutStringVector16(uint8_t* out, const std::vector<std::string>& v) {
  out = PutLe16(out, v.size());
  for (const auto& s : v) out = PutString16(out, s);
  return out;
}
// A 2-byte count, then 4 raw bytes per value.
inline size_t FastVector32Size(const std::vector<int32_t>& v) {
  if (v.size() > 0xFFFF) ThrowCountTooLarge16(v.size(), "values");
  return 2 + 4 * v.size();
}
inline uint8_t* PutVector32(uint8_t* out, const std::vector<int32_t>& v) {
  const size_t n = v.size();
  out = PutLe16(out, n);
  for (size_t i = 0; i < n; ++i) {
    const auto value = static_cast<uint32_t>(v[i]);
    for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<uint8_t>(value >> (8 * k));
  }
  return out + 4 * n;
}

// A 2-byte length, then the bytes, in one reservation and one copy; a string longer than 65535
// bytes raises StreamOverflow.
inline void InsertFastString16(NTLSStorage::FastStreamBuffer& b, const std::string& s) {
  const size_t n = FastString16Size(s.size());
  PutString16(b.Reserve(n), s);
  b.length += static_cast<uint32_t>(n);
}
// A string set to n bytes, its storage reused; an empty one costs no call into the library.
inline void AssignBytes(std::string& s, const void* bytes, size_t n) {
  if (n == 0)
    s.clear();
  else
    s.assign(static_cast<const char*>(bytes), n);
}
// Reading assigns the bytes where they lie (the string's own storage reused).
inline void ExtractFastString16(NTLSStorage::FastStreamBuffer& b, std::string& s) {
  const uint16_t n = GetRaw16(b);
  if (n > b.Remaining()) NTLSStorage::FastStreamBuffer::ThrowUnderflow(true);
  AssignBytes(s, b.data + b.readPos, n);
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
