// Session identity: named and fast forms.
#include "messages/trading/session_id.h"
#include "stream/payload_copy.h"

namespace kx_core_ns {
namespace {

// Both registrations take effect when these constants are constructed at program start.
const kx_stream_ns::StreamableRegistration<SessionId> kRegisterSessionId(SessionId::kClassCode,
                                                                         "SessionId");
const kx_core_ns::PayloadCopyRegistration<SessionId> kCopySessionId(SessionId::kClassCode);

}  // namespace

// Carries the two session numbers after the CoreClass part; m_blockOnly is not in the member list
// and is left untouched on reading.
kx_stream_ns::ObjectStream& SessionId::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

void SessionId::InsertFaster(FastInsertContext& c) {
  CoreClass::InsertFaster(c);
  Block::InsertBlockFaster(c);
}

// Reads in the order InsertFaster writes, base part before block; change both together.
void SessionId::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  Block::ExtractBlockFaster(c);
}

}  // namespace kx_core_ns
