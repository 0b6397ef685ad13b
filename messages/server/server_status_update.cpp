// The server status update: named and fast forms.
#include "messages/server/server_status_update.h"

#include "messages/server/value_names.h"
#include "stream/raw_form.h"

namespace kx_core_ns {
namespace {

const kx_stream_ns::StreamableRegistration<ServerStatusUpdate> kRegisterServerStatusUpdate(
    ServerStatusUpdate::kClassCode, "ServerStatusUpdate");

}  // namespace

kx_stream_ns::ObjectStream& ServerStatusUpdate::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamEnumMember(s, insert, "status", status, ValueNames::kServerStatusCodes);
  if (insert)
    s.Insert("", statusWord);
  else
    s.Extract("", statusWord);
  StreamEnumMember(s, insert, "exchange", exchange, ValueNames::kExchIds);
  if (insert) {
    s.Insert("priority", priority);
    s.InsertInAddr("cltAddr", cltAddr);
    s.InsertInAddr("srvAddr", srvAddr);
    s.Insert("accepted", accepted);
    s.InsertString("memberId", memberId);
    s.InsertString("groupId", groupId);
    s.InsertString("traderId", traderId);
    return s;
  }
  s.Extract("priority", priority);
  s.ExtractInAddr("cltAddr", cltAddr);
  s.ExtractInAddr("srvAddr", srvAddr);
  s.Extract("accepted", accepted);
  s.Extract("memberId", memberId);
  s.Extract("groupId", groupId);
  s.Extract("traderId", traderId);
  return s;
}

void ServerStatusUpdate::InsertFaster(FastInsertContext& c) {
  CoreClass::InsertFaster(c);
  Block::InsertBlockFaster(c);
  kx_stream_ns::InsertFastString16(c.buffer, memberId);
  kx_stream_ns::InsertFastString16(c.buffer, groupId);
  kx_stream_ns::InsertFastString16(c.buffer, traderId);
}

void ServerStatusUpdate::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  Block::ExtractBlockFaster(c);
  kx_stream_ns::ExtractFastString16(c.buffer, memberId);
  kx_stream_ns::ExtractFastString16(c.buffer, groupId);
  kx_stream_ns::ExtractFastString16(c.buffer, traderId);
}

}  // namespace kx_core_ns
