// OpaqueDataMessage: a transaction header carrying a block of bytes that this system keeps and
// passes on without interpreting it. The bytes travel in the fast form only, as the extension
// bytes of an empty block.
#pragma once

#include <cstdint>
#include <vector>

#include "stream/block_copyable.h"
#include "stream/header.h"
#include "stream/message_framework.h"

namespace kx_core_ns {

class OpaqueDataMessage : public Header, public kx_stream_ns::EmptyBlockCopyableExtension {
 public:
  static constexpr uint16_t kClassCode = 513;
  using Opaque = kx_stream_ns::EmptyBlockCopyableExtension;

  OpaqueDataMessage() = default;
  // The copy starts without the opaque bytes; assignment takes them.
  OpaqueDataMessage(const OpaqueDataMessage&) = default;
  OpaqueDataMessage& operator=(const OpaqueDataMessage&) = default;
  ~OpaqueDataMessage() override = default;

  KX_CLASS_IDENTITY(kClassCode, "OpaqueDataMessage")
  // The named form is the header's alone.
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  const std::vector<uint8_t>& OpaqueBytes() const { return Opaque::Extension(); }
};

}  // namespace kx_core_ns
