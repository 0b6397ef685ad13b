// ConnectionCapabilities: the capabilities a client or server announces in the connection
// handshake, an ordered set of AEnum_Capabilities values. It has no attachment list of its own
// and an empty block whose extension bytes a newer peer may fill.
#pragma once

#include <cstdint>
#include <set>

#include "stream/block_copyable.h"
#include "stream/message_framework.h"
#include "stream/streamable.h"

namespace kx_core_ns {

class ConnectionCapabilities : public kx_stream_ns::Streamable,
                               public kx_stream_ns::EmptyBlockCopyableExtension {
 public:
  static constexpr uint16_t kClassCode = 509;
  using ObjectStream = kx_stream_ns::ObjectStream;
  using FastInsertContext = kx_stream_ns::FastInsertContext;
  using FastExtractContext = kx_stream_ns::FastExtractContext;

  ConnectionCapabilities() = default;
  ConnectionCapabilities(const ConnectionCapabilities&) = default;
  ConnectionCapabilities& operator=(const ConnectionCapabilities&) = default;
  ~ConnectionCapabilities() override = default;

  KX_CLASS_IDENTITY(kClassCode, "ConnectionCapabilities")
  // An empty "attachment" list, then "m_capabilities": count and 4-byte values, ascending.
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  // An attachment count of 0, the extension bytes, then a 16-bit count and the values.
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  std::set<int32_t> m_capabilities;
};

}  // namespace kx_core_ns
