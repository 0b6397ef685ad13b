// ConnReq: a client's connection request, with its key-agreement parameters and public value,
// the connecting application's identifier (attachment 180 on the named path) and its
// capabilities (attachment 188).
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "messages/server/connection_capabilities.h"
#include "stream/block_copyable.h"
#include "stream/core_class.h"
#include "stream/kx_uuid.h"
#include "stream/members.h"
#include "stream/message_framework.h"

namespace kx_core_ns {
namespace detail {

struct ConnReqBlockCopyableBase {
  uint32_t clientPID = 0;
  uint32_t serverPID = 0;
  uint32_t dhParamLen = 0;  // valid bytes of dhParam, at most 512
  uint32_t dhKeyLen = 0;    // valid bytes of dhKey, at most 128
  in_addr clientIP{};
  in_addr serverIP{};
  unsigned char dhParam[512] = {};
  unsigned char dhKey[128] = {};
  KX_UUID applicationId;
};
static_assert(sizeof(ConnReqBlockCopyableBase) == 680);
static_assert(offsetof(ConnReqBlockCopyableBase, dhParam) == 24);
static_assert(offsetof(ConnReqBlockCopyableBase, dhKey) == 536);
static_assert(offsetof(ConnReqBlockCopyableBase, applicationId) == 664);

}  // namespace detail

class ConnReq : public CoreClass,
                public kx_stream_ns::BlockCopyableExtension<detail::ConnReqBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 19;
  static constexpr int16_t kApplicationIdKey = 180;
  static constexpr int16_t kCapabilitiesKey = 188;
  using Block = kx_stream_ns::BlockCopyableExtension<detail::ConnReqBlockCopyableBase>;

  ConnReq() = default;
  ConnReq(const ConnReq&) = default;
  ConnReq& operator=(const ConnReq&) = default;
  ~ConnReq() override = default;

  KX_CLASS_IDENTITY(kClassCode, "ConnReq")
  // Lengths above their fields are refused: on writing (StreamOverflow) and on reading
  // (StreamUnderflow), on both paths.
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  ConnectionCapabilities capabilities;

 private:
  // A 32-bit value no longer used: written as 0, read and dropped.
  void StreamReserveValue(ObjectStream& s, int insert);
  // The arrays as many bytes as their lengths say.
  void StreamParameters(ObjectStream& s, int insert);
  void StreamKey(ObjectStream& s, int insert);
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("clientPID", &ConnReq::clientPID, kx_stream_ns::kPlain),
      kx_stream_ns::Member("clientIP", &ConnReq::clientIP, kx_stream_ns::kNested),
      kx_stream_ns::Member("serverPID", &ConnReq::serverPID, kx_stream_ns::kPlain),
      kx_stream_ns::Member("serverIP", &ConnReq::serverIP, kx_stream_ns::kNested),
      kx_stream_ns::MemberRule(&ConnReq::StreamReserveValue),
      kx_stream_ns::Member("dhParamLen", &ConnReq::dhParamLen, kx_stream_ns::kPlain),
      kx_stream_ns::MemberRule(&ConnReq::StreamParameters),
      kx_stream_ns::Member("dhKeyLen", &ConnReq::dhKeyLen, kx_stream_ns::kPlain),
      kx_stream_ns::MemberRule(&ConnReq::StreamKey));
};

}  // namespace kx_core_ns
