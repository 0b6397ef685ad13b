// The key-exchange parameters message: its named and fast forms.
#include "messages/server/dh_param.h"

#include "messages/crypto/dh_parameter_field.h"
#include "stream/payload_copy.h"
#include "stream/raw_form.h"

namespace kx_core_ns {
namespace {

// Carries the parameters message in two encodings: a named one driven by the member table, and a
// fast one that moves the fixed block first and the domain name after it. Both readers end in the
// same length check, so callers that get an object back can index its arrays by its lengths.
const kx_stream_ns::StreamableRegistration<DHParam> kRegisterDHParam(DHParam::kClassCode,
                                                                     "DHParam");
const kx_core_ns::PayloadCopyRegistration<DHParam> kCopyDHParam(DHParam::kClassCode);

// A public key length of 128 fills its array and passes; 129 is refused.
void CheckLengths(const detail::DHParamBlockCopyableBase& b) {
  CheckFieldLength(b.iPGParamsLen, sizeof b.szPGParams, "iPGParamsLen");
  CheckFieldLength(b.iPubKeyLen, sizeof b.szPubKey, "iPubKeyLen");
}

}  // namespace

void DHParam::StreamParameters(ObjectStream& s, int insert) {
  StreamDHParameterField(s, insert, "szPGParams", szPGParams);
}

kx_stream_ns::ObjectStream& DHParam::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  // Checked only once all members are in, since iPGParamsLen arrives after the bytes it describes.
  if (!insert) CheckLengths(*this);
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
