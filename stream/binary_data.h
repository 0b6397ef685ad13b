// BinaryData (class code 255): the data block of the file transfer, a message with a transaction
// header "m_cHeader" and a byte string (any bytes, zeros included). Its wire form and its
// registration belong to the file transfer; this is the generic part every envelope shares.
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

  Header m_cHeader;
  std::string m_data;
};

}  // namespace kx_core_ns
