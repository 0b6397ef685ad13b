// The encrypted-data message part: its wire forms (the decryption is with the key agreement).
#include "messages/crypto/encrypted_data.h"

#include "stream/raw_form.h"

namespace kx_core_ns {
namespace {

const kx_stream_ns::StreamableRegistration<EncryptedData> kRegisterEncryptedData(
    EncryptedData::kClassCode, "EncryptedData");

}  // namespace

kx_stream_ns::ObjectStream& EncryptedData::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

void EncryptedData::InsertFaster(FastInsertContext& c) {
  CoreClass::InsertFaster(c);
  InsertBlockFaster(c);
  kx_stream_ns::InsertFastStringVector16(c.buffer, m_encryptedData);
}

void EncryptedData::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  ExtractBlockFaster(c);
  kx_stream_ns::ExtractFastStringVector16(c.buffer, m_encryptedData);
}

}  // namespace kx_core_ns
