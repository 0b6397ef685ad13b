// ConnectReply: the server's answer to a connection request, with the inbox that serves the
// connection, its key-agreement parameters and public value, its capabilities (attachment 188)
// and a reply text (attachment 199). The parameter field travels on the named path whole or as
// its first 256 bytes, as the process-wide key-exchange setting says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "messages/server/connection_capabilities.h"
#include "stream/block_copyable.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"

namespace kx_core_ns {
namespace detail {

struct ConnectReplyBlockCopyableBase {
  uint32_t dhParamLen = 0;  // valid bytes of dhParam, at most 512
  uint32_t dhKeyLen = 0;    // valid bytes of dhKey, at most 128
  unsigned char dhParam[512] = {};
  unsigned char dhKey[128] = {};
  char sInboxName[256] = {};
};
static_assert(sizeof(ConnectReplyBlockCopyableBase) == 904);
static_assert(offsetof(ConnectReplyBlockCopyableBase, dhKey) == 520);
static_assert(offsetof(ConnectReplyBlockCopyableBase, sInboxName) == 648);

}  // namespace detail

class ConnectReply
    : public CoreClass,
      public kx_stream_ns::BlockCopyableExtension<detail::ConnectReplyBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 65;
  static constexpr int16_t kCapabilitiesKey = 188;
  static constexpr int16_t kReplyTextKey = 199;
  using Block = kx_stream_ns::BlockCopyableExtension<detail::ConnectReplyBlockCopyableBase>;

  ConnectReply() = default;
  ConnectReply(const ConnectReply&) = default;
  ConnectReply& operator=(const ConnectReply&) = default;
  ~ConnectReply() override = default;

  KX_CLASS_IDENTITY(kClassCode, "ConnectReply")
  // Lengths above their fields are refused (StreamUnderflow) on both paths.
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  ConnectionCapabilities capabilities;
  std::string replyText;

 private:
  // "dhParam" whole or "tmpBuf" with its first 256 bytes, as the setting says.
  void StreamParameters(ObjectStream& s, int insert);
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("sInboxName", &ConnectReply::sInboxName, kx_stream_ns::kChars),
      kx_stream_ns::Member("dhParamLen", &ConnectReply::dhParamLen, kx_stream_ns::kPlain),
      kx_stream_ns::MemberRule(&ConnectReply::StreamParameters),
      kx_stream_ns::Member("dhKeyLen", &ConnectReply::dhKeyLen, kx_stream_ns::kPlain),
      kx_stream_ns::Member("dhKey", &ConnectReply::dhKey, kx_stream_ns::kByteArray));
};

}  // namespace kx_core_ns
