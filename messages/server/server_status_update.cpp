// The server status update: named and fast forms.
#include "messages/server/server_status_update.h"

#include "messages/server/value_names.h"
#include "stream/payload_copy.h"
#include "stream/raw_form.h"

namespace kx_core_ns {
namespace {

// Streams a server's state in named and fast form. The named form passes the base and then
// kMembers, where status and exchange go through rules that use tables of names. The fast form
// passes the base, the fixed block and then the three identifier strings.
const kx_stream_ns::StreamableRegistration<ServerStatusUpdate> kRegisterServerStatusUpdate(
    ServerStatusUpdate::kClassCode, "ServerStatusUpdate");
const kx_core_ns::PayloadCopyRegistration<ServerStatusUpdate> kCopyServerStatusUpdate(
    ServerStatusUpdate::kClassCode);

}  // namespace

void ServerStatusUpdate::StreamStatus(ObjectStream& s, int insert) {
  StreamEnumMember(s, insert, "status", status, ValueNames::kServerStatusCodes);
}
void ServerStatusUpdate::StreamExchange(ObjectStream& s, int insert) {
  StreamEnumMember(s, insert, "exchange", exchange, ValueNames::kExchIds);
}

kx_stream_ns::ObjectStream& ServerStatusUpdate::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

void ServerStatusUpdate::InsertFaster(FastInsertContext& c) {
  CoreClass::InsertFaster(c);
  Block::InsertBlockFaster(c);
  // The strings have variable length and cannot sit in the fixed block, so they follow it one by
  // one. ExtractFaster must take them in this order, or member, group and trader would be
  // exchanged.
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
