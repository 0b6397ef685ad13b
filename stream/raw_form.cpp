// Building blocks of the raw ("Faster") form: 16- and 32-bit little-endian values, and strings,
// string vectors and 32-bit value vectors with 16-bit lengths and counts.
#include "stream/raw_form.h"

#include <algorithm>

#include "stream/stream_exceptions.h"

namespace kx_stream_ns {

void ThrowStringTooLong16(size_t n) {
  throw StreamOverflow("string of " + std::to_string(n) + " bytes does not fit a 16-bit length");
}

void ThrowCountTooLarge16(size_t n, const char* what) {
  std::string text = std::to_string(n);
  text.append(" ").append(what).append(" do not fit a 16-bit count");
  throw StreamOverflow(text);
}

void InsertFastStringVector16(NTLSStorage::FastStreamBuffer& b, const std::vector<std::string>& v) {
  const size_t n = FastStringVector16Size(v);
  PutStringVector16(b.Reserve(n), v);
  b.length += static_cast<uint32_t>(n);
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
  const size_t n = FastVector32Size(v);
  PutVector32(b.Reserve(n), v);
  b.length += static_cast<uint32_t>(n);
}

void ExtractFastVector32(NTLSStorage::FastStreamBuffer& b, std::vector<int32_t>& v) {
  const uint16_t count = GetRaw16(b);
  // Fewer bytes than the count needs fail as a value read past the end does.
  if (size_t{count} * 4 > b.Remaining()) {
    v.clear();
    NTLSStorage::FastStreamBuffer::ThrowUnderflow(false);
  }
  // Every value is overwritten: a vector of the same size keeps its elements' storage.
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
