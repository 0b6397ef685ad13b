// The encrypted-data message part: its wire forms and the decryption of its first block.
#include "messages/crypto/encrypted_data.h"

#include "core/critical_section_lock.h"
#include "core/kx_critical_section.h"
#include "messages/crypto/key_agreement.h"
#include "stream/raw_form.h"

namespace kx_core_ns {
namespace {

const kx_stream_ns::StreamableRegistration<EncryptedData> kRegisterEncryptedData(
    EncryptedData::kClassCode, "EncryptedData");

// Taken before the DH lock, never after it.
kx_coreutils_ns::KXCriticalSection& DecryptLock() {
  static kx_coreutils_ns::KXCriticalSection section(3000);
  return section;
}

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

bool EncryptedData::Decrypt(void* buffer, int32_t& capacity) {
  if (m_encryptedData.empty()) return false;
  const std::string block = m_encryptedData.front();
  kx_coreutils_ns::CriticalSectionLock lock(DecryptLock());
  if (buffer == nullptr || capacity <= 0) return false;
  if (!DHDecrypt(block, buffer, capacity)) return false;
  m_encryptedData.erase(m_encryptedData.begin());
  return true;
}

}  // namespace kx_core_ns
