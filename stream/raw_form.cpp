// Building blocks of the raw ("Faster") form: 16- and 32-bit little-endian values, and strings,
// string vectors and 32-bit value vectors with 16-bit lengths and counts.
#include "stream/raw_form.h"

#include <algorithm>

#include "stream/stream_exceptions.h"

namespace kx_stream_ns {

void ThrowStringTooLong16(size_t n) {
  throw StreamOverflow("string of " + std::to_string(n) + " bytes does not fit a 16-bit length");
}

void InsertFastStringVector16(NTLSStorage::FastStreamBuffer& b, const std::vector<std::string>& v) {
  if (v.size() > 0xFFFF)
    throw StreamOverflow(std::to_string(v.size()) + " strings do not fit a 16-bit count");
  PutRaw16(b, static_cast<uint16_t>(v.size()));
  for (const auto& s : v) InsertFastString16(b, s);
}

void ExtractFastStringVector16(NTLSStorage::FastStreamBuffer& b, std::vector<std::string>& v) {
  const uint16_t count = GetRaw16(b);
  // The strings already held are read into, so their storage serves again.
  if (count < v.size())
    v.resize(count);
  else
    v.reserve(std::min<size_t>(count, b.Remaining() / 2));
  for (uint16_t i = 0; i < count; ++i) {
    if (i == v.size()) v.emplace_back();
    ExtractFastString16(b, v[i]);
  }
}

void InsertFastVector32(NTLSStorage::FastStreamBuffer& b, const std::vector<int32_t>& v) {
  if (v.size() > 0xFFFF)
    throw StreamOverflow(std::to_string(v.size()) + " values do not fit a 16-bit count");
  const size_t n = v.size();
  uint8_t* out = b.Reserve(2 + 4 * n);
  out[0] = static_cast<uint8_t>(n);
  out[1] = static_cast<uint8_t>(n >> 8);
  for (size_t i = 0; i < n; ++i) {
    const auto value = static_cast<uint32_t>(v[i]);
    for (int k = 0; k < 4; ++k) out[2 + 4 * i + k] = static_cast<uint8_t>(value >> (8 * k));
  }
  b.length += static_cast<uint32_t>(2 + 4 * n);
}

void ExtractFastVector32(NTLSStorage::FastStreamBuffer& b, std::vector<int32_t>& v) {
  const uint16_t count = GetRaw16(b);
  v.clear();
  // Fewer bytes than the count needs fail as a value read past the end does.
  if (size_t{count} * 4 > b.Remaining()) NTLSStorage::FastStreamBuffer::ThrowUnderflow(false);
  v.resize(count);
  const uint8_t* in = b.data + b.readPos;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = in + 4 * i;
    v[i] = static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                                uint32_t{p[3]} << 24);
  }
  b.readPos += static_cast<uint32_t>(4 * size_t{count});
}

}  // namespace kx_stream_ns
