// The connection request: named form with its attachments, and fast form.
#include "messages/server/conn_req.h"

#include <string>

#include "messages/crypto/dh_parameter_field.h"
#include "stream/payload_copy.h"
#include "stream/stream_exceptions.h"

namespace kx_core_ns {
namespace {

// Moves a connection request to and from a stream in two forms. The named form carries the
// application identifier and the capabilities as attachments of the base part, and the other
// fields as members after it. The fast form carries the base part, the fixed block and the
// capabilities, in that order. Both readers end by checking the two array lengths against their
// fields.
const kx_stream_ns::StreamableRegistration<ConnReq> kRegisterConnReq(ConnReq::kClassCode,
                                                                     "ConnReq");
const kx_core_ns::PayloadCopyRegistration<ConnReq> kCopyConnReq(ConnReq::kClassCode);

void CheckLengths(const detail::ConnReqBlockCopyableBase& b) {
  CheckFieldLength(b.dhParamLen, sizeof b.dhParam, "dhParamLen");
  CheckFieldLength(b.dhKeyLen, sizeof b.dhKey, "dhKeyLen");
}

// A writer never reads past a field for a length it was given.
void CheckLengthsForWriting(const detail::ConnReqBlockCopyableBase& b) {
  // CheckLengths reports an excessive length as StreamUnderflow, the reading error, so a writer
  // turns it into StreamOverflow and keeps the text.
  try {
    CheckLengths(b);
  } catch (const kx_stream_ns::StreamUnderflow& e) {
    throw kx_stream_ns::StreamOverflow(e.what());
  }
}

}  // namespace

void ConnReq::StreamReserveValue(ObjectStream& s, int insert) {
  uint32_t value = 0;
  kx_stream_ns::StreamMember(s, insert, "deprecatedReserveValue", value, kx_stream_ns::kPlain);
}

void ConnReq::StreamParameters(ObjectStream& s, int insert) {
  // Writing takes the byte count from dhParamLen; reading is bounded by the field's size instead,
  // because the received length is not checked until every member is in.
  if (insert)
    s.InsertByteArray("dhParam", dhParam, dhParamLen);
  else
    s.ExtractByteArray("dhParam", dhParam, sizeof dhParam);
}

void ConnReq::StreamKey(ObjectStream& s, int insert) {
  if (insert)
    s.InsertByteArray("dhKey", dhKey, dhKeyLen);
  else
    s.ExtractByteArray("dhKey", dhKey, sizeof dhKey);
}

kx_stream_ns::ObjectStream& ConnReq::Stream(ObjectStream& s, int insert) {
  if (insert) {
    // Has to precede StreamMembers: with dhParamLen at 600, StreamParameters would read 88 bytes
    // past the 512 of dhParam, into dhKey.
    CheckLengthsForWriting(*this);
    {
      kx_stream_ns::ScopedAttachments scoped(*this);
      scoped.AddValue(kApplicationIdKey, applicationId);
      scoped.AddValue(kCapabilitiesKey, capabilities);
      CoreClass::Stream(s, insert);
    }
    StreamMembers(s, insert, *this, kMembers);
    return s;
  }
  CoreClass::Stream(s, insert);
  (void)GetAttachmentValue(kApplicationIdKey, applicationId, true);
  (void)GetAttachmentValue(kCapabilitiesKey, capabilities, true);
  // Both values now live in fields, and the writing branch attaches them afresh from there.
  RemoveAttachment(kApplicationIdKey);
  RemoveAttachment(kCapabilitiesKey);
  StreamMembers(s, insert, *this, kMembers);
  CheckLengths(*this);
  return s;
}

// The identifier needs no attachment here because it is part of the block.
void ConnReq::InsertFaster(FastInsertContext& c) {
  CoreClass::InsertFaster(c);
  Block::InsertBlockFaster(c);
  capabilities.InsertFaster(c);
}

void ConnReq::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  Block::ExtractBlockFaster(c);
  capabilities.ExtractFaster(c);
  CheckLengths(*this);
}

}  // namespace kx_core_ns
