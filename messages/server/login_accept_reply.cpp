// The login acceptance: named form with the identifier attachment, and fast form.
#include "messages/server/login_accept_reply.h"

#include <cstring>

#include "stream/payload_copy.h"
#include "stream/raw_form.h"

namespace kx_core_ns {
namespace {

// Streams a login acceptance in two forms. The named form sends the identifier as an attachment of
// the base part, then the text and the key as members. The fast form sends the base part, the
// fixed block with identifier and key, and then the text.
const kx_stream_ns::StreamableRegistration<LoginAcceptReply> kRegisterLoginAcceptReply(
    LoginAcceptReply::kClassCode, "LoginAcceptReply");
const kx_core_ns::PayloadCopyRegistration<LoginAcceptReply> kCopyLoginAcceptReply(
    LoginAcceptReply::kClassCode);

}  // namespace

LoginAcceptReply::LoginAcceptReply(const std::string& message, const char* serverKey,
                                   const KX_UUID& id)
    : m_message(message) {
  // A 20-character key keeps 16 characters and no terminator; a shorter one leaves zeros behind
  // it, and a null pointer leaves the whole field zero.
  if (serverKey) std::memcpy(m_serverKey, serverKey, strnlen(serverKey, sizeof m_serverKey));
  // Assigned in the body because an inherited member cannot appear in the initializer list.
  acceptId = id;
}

kx_stream_ns::ObjectStream& LoginAcceptReply::Stream(ObjectStream& s, int insert) {
  if (insert) {
    {
      kx_stream_ns::ScopedAttachments scoped(*this);
      scoped.AddValue(kAcceptIdKey, acceptId);
      CoreClass::Stream(s, insert);
    }
    StreamMembers(s, insert, *this, kMembers);
    return s;
  }
  CoreClass::Stream(s, insert);
  (void)GetAttachmentValue(kAcceptIdKey, acceptId, true);
  // Once read, the value stays in acceptId alone.
  RemoveAttachment(kAcceptIdKey);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

void LoginAcceptReply::InsertFaster(FastInsertContext& c) {
  CoreClass::InsertFaster(c);
  Block::InsertBlockFaster(c);
  kx_stream_ns::InsertFastString16(c.buffer, m_message);
}

void LoginAcceptReply::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  Block::ExtractBlockFaster(c);
  kx_stream_ns::ExtractFastString16(c.buffer, m_message);
}

}  // namespace kx_core_ns
