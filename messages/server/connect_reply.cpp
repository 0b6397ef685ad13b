// The connection reply: named form with its attachments and the setting-dependent parameter
// field, and fast form.
#include "messages/server/connect_reply.h"

#include "messages/crypto/dh_parameter_field.h"
#include "stream/payload_copy.h"
#include "stream/raw_form.h"

namespace kx_core_ns {
namespace {

// Gives the connection reply its named and fast forms. In the named form the capabilities and
// reply text ride as attachments that the base part writes, so they are attached before it runs
// and fetched after it has been read; the inbox name, lengths and key arrays follow as members.
// The fast form has no such attachments and appends both values behind the block.
const kx_stream_ns::StreamableRegistration<ConnectReply> kRegisterConnectReply(
    ConnectReply::kClassCode, "ConnectReply");
const kx_core_ns::PayloadCopyRegistration<ConnectReply> kCopyConnectReply(ConnectReply::kClassCode);

void CheckLengths(const detail::ConnectReplyBlockCopyableBase& b) {
  CheckFieldLength(b.dhParamLen, sizeof b.dhParam, "dhParamLen");
  CheckFieldLength(b.dhKeyLen, sizeof b.dhKey, "dhKeyLen");
}

}  // namespace

void ConnectReply::StreamParameters(ObjectStream& s, int insert) {
  StreamDHParameterField(s, insert, "dhParam", dhParam);
}

kx_stream_ns::ObjectStream& ConnectReply::Stream(ObjectStream& s, int insert) {
  if (insert) {
    {
      kx_stream_ns::ScopedAttachments scoped(*this);
      // Empty values are left out, so a reply with neither capabilities nor text gains no
      // attachment here.
      if (!capabilities.m_capabilities.empty()) scoped.AddValue(kCapabilitiesKey, capabilities);
      if (!replyText.empty()) scoped.Add(kReplyTextKey, replyText);
      CoreClass::Stream(s, insert);
    }
    StreamMembers(s, insert, *this, kMembers);
    return s;
  }
  CoreClass::Stream(s, insert);
  (void)GetAttachmentValue(kCapabilitiesKey, capabilities, true);
  std::string text;
  // Without a text attachment replyText keeps what it held before the read, which is empty in a
  // newly built reply.
  if (GetAttachment(kReplyTextKey, text)) replyText = text;
  RemoveAttachment(kCapabilitiesKey);
  RemoveAttachment(kReplyTextKey);
  StreamMembers(s, insert, *this, kMembers);
  CheckLengths(*this);
  return s;
}

void ConnectReply::InsertFaster(FastInsertContext& c) {
  CoreClass::InsertFaster(c);
  Block::InsertBlockFaster(c);
  // Unlike the named form, this writes the text and the capabilities even when empty, since the
  // reader takes both unconditionally and in this order.
  kx_stream_ns::InsertFastString16(c.buffer, replyText);
  capabilities.InsertFaster(c);
}

void ConnectReply::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  Block::ExtractBlockFaster(c);
  kx_stream_ns::ExtractFastString16(c.buffer, replyText);
  capabilities.ExtractFaster(c);
  CheckLengths(*this);
}

}  // namespace kx_core_ns
