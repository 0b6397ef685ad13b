// Writing and reading trading-data classes in their named and fast forms for the tests, with
// byte-string helpers for golden bytes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "stream/class_registry.h"
#include "stream/compressed.h"
#include "stream/kx_uuid.h"
#include "stream/object_stream.h"
#include "stream/stream_prelude.h"
#include "stream/streamable.h"
#include "stream/test/back_ends.h"
#include "testsupport/gcc_false_warnings.h"

namespace kx_trading_test {

using Bytes = std::vector<uint8_t>;
using kx_stream_ns::FastExtractContext;
using kx_stream_ns::FastInsertContext;
using kx_stream_ns::ObjectStream;
using kx_stream_ns::Streamable;
using NTLSStorage::FastStreamBuffer;

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes Zeros(size_t n) { return Bytes(n, 0); }

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Little-endian raw forms.
inline Bytes Le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
inline Bytes Le32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// Bytes as hexadecimal text, so that a failed comparison shows where the bytes differ.
inline std::string Hex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
    out += ' ';
  }
  return out;
}

// The stream prelude and a named class header (version 7.00).
inline Bytes NamedHeader(uint16_t code) {
  return Cat({{'Q', 'E', 'L', 1}, Le16(code), {0x85, 0x3C}});
}
// The stream prelude and a fast class header (version 8.00).
inline Bytes FastHeader(uint16_t code) { return Cat({{'Q', 'E', 'L', 1}, Le16(code), {8, 0}}); }

template <typename T>
Bytes Compressed(T v) {
  const auto c = kx_stream_ns::EncodeCompressed(v);
  return Bytes(c.bytes, c.bytes + c.count);
}

// A named attachment entry: the key as 2 raw bytes, the value as a counted string.
inline Bytes Entry(int16_t key, const Bytes& value) {
  return Cat(
      {Le16(static_cast<uint16_t>(key)), Compressed(static_cast<uint32_t>(value.size())), value});
}

// The object as the outermost object of a stream, the same on every back end. A write may change
// the object (a routing key is sent once), so each back end writes a copy of it as it was; the
// object itself is written last, on a buffer.
template <typename T>
Bytes Named(T& object) {
  T before;
  before = object;
  const Bytes bytes = kx_stream_test::WriteOnEveryBackEnd([&](ObjectStream& s) {
    T copy;
    copy = before;
    s.InsertObject("object", copy);
  });
  FastStreamBuffer buf;
  {
    ObjectStream s(buf, true);
    s.InsertObject("object", object);
  }
  EXPECT_EQ(Bytes(buf.data, buf.data + buf.length), bytes) << "the object and its copy";
  return bytes;
}

// Reads `bytes` into the object from an in-memory buffer.
inline void ReadNamed(Streamable& object, const Bytes& bytes) {
  FastStreamBuffer view(bytes.data(), static_cast<uint32_t>(bytes.size()));
  ObjectStream s(view, false);
  s.ExtractObject("object", object);
}

// Reads `bytes` into a fresh object of T on every back end and checks each with `check`.
template <typename T, typename Check>
void ReadNamedEverywhere(const Bytes& bytes, Check check) {
  kx_stream_test::ReadOnEveryBackEnd(bytes, [&](ObjectStream& s, const char* backEnd) {
    SCOPED_TRACE(backEnd);
    T object;
    s.ExtractObject("object", object);
    check(object);
  });
}

inline Bytes Fast(Streamable& object) {
  FastStreamBuffer buf;
  FastInsertContext c(buf);
  object.InsertFaster(c);
  return Bytes(buf.data, buf.data + buf.length);
}

inline void ReadFast(Streamable& object, const Bytes& bytes) {
  FastStreamBuffer view(bytes.data(), static_cast<uint32_t>(bytes.size()));
  kx_stream_ns::StreamPrelude prelude;
  FastExtractContext c(view, &prelude);
  object.ExtractFaster(c);
}

// Reads a named stream through the class registry, as a received message is read.
template <typename T>
void ReadThroughRegistry(const Bytes& bytes, const std::function<void(T&)>& check) {
  FastStreamBuffer view(bytes.data(), static_cast<uint32_t>(bytes.size()));
  ObjectStream s(view, false);
  kx_stream_ns::CreatedObject created;
  kx_stream_ns::ExtractNewObject(s, created);
  T* object = dynamic_cast<T*>(created.object);
  EXPECT_NE(object, nullptr);
  if (object) check(*object);
  created.Release();
}

// The typed attachment values: a prelude, then the member "value".
inline Bytes U32Value(uint32_t v) { return Cat({{'Q', 'E', 'L', 1}, Le32(v)}); }
inline Bytes U16Value(uint16_t v) { return Cat({{'Q', 'E', 'L', 1}, Le16(v)}); }
inline Bytes UuidValue(const KX_UUID& id) {
  return Cat({NamedHeader(497),
              Le32(id.Data1),
              Le16(id.Data2),
              Le16(id.Data3),
              {8},
              Bytes(id.Data4, id.Data4 + 8)});
}

KX_GCC_FALSE_GROWTH_BEGIN
inline Bytes Field(const std::string& text, size_t width) {
  Bytes b = Text(text);
  b.resize(width, 0);
  return b;
}
KX_GCC_FALSE_WARNING_END

inline Bytes Chars(const std::string& text) {
  return Cat({Compressed(static_cast<uint32_t>(text.size())), Text(text)});
}

// A nested object's bytes: its named form without the prelude and class header.
template <typename T>
Bytes Nested(T& object) {
  const Bytes named = Named(object);
  return Bytes(named.begin() + 8, named.end());
}

// The text of the exception that `f` throws as E; empty when it throws nothing.
template <typename E, typename F>
std::string ThrownText(F f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return {};
}

// A one-byte typed attachment value: a prelude, then the byte.
inline Bytes Value8(int8_t v) { return {'Q', 'E', 'L', 1, static_cast<uint8_t>(v)}; }

// `bytes` with the first run of `from` replaced by `to` (a failure when there is none).
inline Bytes Replace(Bytes bytes, const Bytes& from, const Bytes& to) {
  const auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
  EXPECT_NE(at, bytes.end());
  if (at == bytes.end()) return bytes;
  const auto pos = at - bytes.begin();
  bytes.erase(at, at + static_cast<std::ptrdiff_t>(from.size()));
  bytes.insert(bytes.begin() + pos, to.begin(), to.end());
  return bytes;
}

}  // namespace kx_trading_test
