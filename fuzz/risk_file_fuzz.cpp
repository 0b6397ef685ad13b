// Fuzz target for the risk-file content: arbitrary file bytes are read through the binary
// protocol as one trader's file form. What decodes is written again and read back: the second
// writing must equal the first.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

#include "risk/trader_db.h"
#include "stream/object_stream.h"
#include "stream/protocol.h"

namespace {

using kx_deprecated_core_ns::TraderDBStream;

bool Read(const std::string& bytes, TraderDBStream& out) {
  std::stringstream in(bytes);
  kx_stream_ns::BinaryProto proto;
  kx_stream_ns::ObjectStream s(in, proto);
  try {
    s.ExtractObject("traderStream", out);
  } catch (const std::runtime_error&) {
    return false;
  }
  return true;
}

std::string Write(TraderDBStream& file) {
  std::stringstream out;
  kx_stream_ns::BinaryProto proto;
  {
    kx_stream_ns::ObjectStream s(out, proto);
    s.InsertObject("traderStream", file);
  }
  return out.str();
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "risk file: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TraderDBStream first;
  if (!Read(std::string(reinterpret_cast<const char*>(data), size), first)) return 0;
  const std::string written = Write(first);
  TraderDBStream second;
  if (!Read(written, second)) Fail("what was written does not read back");
  if (Write(second) != written) Fail("the second writing differs from the first");
  return 0;
}
