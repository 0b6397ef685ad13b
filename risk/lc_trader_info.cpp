// Trader identity: named and fast forms.
#include "risk/lc_trader_info.h"

#include "stream/raw_form.h"

namespace kx_deprecated_core_ns {
namespace {

// Ties LCTraderInfo to its class code and moves it through a stream, by named members or in the
// fast form. The fast form passes the fixed-width identity as one block and then the two strings,
// user id before accounts, in the same order on both sides.
const kx_stream_ns::StreamableRegistration<LCTraderInfo> kRegisterLCTraderInfo(
    LCTraderInfo::kClassCode, "LCTraderInfo");

}  // namespace

kx_stream_ns::ObjectStream& LCTraderInfo::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

void LCTraderInfo::InsertFaster(FastInsertContext& c) {
  CoreClass::InsertFaster(c);
  Block::InsertBlockFaster(c);
  kx_stream_ns::InsertFastString16(c.buffer, sUserId);
  kx_stream_ns::InsertFastString16(c.buffer, szBofAccount);
}

void LCTraderInfo::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  Block::ExtractBlockFaster(c);
  kx_stream_ns::ExtractFastString16(c.buffer, sUserId);
  kx_stream_ns::ExtractFastString16(c.buffer, szBofAccount);
}

}  // namespace kx_deprecated_core_ns
