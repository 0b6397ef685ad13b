// Runs one write or read on every back end of ObjectStream: an in-memory buffer, a chain of small
// blocks (values straddle block ends) and a protocol over a standard stream buffer.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "stream/object_stream.h"

namespace kx_stream_test {

using Bytes = std::vector<uint8_t>;
using StreamFn = std::function<void(kx_stream_ns::ObjectStream&)>;

// The bytes that `write` produces; every back end must produce the same ones.
inline Bytes WriteOnEveryBackEnd(const StreamFn& write) {
  using namespace kx_stream_ns;
  FastStreamBuffer buf;
  {
    ObjectStream s(buf, true);
    write(s);
  }
  const Bytes fromBuffer(buf.data, buf.data + buf.length);

  MemoryStreamingWriter writer(5);
  {
    ObjectStream s(writer);
    write(s);
  }
  EXPECT_EQ(writer.Bytes(), fromBuffer) << "block chain";

  std::stringbuf sb;
  std::iostream ios(&sb);
  BinaryProto proto(true);
  {
    ObjectStream s(ios, proto);
    write(s);
  }
  const std::string fromProto = sb.str();
  EXPECT_EQ(Bytes(fromProto.begin(), fromProto.end()), fromBuffer) << "protocol";
  return fromBuffer;
}

// Calls `read` once per back end over `bytes`; `backEnd` names the back end for messages.
inline void ReadOnEveryBackEnd(
    const Bytes& bytes,
    const std::function<void(kx_stream_ns::ObjectStream&, const char* backEnd)>& read) {
  using namespace kx_stream_ns;
  {
    FastStreamBuffer view(bytes.data(), static_cast<uint32_t>(bytes.size()));
    ObjectStream s(view, false);
    read(s, "buffer");
  }
  {
    MemoryStreamingReader reader(bytes.data(), bytes.size(), 5);
    ObjectStream s(reader);
    read(s, "block chain");
  }
  {
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    BinaryProto proto(true);
    ObjectStream s(in, proto);
    read(s, "protocol");
  }
}

}  // namespace kx_stream_test
