// LCProductLimitDb: deletion mark, then the wrapped record.
#include "risk/lc_product_limit_db.h"

namespace kx_deprecated_core_ns {
namespace {

// Ties LCProductLimitDb to its class code and moves it through a stream, by named members or in
// the fast form. InsertFaster and ExtractFaster take base, block and record in the same order, so
// a change to one needs the other changed.
const kx_stream_ns::StreamableRegistration<LCProductLimitDb> kRegisterLCProductLimitDb(
    LCProductLimitDb::kClassCode, "LCProductLimitDb");

}  // namespace

kx_stream_ns::ObjectStream& LCProductLimitDb::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

void LCProductLimitDb::InsertFaster(FastInsertContext& c) {
  CoreClass::InsertFaster(c);
  Block::InsertBlockFaster(c);
  stProdLimit.InsertFaster(c);
}

void LCProductLimitDb::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  Block::ExtractBlockFaster(c);
  stProdLimit.ExtractFaster(c);
}

}  // namespace kx_deprecated_core_ns
