// LCExchTrader: one exchange-trader account of a trader on one exchange.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stream/block_copyable.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"

namespace kx_deprecated_core_ns {
namespace detail {

// Describes one account by its exchange number and three names, kept in a plain block that
// LCExchTrader makes streamable. The fast form handles the block as a unit after the CoreClass
// part, and the named form lists the same four fields through kMembers. The arrays have room for
// 11, 3 and 11 characters and a terminating zero.
struct LCExchTraderBlockCopyableBase {
  int32_t iExchange = 0;
  char szMember[12] = {};
  char szGroup[4] = {};
  char szTrader[12] = {};
};
// The fields fill the block without gaps: 4 + 12 + 4 + 12 = 32. A changed array size would shift
// the fields after it, and the asserts then stop the build.
static_assert(sizeof(LCExchTraderBlockCopyableBase) == 32);
static_assert(offsetof(LCExchTraderBlockCopyableBase, szMember) == 4);
static_assert(offsetof(LCExchTraderBlockCopyableBase, szGroup) == 16);
static_assert(offsetof(LCExchTraderBlockCopyableBase, szTrader) == 20);

}  // namespace detail

class LCExchTrader
    : public CoreClass,
      public kx_stream_ns::BlockCopyableExtension<detail::LCExchTraderBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 205;
  using Block = kx_stream_ns::BlockCopyableExtension<detail::LCExchTraderBlockCopyableBase>;

  LCExchTrader() = default;
  // The copy starts without extension bytes; assignment takes them.
  LCExchTrader(const LCExchTrader&) = default;
  LCExchTrader& operator=(const LCExchTrader&) = default;
  ~LCExchTrader() override = default;

  KX_CLASS_IDENTITY(kClassCode, "LCExchTrader")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

 private:
  // Here the named order is the same as the order in the block.
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("iExchange", &LCExchTrader::iExchange, kx_stream_ns::kPlain),
      kx_stream_ns::Member("szMember", &LCExchTrader::szMember, kx_stream_ns::kChars),
      kx_stream_ns::Member("szGroup", &LCExchTrader::szGroup, kx_stream_ns::kChars),
      kx_stream_ns::Member("szTrader", &LCExchTrader::szTrader, kx_stream_ns::kChars));
};

}  // namespace kx_deprecated_core_ns
