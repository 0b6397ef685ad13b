// EncryptedData: the base part of the message classes that carry fields a client enciphered for
// the server. Each field travels as one encrypted-field packet (key_agreement.h) in a list of
// byte blocks; the receiver deciphers them front to back, each block leaving the list once it
// was deciphered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stream/block_copyable.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"

namespace kx_core_ns {

class EncryptedData : public CoreClass, public kx_stream_ns::EmptyBlockCopyableExtension {
 public:
  static constexpr uint16_t kClassCode = 261;

  EncryptedData() = default;
  // The copy takes the attachments and every block but not the kept extension bytes.
  EncryptedData(const EncryptedData&) = default;
  // Assignment takes the extension bytes too.
  EncryptedData& operator=(const EncryptedData&) = default;
  ~EncryptedData() override = default;

  KX_CLASS_IDENTITY(kClassCode, "EncryptedData")
  // Attachments, then "m_encryptedData".
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  // Attachments, the extension bytes, then a 16-bit count and each block with a 16-bit length.
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  // Deciphers the first block into buffer under the decrypt lock. capacity: in the buffer size,
  // out the plaintext length. On success the block leaves the list; on failure (a malformed
  // block too, logged, never thrown) it stays first and the buffer is left zero-filled over its
  // capacity. False as well without a block.
  bool Decrypt(void* buffer, int32_t& capacity);

  std::vector<std::string> m_encryptedData;

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(kx_stream_ns::Member(
      "m_encryptedData", &EncryptedData::m_encryptedData, kx_stream_ns::kSequence));
};

}  // namespace kx_core_ns
