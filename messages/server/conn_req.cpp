// The connection request: named form with its attachments, and fast form.
#include "messages/server/conn_req.h"

#include <string>

#include "messages/crypto/use_enhanced_dh_param.h"
#include "stream/stream_exceptions.h"

namespace kx_core_ns {
namespace {

const kx_stream_ns::StreamableRegistration<ConnReq> kRegisterConnReq(ConnReq::kClassCode,
                                                                     "ConnReq");

void CheckLengths(const detail::ConnReqBlockCopyableBase& b) {
  CheckFieldLength(b.dhParamLen, sizeof b.dhParam, "dhParamLen");
  CheckFieldLength(b.dhKeyLen, sizeof b.dhKey, "dhKeyLen");
}

// A writer never reads past a field for a length it was given.
void CheckLengthsForWriting(const detail::ConnReqBlockCopyableBase& b) {
  try {
    CheckLengths(b);
  } catch (const kx_stream_ns::StreamUnderflow& e) {
    throw kx_stream_ns::StreamOverflow(e.what());
  }
}

}  // namespace

kx_stream_ns::ObjectStream& ConnReq::Stream(ObjectStream& s, int insert) {
  if (insert) {
    CheckLengthsForWriting(*this);
    {
      kx_stream_ns::ScopedAttachments scoped(*this);
      scoped.AddValue(kApplicationIdKey, applicationId);
      scoped.AddValue(kCapabilitiesKey, capabilities);
      CoreClass::Stream(s, insert);
    }
    s.Insert("clientPID", clientPID);
    s.InsertInAddr("clientIP", clientIP);
    s.Insert("serverPID", serverPID);
    s.InsertInAddr("serverIP", serverIP);
    s.Insert("deprecatedReserveValue", uint32_t{0});
    s.Insert("dhParamLen", dhParamLen);
    s.InsertByteArray("dhParam", dhParam, dhParamLen);
    s.Insert("dhKeyLen", dhKeyLen);
    s.InsertByteArray("dhKey", dhKey, dhKeyLen);
    return s;
  }
  CoreClass::Stream(s, insert);
  GetAttachmentValue(kApplicationIdKey, applicationId, true);
  GetAttachmentValue(kCapabilitiesKey, capabilities, true);
  s.Extract("clientPID", clientPID);
  s.ExtractInAddr("clientIP", clientIP);
  s.Extract("serverPID", serverPID);
  s.ExtractInAddr("serverIP", serverIP);
  uint32_t dropped = 0;
  s.Extract("deprecatedReserveValue", dropped);
  s.Extract("dhParamLen", dhParamLen);
  s.ExtractByteArray("dhParam", dhParam, sizeof dhParam);
  s.Extract("dhKeyLen", dhKeyLen);
  s.ExtractByteArray("dhKey", dhKey, sizeof dhKey);
  RemoveAttachment(kApplicationIdKey);
  RemoveAttachment(kCapabilitiesKey);
  CheckLengths(*this);
  return s;
}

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
