// Tick price: its named form (64-bit compressed values holding 32-bit numbers) and fast form.
#include "messages/trading/tick_price.h"

#include <limits>
#include <stdexcept>

namespace kx_core_ns {
namespace {

const kx_stream_ns::StreamableRegistration<TickPrice> kRegisterTickPrice(TickPrice::kClassCode,
                                                                         "TickPrice");

int32_t ExtractNarrowed(kx_stream_ns::ObjectStream& s, const char* name) {
  int64_t v = 0;
  s.ExtractCompressed(name, v);
  if (v > std::numeric_limits<int32_t>::max())
    throw std::runtime_error("compressed value is larger than type accepts");
  return static_cast<int32_t>(v);
}

}  // namespace

kx_stream_ns::ObjectStream& TickPrice::Stream(ObjectStream& s, int insert) {
  Streamable::Stream(s, insert);
  if (insert) {
    s.InsertCompressed("n", int64_t{n});
    s.InsertCompressed("d", int64_t{d});
  } else {
    n = ExtractNarrowed(s, "n");
    d = ExtractNarrowed(s, "d");
  }
  return s;
}

void TickPrice::InsertFaster(FastInsertContext& c) {
  Streamable::InsertFaster(c);
  Block::InsertBlockFaster(c);
}

void TickPrice::ExtractFaster(FastExtractContext& c) {
  Streamable::ExtractFaster(c);
  Block::ExtractBlockFaster(c);
}

}  // namespace kx_core_ns
