// LCProductLimitList: the limit header, then its own part.
#include "risk/lc_product_limit_list.h"

#include "risk/fast_list.h"
#include "stream/raw_form.h"

namespace kx_deprecated_core_ns {
namespace {

// Ties LCProductLimitList to its class code and moves it through a stream, by named members or in
// the fast form. The limit header goes first and the vector last. InsertFaster and ExtractFaster
// must keep the same order, or a reader would take list bytes for header bytes.
const kx_stream_ns::StreamableRegistration<LCProductLimitList> kRegisterLCProductLimitList(
    LCProductLimitList::kClassCode, "LCProductLimitList");

}  // namespace

kx_stream_ns::ObjectStream& LCProductLimitList::Stream(ObjectStream& s, int insert) {
  TrdLimitHeader::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

void LCProductLimitList::InsertFaster(FastInsertContext& c) {
  TrdLimitHeader::InsertFaster(c);
  OwnBlock::InsertBlockFaster(c);
  InsertFastList(c, prodLimitList);
}

void LCProductLimitList::ExtractFaster(FastExtractContext& c) {
  TrdLimitHeader::ExtractFaster(c);
  OwnBlock::ExtractBlockFaster(c);
  ExtractFastList(c, prodLimitList);
}

}  // namespace kx_deprecated_core_ns
