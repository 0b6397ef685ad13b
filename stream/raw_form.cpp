// Pieces of the raw ("Faster") form: 16- and 32-bit little-endian values, and strings, string
// vectors and 32-bit value vectors with 16-bit lengths and counts.
#include "stream/raw_form.h"

#include <algorithm>

#include "stream/stream_exceptions.h"

namespace kx_stream_ns {

void InsertFastString16(NTLSStorage::FastStreamBuffer& b, const std::string& s) {
  if (s.size() > 0xFFFF)
    throw StreamOverflow("string of " + std::to_string(s.size()) +
                         " bytes does not fit a 16-bit length");
  PutRaw16(b, static_cast<uint16_t>(s.size()));
  b.Write(s.data(), s.size());
}

void ExtractFastString16(NTLSStorage::FastStreamBuffer& b, std::string& s) {
  const uint16_t n = GetRaw16(b);
  if (n > b.Remaining()) NTLSStorage::FastStreamBuffer::ThrowUnderflow(true);
  s.resize(n);
  b.ReadFromStream(s.data(), n);
}

void InsertFastStringVector16(NTLSStorage::FastStreamBuffer& b, const std::vector<std::string>& v) {
  if (v.size() > 0xFFFF)
    throw StreamOverflow(std::to_string(v.size()) + " strings do not fit a 16-bit count");
  PutRaw16(b, static_cast<uint16_t>(v.size()));
  for (const auto& s : v) InsertFastString16(b, s);
}

void ExtractFastStringVector16(NTLSStorage::FastStreamBuffer& b, std::vector<std::string>& v) {
  const uint16_t count = GetRaw16(b);
  v.clear();
  v.reserve(std::min<size_t>(count, b.Remaining() / 2));
  for (uint16_t i = 0; i < count; ++i) ExtractFastString16(b, v.emplace_back());
}

void InsertFastVector32(NTLSStorage::FastStreamBuffer& b, const std::vector<int32_t>& v) {
  if (v.size() > 0xFFFF)
    throw StreamOverflow(std::to_string(v.size()) + " values do not fit a 16-bit count");
  PutRaw16(b, static_cast<uint16_t>(v.size()));
  for (const int32_t value : v) PutRaw32(b, static_cast<uint32_t>(value));
}

void ExtractFastVector32(NTLSStorage::FastStreamBuffer& b, std::vector<int32_t>& v) {
  const uint16_t count = GetRaw16(b);
  v.clear();
  v.reserve(std::min<size_t>(count, b.Remaining() / 4));
  for (uint16_t i = 0; i < count; ++i) v.push_back(static_cast<int32_t>(GetRaw32(b)));
}

}  // namespace kx_stream_ns
