// Product limit: named and fast forms, the product nested after the block.
#include "risk/lc_product_limit.h"

#include "risk/sar_lc_records.h"
#include "stream/payload_copy.h"

namespace kx_deprecated_core_ns {
namespace {

const kx_stream_ns::StreamableRegistration<LCProductLimit> kRegisterLCProductLimit(
    LCProductLimit::kClassCode, "LCProductLimit");

// The counted array of these records registers here, with its element, so that every program
// that uses the element can also receive and copy the array.
const kx_stream_ns::StreamableRegistration<SAR_LCProductLimit> kRegisterLCProductLimitArray(
    SAR_LCProductLimit::kClassCode, "SAR_LCProductLimit");
const kx_core_ns::PayloadCopyRegistration<SAR_LCProductLimit> kCopyLCProductLimitArray(
    SAR_LCProductLimit::kClassCode);

}  // namespace

kx_stream_ns::ObjectStream& LCProductLimit::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

void LCProductLimit::InsertFaster(FastInsertContext& c) {
  CoreClass::InsertFaster(c);
  Block::InsertBlockFaster(c);
  stProduct.InsertFaster(c);
}

void LCProductLimit::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  Block::ExtractBlockFaster(c);
  stProduct.ExtractFaster(c);
}

}  // namespace kx_deprecated_core_ns
