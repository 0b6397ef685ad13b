// ServerStatusUpdate: a server's state as it tells a client during the connection handshake,
// with whether the client was accepted and the trader it concerns.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "stream/block_copyable.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"

namespace kx_core_ns {
namespace detail {

// Holds a server status message as a fixed block of plain values plus three strings beside it. The
// block is a base of the message class, so its fields are used like ordinary members, and the fast
// form moves it as one unit. The named form instead lists the fields singly in kMembers, where the
// padding has no entry.
struct ServerStatusUpdateBlockCopyableBase {
  int32_t status = 0;  // an AEnum_ServerStatusCodes value
  uint32_t statusWord = 0;
  int32_t exchange = 0;  // an AEnum_ExchIds value
  uint32_t priority = 0;
  in_addr cltAddr{};
  in_addr srvAddr{};
  uint8_t accepted = 0;  // a boolean byte, kept as it came
  // Spells out the tail that alignment would add anyway, so these bytes are members that start as
  // zeros.
  uint8_t padding[3] = {};
};
// Six 4-byte fields make 24 bytes, then one byte for accepted and three of padding give 28. A
// field added or resized stops the build here instead of silently changing the fast form.
static_assert(sizeof(ServerStatusUpdateBlockCopyableBase) == 28);
static_assert(offsetof(ServerStatusUpdateBlockCopyableBase, accepted) == 24);

}  // namespace detail

// Joins the base part, the block and the strings into one message that can travel in either form.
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

  // Kept outside the block because a std::string owns memory and cannot be copied as raw bytes.
  std::string memberId;
  std::string groupId;
  std::string traderId;

 private:
  // The two rules stand in for plain entries because these values are enumerations with tables of
  // names.
  void StreamStatus(ObjectStream& s, int insert);
  void StreamExchange(ObjectStream& s, int insert);
  // Serves both reading and writing of the named form. A new block field needs an entry here as
  // well, since the fast form alone would pick it up.
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::MemberRule(&ServerStatusUpdate::StreamStatus),
      kx_stream_ns::Member("", &ServerStatusUpdate::statusWord, kx_stream_ns::kPlain),
      kx_stream_ns::MemberRule(&ServerStatusUpdate::StreamExchange),
      kx_stream_ns::Member("priority", &ServerStatusUpdate::priority, kx_stream_ns::kPlain),
      kx_stream_ns::Member("cltAddr", &ServerStatusUpdate::cltAddr, kx_stream_ns::kNested),
      kx_stream_ns::Member("srvAddr", &ServerStatusUpdate::srvAddr, kx_stream_ns::kNested),
      kx_stream_ns::Member("accepted", &ServerStatusUpdate::accepted, kx_stream_ns::kPlain),
      kx_stream_ns::Member("memberId", &ServerStatusUpdate::memberId, kx_stream_ns::kText),
      kx_stream_ns::Member("groupId", &ServerStatusUpdate::groupId, kx_stream_ns::kText),
      kx_stream_ns::Member("traderId", &ServerStatusUpdate::traderId, kx_stream_ns::kText));
};

}  // namespace kx_core_ns
