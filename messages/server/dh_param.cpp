// The key-exchange parameters message: its named and fast forms.
#include "messages/server/dh_param.h"

#include "messages/crypto/use_enhanced_dh_param.h"
#include "stream/raw_form.h"

namespace kx_core_ns {
namespace {

const kx_stream_ns::StreamableRegistration<DHParam> kRegisterDHParam(DHParam::kClassCode,
                                                                     "DHParam");

void CheckLengths(const detail::DHParamBlockCopyableBase& b) {
  CheckFieldLength(b.iPGParamsLen, sizeof b.szPGParams, "iPGParamsLen");
  CheckFieldLength(b.iPubKeyLen, sizeof b.szPubKey, "iPubKeyLen");
}

}  // namespace

kx_stream_ns::ObjectStream& DHParam::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  if (insert) {
    s.InsertCompressed("iExchange", iExchange);
    s.Insert("iIPAddr", iIPAddr);
    StreamDHParameterField(s, insert, "szPGParams", szPGParams);
    s.Insert("iPGParamsLen", iPGParamsLen);
    s.Insert("szPubKey", szPubKey);
    s.Insert("iPubKeyLen", iPubKeyLen);
    s.InsertString("domainName", domainName);
    return s;
  }
  s.ExtractCompressed("iExchange", iExchange);
  s.Extract("iIPAddr", iIPAddr);
  StreamDHParameterField(s, insert, "szPGParams", szPGParams);
  s.Extract("iPGParamsLen", iPGParamsLen);
  s.Extract("szPubKey", szPubKey);
  s.Extract("iPubKeyLen", iPubKeyLen);
  s.Extract("domainName", domainName);
  CheckLengths(*this);
  return s;
}

void DHParam::InsertFaster(FastInsertContext& c) {
  CoreClass::InsertFaster(c);
  InsertBlockFaster(c);
  kx_stream_ns::InsertFastString16(c.buffer, domainName);
}

void DHParam::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  ExtractBlockFaster(c);
  kx_stream_ns::ExtractFastString16(c.buffer, domainName);
  CheckLengths(*this);
}

}  // namespace kx_core_ns
