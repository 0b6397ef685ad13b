// TrnACK: the acknowledgement of a transaction, naming the acknowledging process by address and
// process id.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "stream/block_copyable.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"

namespace kx_core_ns {
namespace detail {

struct TrnACKBlockCopyableBase {
  in_addr clAddr{};
  uint32_t pid = 0;
};
static_assert(sizeof(TrnACKBlockCopyableBase) == 8);
static_assert(offsetof(TrnACKBlockCopyableBase, pid) == 4);

}  // namespace detail

class TrnACK : public CoreClass,
               public kx_stream_ns::BlockCopyableExtension<detail::TrnACKBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 57;
  using Block = kx_stream_ns::BlockCopyableExtension<detail::TrnACKBlockCopyableBase>;

  TrnACK() = default;
  // The copy starts without extension bytes; assignment takes them.
  TrnACK(const TrnACK&) = default;
  TrnACK& operator=(const TrnACK&) = default;
  ~TrnACK() override = default;

  KX_CLASS_IDENTITY(kClassCode, "TrnACK")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("clAddr", &TrnACK::clAddr, kx_stream_ns::kNested),
      kx_stream_ns::Member("pid", &TrnACK::pid, kx_stream_ns::kPlain));
};

}  // namespace kx_core_ns
