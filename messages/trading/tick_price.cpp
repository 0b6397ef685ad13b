// Tick price: its named form (64-bit compressed values holding 32-bit numbers) and fast form.
#include "messages/trading/tick_price.h"

namespace kx_core_ns {

// Nested in an owner, its usual shape is written and read in the owner's runs.
static_assert(kx_stream_ns::NamedReadForm<TickPrice>);
namespace {

const kx_stream_ns::StreamableRegistration<TickPrice> kRegisterTickPrice(TickPrice::kClassCode,
                                                                         "TickPrice");

}  // namespace

kx_stream_ns::ObjectStream& TickPrice::Stream(ObjectStream& s, int insert) {
  Streamable::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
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
