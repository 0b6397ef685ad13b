// BinaryData (class code 255): the data block of the file transfer, a message with a transaction
// header "m_cHeader" and a byte string (any bytes, zeros included) of at most 4096 bytes. On the
// wire: the CoreClass part, the header as a nested object, then the bytes.
#pragma once

#include <string>

#include "stream/core_class.h"
#include "stream/header.h"
#include "stream/message_framework.h"

namespace kx_core_ns {

class BinaryData : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<CoreClass> {
 public:
  static constexpr uint16_t kClassCode = 255;

  BinaryData() = default;
  // Copies the attachments, the header (without its kept extension bytes) and the bytes.
  BinaryData(const BinaryData&) = default;
  BinaryData& operator=(const BinaryData&) = default;
  // Frees the bytes, then the header, then the attachments.
  ~BinaryData() override = default;

  KX_CLASS_IDENTITY(kClassCode, "BinaryData")
  // A block longer than kMaxDataSize is refused: StreamOverflow when writing, StreamUnderflow
  // when reading (the object is then left with an empty block).
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  static constexpr size_t kMaxDataSize = 4096;

  Header m_cHeader;
  std::string m_data;
};

}  // namespace kx_core_ns
