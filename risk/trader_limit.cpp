// TraderLimit: the limit header, then its own part.
#include "risk/trader_limit.h"

#include "risk/fast_list.h"
#include "stream/payload_copy.h"
#include "stream/raw_form.h"

namespace kx_deprecated_core_ns {
namespace {

// Ties the class code to TraderLimit for streaming and payload copying when the program starts,
// and carries the message's members through the named and the fast form.
const kx_stream_ns::StreamableRegistration<TraderLimit> kRegisterTraderLimit(
    TraderLimit::kClassCode, "TraderLimit");
const kx_core_ns::PayloadCopyRegistration<TraderLimit> kCopyTraderLimit(TraderLimit::kClassCode);

}  // namespace

kx_stream_ns::ObjectStream& TraderLimit::Stream(ObjectStream& s, int insert) {
  TrdLimitHeader::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

void TraderLimit::InsertFaster(FastInsertContext& c) {
  TrdLimitHeader::InsertFaster(c);
  OwnBlock::InsertBlockFaster(c);
  stTraderInfo.InsertFaster(c);
  stCreditLimit.InsertFaster(c);
}

// Must read in exactly the order InsertFaster writes: header, own block, trader, credit limit.
// Otherwise later parts decode from the wrong bytes.
void TraderLimit::ExtractFaster(FastExtractContext& c) {
  TrdLimitHeader::ExtractFaster(c);
  OwnBlock::ExtractBlockFaster(c);
  stTraderInfo.ExtractFaster(c);
  stCreditLimit.ExtractFaster(c);
}

}  // namespace kx_deprecated_core_ns
