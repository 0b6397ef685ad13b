// Shared body of the stream fuzz targets: one input is read through the class registry on every
// back end of ObjectStream (buffer, block chain, protocol); what decodes is written, read back
// and written again. The back ends must agree and the second encoding must equal the first.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "stream/carriers.h"
#include "stream/class_registry.h"
#include "stream/object_stream.h"
#include "stream/sar_array.h"

// No decoder may size an allocation from a short input: byte runs are refused above 1 MiB and
// every other count is bounded by the bytes left. Larger allocations than 64 MB therefore fail
// in the libFuzzer programs of these targets (KX_FUZZ_DECODER_ASAN_OPTIONS in
// fuzz/CMakeLists.txt): calloc returns null (the decoder refuses the input as an allocation
// failure) and `new` reports. A sanitizer build compiles in its own options for every program
// (failed allocations return null there too), and the replay of the seeds in that build takes
// those.

namespace kx_stream_fuzz {

using Bytes = std::vector<uint8_t>;

// The object written as the outermost object of a stream.
inline Bytes Encode(kx_stream_ns::Streamable& object) {
  NTLSStorage::FastStreamBuffer buf;
  {
    kx_stream_ns::ObjectStream s(buf, true);
    s.InsertObject("object", object);
  }
  return Bytes(buf.data, buf.data + buf.length);
}

[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "stream fuzz: %s\n", what);
  std::abort();
}

// Reads one object through the registry from the stream that `withStream` builds and hands it to
// `use`; false when the input is refused (stream exceptions, out-of-range values, sizes beyond
// what the platform allocates).
template <typename WithStream, typename Use>
bool Decode(WithStream withStream, Use use) {
  kx_stream_ns::CreatedObject created;
  try {
    withStream([&](kx_stream_ns::ObjectStream& s) { kx_stream_ns::ExtractNewObject(s, created); });
  } catch (const std::runtime_error&) {
    created.Release();
    return false;
  } catch (const std::bad_alloc&) {
    created.Release();
    return false;
  }
  struct Release {
    kx_stream_ns::CreatedObject& c;
    ~Release() { c.Release(); }
  } release{created};
  use(*created.object);
  return true;
}

// Extra checks of a target: `Check` sees the object decoded from the buffer with its encoding.
struct NoChecks {
  void Check(kx_stream_ns::Streamable&, const Bytes&) const {}
};

template <typename Checks = NoChecks>
void CheckRoundTrip(const uint8_t* data, size_t size, const Checks& checks = {}) {
  using kx_stream_ns::ObjectStream;
  using kx_stream_ns::Streamable;
  if (size > 0xFFFFFFFFu) return;
  auto fromView = [](const uint8_t* p, size_t n) {
    return [p, n](auto read) {
      NTLSStorage::FastStreamBuffer view(p, static_cast<uint32_t>(n));
      ObjectStream s(view, false);
      read(s);
    };
  };

  Bytes fromBuffer;
  const bool okBuffer = Decode(fromView(data, size), [&](Streamable& object) {
    fromBuffer = Encode(object);
    checks.Check(object, fromBuffer);
  });

  Bytes fromChain;
  const bool okChain = Decode(
      [&](auto read) {
        kx_stream_ns::MemoryStreamingReader reader(data, size, 3);
        ObjectStream s(reader);
        read(s);
      },
      [&](Streamable& object) { fromChain = Encode(object); });

  Bytes fromProto;
  const bool okProto = Decode(
      [&](auto read) {
        std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
        kx_stream_ns::BinaryProto proto(true);
        ObjectStream s(in, proto);
        read(s);
      },
      [&](Streamable& object) { fromProto = Encode(object); });

  if (okBuffer != okChain || okBuffer != okProto) Fail("back ends disagree on success");
  if (!okBuffer) return;
  if (fromBuffer != fromChain || fromBuffer != fromProto) Fail("back ends decoded differently");

  Bytes again;
  const bool okAgain = Decode(fromView(fromBuffer.data(), fromBuffer.size()),
                              [&](Streamable& object) { again = Encode(object); });
  if (!okAgain) Fail("what was written does not read back");
  if (again != fromBuffer) Fail("the second encoding differs from the first");
}

// Inputs made of chunks: a 16-bit little-endian length and that many bytes (fewer when the input
// ends first). NextChunk gives the next one, false at the end; AppendChunk writes one.
inline bool NextChunk(const uint8_t*& p, const uint8_t* end, const uint8_t*& chunk,
                      size_t& length) {
  if (end - p < 2) return false;
  length = p[0] | size_t{p[1]} << 8;
  p += 2;
  if (static_cast<size_t>(end - p) < length) length = static_cast<size_t>(end - p);
  chunk = p;
  p += length;
  return true;
}

inline void AppendChunk(Bytes& out, const Bytes& bytes) {
  out.push_back(static_cast<uint8_t>(bytes.size()));
  out.push_back(static_cast<uint8_t>(bytes.size() >> 8));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Reads each chunk of [p, end) as one message through the class registry and hands it to `use`;
// a chunk that does not decode is skipped.
template <typename Use>
void ForEachMessage(const uint8_t* p, const uint8_t* end, Use use) {
  const uint8_t* chunk = nullptr;
  size_t length = 0;
  while (NextChunk(p, end, chunk, length))
    Decode(
        [&](auto read) {
          NTLSStorage::FastStreamBuffer view(chunk, static_cast<uint32_t>(length));
          kx_stream_ns::ObjectStream s(view, false);
          read(s);
        },
        use);
}

// Seed writing: one file per seed in the directory given.
inline void SaveSeed(const std::string& dir, const char* name, const Bytes& bytes) {
  std::ofstream out(dir + "/" + name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

}  // namespace kx_stream_fuzz
