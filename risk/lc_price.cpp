// Scaled price: named and fast forms of its block.
#include "risk/lc_price.h"

namespace kx_deprecated_core_ns {
namespace {

// Registers LCPrice and streams it in two forms, by member through kMembers or as the CoreClass
// part followed by the block. Reading takes the parts in the order in which writing puts them.
const kx_stream_ns::StreamableRegistration<LCPrice> kRegisterLCPrice(LCPrice::kClassCode,
                                                                     "LCPrice");

}  // namespace

kx_stream_ns::ObjectStream& LCPrice::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

void LCPrice::InsertFaster(FastInsertContext& c) {
  CoreClass::InsertFaster(c);
  Block::InsertBlockFaster(c);
}

void LCPrice::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  Block::ExtractBlockFaster(c);
}

}  // namespace kx_deprecated_core_ns
