// Limit message header: the transaction header, then process id and the two addresses.
#include "risk/trd_limit_header.h"

namespace kx_deprecated_core_ns {
namespace {

const kx_stream_ns::StreamableRegistration<TrdLimitHeader> kRegisterTrdLimitHeader(
    TrdLimitHeader::kClassCode, "TrdLimitHeader");

}  // namespace

kx_stream_ns::ObjectStream& TrdLimitHeader::Stream(ObjectStream& s, int insert) {
  Header::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

void TrdLimitHeader::InsertFaster(FastInsertContext& c) {
  Header::InsertFaster(c);
  LimitBlock::InsertBlockFaster(c);
}

void TrdLimitHeader::ExtractFaster(FastExtractContext& c) {
  Header::ExtractFaster(c);
  LimitBlock::ExtractBlockFaster(c);
}

}  // namespace kx_deprecated_core_ns
