// LCTraderLimit: the limit header, then its own part.
#include "risk/lc_trader_limit.h"

#include "risk/fast_list.h"
#include "stream/raw_form.h"

namespace kx_deprecated_core_ns {
namespace {

// Ties LCTraderLimit to its class code and moves it through a stream, by named members or in the
// fast form. The limit header goes first and the trader key last, and InsertFaster and
// ExtractFaster must agree on that order for the key to be read back.
const kx_stream_ns::StreamableRegistration<LCTraderLimit> kRegisterLCTraderLimit(
    LCTraderLimit::kClassCode, "LCTraderLimit");

}  // namespace

kx_stream_ns::ObjectStream& LCTraderLimit::Stream(ObjectStream& s, int insert) {
  TrdLimitHeader::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

void LCTraderLimit::InsertFaster(FastInsertContext& c) {
  TrdLimitHeader::InsertFaster(c);
  OwnBlock::InsertBlockFaster(c);
  kx_stream_ns::InsertFastString16(c.buffer, szLimitTrader);
}

void LCTraderLimit::ExtractFaster(FastExtractContext& c) {
  TrdLimitHeader::ExtractFaster(c);
  OwnBlock::ExtractBlockFaster(c);
  kx_stream_ns::ExtractFastString16(c.buffer, szLimitTrader);
}

}  // namespace kx_deprecated_core_ns
