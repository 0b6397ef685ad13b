// SessionId: a previous and a current session number, used in routing orders and fills.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stream/block_copyable.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"

namespace kx_core_ns {
namespace detail {

// The fast form carries this struct as one block, so the order and size of its fields are part of
// the wire format.
struct SessionIdBlockCopyableBase {
  int32_t m_previousSessionId = 0;
  int32_t m_currentSessionId = 0;
  uint8_t m_blockOnly[4] = {};  // carried unchanged in the fast form only
};
// Two 4-byte numbers and 4 further bytes make 12, with no padding. These checks stop the build if
// an edit shifts a field that peers expect at a fixed offset.
static_assert(sizeof(SessionIdBlockCopyableBase) == 12);
static_assert(offsetof(SessionIdBlockCopyableBase, m_currentSessionId) == 4);
static_assert(offsetof(SessionIdBlockCopyableBase, m_blockOnly) == 8);

}  // namespace detail

class SessionId : public CoreClass,
                  public kx_stream_ns::BlockCopyableExtension<detail::SessionIdBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 495;
  using Block = kx_stream_ns::BlockCopyableExtension<detail::SessionIdBlockCopyableBase>;

  SessionId() = default;
  SessionId(const SessionId&) = default;
  SessionId& operator=(const SessionId&) = default;
  ~SessionId() override = default;

  KX_CLASS_IDENTITY(kClassCode, "SessionId")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

 private:
  // The named form writes and reads these in the order listed, so reordering them changes the wire
  // format. A named read leaves m_blockOnly with whatever the object held before.
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("m_previousSessionId", &SessionId::m_previousSessionId,
                           kx_stream_ns::kPlain),
      kx_stream_ns::Member("m_currentSessionId", &SessionId::m_currentSessionId,
                           kx_stream_ns::kPlain));
};

}  // namespace kx_core_ns
