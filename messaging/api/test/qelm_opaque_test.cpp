#include "messaging/api/qelm_opaque.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "stream/class_registry.h"
#include "stream/fast_stream_buffer.h"
#include "stream/object_stream.h"

namespace kx_stream_ns {
namespace {

using Bytes = std::vector<uint8_t>;
using NTLSStorage::FastStreamBuffer;

Bytes Write(QELmOpaque& object) {
  FastStreamBuffer buf;
  {
    ObjectStream s(buf, true);
    s.InsertObject("object", object);
  }
  return Bytes(buf.data, buf.data + buf.length);
}

// Prelude "QEL" 1, class code 2, version 7.00, then the payload as a counted string.
TEST(QELmOpaque, GoldenBytesOfTheNamedForm) {
  QELmOpaque opaque(std::string("a\0b", 3));
  EXPECT_EQ(Write(opaque), (Bytes{'Q', 'E', 'L', 1, 2, 0, 0x85, 0x3C, 3, 'a', 0, 'b'}));
  QELmOpaque empty;
  EXPECT_EQ(Write(empty), (Bytes{'Q', 'E', 'L', 1, 2, 0, 0x85, 0x3C, 0}));
}

// A received stream of class 2 is made through the registry, as the dispatch makes it.
TEST(QELmOpaque, RegisteredUnderCodeTwoAndReadBackThroughTheRegistry) {
  std::string bytes(300, 'x');
  bytes[7] = '\0';
  QELmOpaque opaque(bytes);
  const Bytes wire = Write(opaque);
  FastStreamBuffer view(wire.data(), static_cast<uint32_t>(wire.size()));
  ObjectStream s(view, false);
  CreatedObject created;
  ExtractNewObject(s, created);
  auto* read = dynamic_cast<QELmOpaque*>(created.object);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->payload, bytes);
  EXPECT_EQ(read->GetVerClsId().GetName(), "QELmOpaque");
  read->Clear();
  EXPECT_EQ(read->payload, bytes);
  created.Release();
}

}  // namespace
}  // namespace kx_stream_ns
