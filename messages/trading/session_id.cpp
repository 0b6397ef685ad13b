// Session identity: named and fast forms.
#include "messages/trading/session_id.h"

namespace kx_core_ns {
namespace {

const kx_stream_ns::StreamableRegistration<SessionId> kRegisterSessionId(SessionId::kClassCode,
                                                                         "SessionId");

}  // namespace

kx_stream_ns::ObjectStream& SessionId::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  if (insert) {
    s.Insert("m_previousSessionId", m_previousSessionId);
    s.Insert("m_currentSessionId", m_currentSessionId);
  } else {
    s.Extract("m_previousSessionId", m_previousSessionId);
    s.Extract("m_currentSessionId", m_currentSessionId);
  }
  return s;
}

void SessionId::InsertFaster(FastInsertContext& c) {
  CoreClass::InsertFaster(c);
  Block::InsertBlockFaster(c);
}

void SessionId::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  Block::ExtractBlockFaster(c);
}

}  // namespace kx_core_ns
