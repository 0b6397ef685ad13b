// Trader delete request: the limit header, then the trader key and administrator block.
#include "risk/trd_limit_del.h"
#include "stream/payload_copy.h"

namespace kx_deprecated_core_ns {
namespace {

const kx_stream_ns::StreamableRegistration<TrdLimitDel> kRegisterTrdLimitDel(
    TrdLimitDel::kClassCode, "TrdLimitDel");
const kx_core_ns::PayloadCopyRegistration<TrdLimitDel> kCopyTrdLimitDel(TrdLimitDel::kClassCode);

}  // namespace

kx_stream_ns::ObjectStream& TrdLimitDel::Stream(ObjectStream& s, int insert) {
  // The base call carries the header's members first; kMembers here names only the two
  // identifiers, so without it the header would be lost.
  TrdLimitHeader::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

void TrdLimitDel::InsertFaster(FastInsertContext& c) {
  TrdLimitHeader::InsertFaster(c);
  // Qualified because the header base has a block of its own, whose 12 bytes go ahead of these 64.
  DelBlock::InsertBlockFaster(c);
}

void TrdLimitDel::ExtractFaster(FastExtractContext& c) {
  TrdLimitHeader::ExtractFaster(c);
  // Takes the parts in the order InsertFaster puts them.
  DelBlock::ExtractBlockFaster(c);
}

}  // namespace kx_deprecated_core_ns
