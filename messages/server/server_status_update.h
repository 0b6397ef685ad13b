// ServerStatusUpdate: a server's state as it tells a client during the connection handshake,
// with whether the client was accepted and the trader it concerns.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "stream/block_copyable.h"
#include "stream/core_class.h"
#include "stream/message_framework.h"

namespace kx_core_ns {
namespace detail {

struct ServerStatusUpdateBlockCopyableBase {
  int32_t status = 0;  // an AEnum_ServerStatusCodes value
  uint32_t statusWord = 0;
  int32_t exchange = 0;  // an AEnum_ExchIds value
  uint32_t priority = 0;
  in_addr cltAddr{};
  in_addr srvAddr{};
  uint8_t accepted = 0;  // a boolean byte, kept as it came
  uint8_t padding[3] = {};
};
static_assert(sizeof(ServerStatusUpdateBlockCopyableBase) == 28);
static_assert(offsetof(ServerStatusUpdateBlockCopyableBase, accepted) == 24);

}  // namespace detail

class ServerStatusUpdate
    : public CoreClass,
      public kx_stream_ns::BlockCopyableExtension<detail::ServerStatusUpdateBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 355;
  using Block = kx_stream_ns::BlockCopyableExtension<detail::ServerStatusUpdateBlockCopyableBase>;

  ServerStatusUpdate() = default;
  ServerStatusUpdate(const ServerStatusUpdate&) = default;
  ServerStatusUpdate& operator=(const ServerStatusUpdate&) = default;
  ~ServerStatusUpdate() override = default;

  KX_CLASS_IDENTITY(kClassCode, "ServerStatusUpdate")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  std::string memberId;
  std::string groupId;
  std::string traderId;
};

}  // namespace kx_core_ns
