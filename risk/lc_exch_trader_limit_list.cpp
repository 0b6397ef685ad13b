// LCExchTraderLimitList: the limit header, then its own part.
#include "risk/lc_exch_trader_limit_list.h"

#include "risk/fast_list.h"
#include "stream/raw_form.h"

namespace kx_deprecated_core_ns {
namespace {

// Registers the account list and streams it as the limit header, the list's own block and then the
// accounts.
const kx_stream_ns::StreamableRegistration<LCExchTraderLimitList> kRegisterLCExchTraderLimitList(
    LCExchTraderLimitList::kClassCode, "LCExchTraderLimitList");

}  // namespace

kx_stream_ns::ObjectStream& LCExchTraderLimitList::Stream(ObjectStream& s, int insert) {
  TrdLimitHeader::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

// A list of more than 65535 accounts makes InsertFastList throw, at a point where the header and
// own block have already been inserted.
void LCExchTraderLimitList::InsertFaster(FastInsertContext& c) {
  TrdLimitHeader::InsertFaster(c);
  OwnBlock::InsertBlockFaster(c);
  InsertFastList(c, exchTraderVec);
}

// Accounts held before the call are dropped, as ExtractFastList clears the vector first.
void LCExchTraderLimitList::ExtractFaster(FastExtractContext& c) {
  TrdLimitHeader::ExtractFaster(c);
  OwnBlock::ExtractBlockFaster(c);
  ExtractFastList(c, exchTraderVec);
}

}  // namespace kx_deprecated_core_ns
