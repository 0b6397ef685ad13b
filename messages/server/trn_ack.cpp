// Transaction acknowledgement: its named and fast forms.
#include "messages/server/trn_ack.h"

#include "stream/payload_copy.h"

namespace kx_core_ns {
namespace {

// Registers TrnACK under its class code and writes or reads its two forms. The named form goes
// member by member, the fast form as one 8-byte block.
const kx_stream_ns::StreamableRegistration<TrnACK> kRegisterTrnACK(TrnACK::kClassCode, "TrnACK");
const PayloadCopyRegistration<TrnACK> kCopyTrnACK(TrnACK::kClassCode);

}  // namespace

kx_stream_ns::ObjectStream& TrnACK::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

// The base part goes before the block, the same order in which ExtractFaster reads them.
void TrnACK::InsertFaster(FastInsertContext& c) {
  CoreClass::InsertFaster(c);
  Block::InsertBlockFaster(c);
}

void TrnACK::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  Block::ExtractBlockFaster(c);
}

}  // namespace kx_core_ns
