// Test helpers of the message classes: an object's named form (as the outermost object of a
// stream) and fast form as bytes, reading them back, and byte strings built from parts.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "stream/object_stream.h"
#include "stream/streamable.h"

namespace kx_messages_test {

using Bytes = std::vector<uint8_t>;
using kx_stream_ns::FastExtractContext;
using kx_stream_ns::FastInsertContext;
using kx_stream_ns::ObjectStream;
using kx_stream_ns::StreamPrelude;
using NTLSStorage::FastStreamBuffer;

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes LE32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// The stream prelude and the class header of a named form: the code and the version 7.00.
inline Bytes NamedHeader(uint16_t code) {
  return {'Q',  'E', 'L', 1, static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8),
          0x85, 0x3C};
}

// The prelude and class header of a fast form: code and version 8.00.
inline Bytes FastHeader(uint16_t code) {
  return {'Q', 'E', 'L', 1, static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8), 8, 0};
}

inline Bytes Named(kx_stream_ns::Streamable& object) {
  FastStreamBuffer buf;
  {
    ObjectStream s(buf, true);
    s.InsertObject("object", object);
  }
  return Bytes(buf.data, buf.data + buf.length);
}

inline void ReadNamed(kx_stream_ns::Streamable& object, const Bytes& bytes) {
  FastStreamBuffer view(bytes.data(), static_cast<uint32_t>(bytes.size()));
  ObjectStream s(view, false);
  s.ExtractObject("object", object);
}

inline Bytes Fast(kx_stream_ns::Streamable& object) {
  FastStreamBuffer buf;
  FastInsertContext c(buf);
  object.InsertFaster(c);
  return Bytes(buf.data, buf.data + buf.length);
}

inline void ReadFast(kx_stream_ns::Streamable& object, const Bytes& bytes) {
  FastStreamBuffer view(bytes.data(), static_cast<uint32_t>(bytes.size()));
  StreamPrelude prelude;
  FastExtractContext c(view, &prelude);
  object.ExtractFaster(c);
}

}  // namespace kx_messages_test
