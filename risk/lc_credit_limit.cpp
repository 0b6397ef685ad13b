// Credit limit: named and fast forms of its block.
#include "risk/lc_credit_limit.h"

namespace kx_deprecated_core_ns {
namespace {

// Registers LCCreditLimit and writes or reads it in two forms: by member through kMembers, or as
// the CoreClass part followed by the block. InsertFaster and ExtractFaster must keep the same
// order of parts.
const kx_stream_ns::StreamableRegistration<LCCreditLimit> kRegisterLCCreditLimit(
    LCCreditLimit::kClassCode, "LCCreditLimit");

}  // namespace

kx_stream_ns::ObjectStream& LCCreditLimit::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

void LCCreditLimit::InsertFaster(FastInsertContext& c) {
  CoreClass::InsertFaster(c);
  Block::InsertBlockFaster(c);
}

void LCCreditLimit::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  Block::ExtractBlockFaster(c);
}

}  // namespace kx_deprecated_core_ns
