// LCProductLimit: one product limit of a trader (margin, trade-out, order and position caps) with
// the stamp of its last change and the product it applies to.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "core/sys/kx_date.h"
#include "messages/trading/prod_id.h"
#include "risk/lc_enums.h"
#include "stream/block_copyable.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"

namespace kx_deprecated_core_ns {
namespace detail {

// Holds the caps and change stamp of a product limit in a plain block of fixed layout, and joins
// them in LCProductLimit with the product they apply to. The product is a streamable object of its
// own and stays outside the block. The fast form therefore writes the block and then the product,
// while the named form, led by kMembers, starts with the product.
struct LCProductLimitBlockCopyableBase {
  int32_t iTrdMargin = 0;
  AEnum_LCTradeout eTradeOut = LC_TRADEOUT_NO;
  int32_t iMaxOrdQty = 0;
  int32_t iMaxPos = 0;
  in_addr stIPAddress{};  // host of the last change
  kx_coreutils_ns::KXDate stDate{};
  kx_coreutils_ns::KXTime stTime{};
  char szWhoModified[32] = {};
  // Brings the block to a multiple of four by name: szWhoModified ends at 30 + 32 = 62, and two
  // bytes more give the asserted 64. The named form does not carry it.
  uint8_t m_padding[2] = {};
};
// The asserts tie the layout down at build time, because the fast form works on the block itself.
// A field added before stIPAddress, for instance, would move it from 16 and fail here.
static_assert(sizeof(LCProductLimitBlockCopyableBase) == 64);
static_assert(offsetof(LCProductLimitBlockCopyableBase, stIPAddress) == 16);
static_assert(offsetof(LCProductLimitBlockCopyableBase, stDate) == 20);
static_assert(offsetof(LCProductLimitBlockCopyableBase, stTime) == 24);
static_assert(offsetof(LCProductLimitBlockCopyableBase, szWhoModified) == 30);

}  // namespace detail

class LCProductLimit
    : public CoreClass,
      public kx_stream_ns::BlockCopyableExtension<detail::LCProductLimitBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 207;
  using Block = kx_stream_ns::BlockCopyableExtension<detail::LCProductLimitBlockCopyableBase>;

  LCProductLimit() = default;
  // The copy starts without extension bytes; assignment takes them.
  LCProductLimit(const LCProductLimit&) = default;
  LCProductLimit& operator=(const LCProductLimit&) = default;
  ~LCProductLimit() override = default;

  KX_CLASS_IDENTITY(kClassCode, "LCProductLimit")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  // Not covered by the block functions, so InsertFaster and ExtractFaster each have to call it
  // explicitly after the block.
  kx_core_ns::ProdID stProduct;

 private:
  // This order differs from the block's: the date and time come before szWhoModified, and the
  // address, which precedes them in the block, comes last.
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("stProduct", &LCProductLimit::stProduct, kx_stream_ns::kNested),
      kx_stream_ns::Member("iTrdMargin", &LCProductLimit::iTrdMargin, kx_stream_ns::kPlain),
      kx_stream_ns::Member("eTradeOut", &LCProductLimit::eTradeOut, kx_stream_ns::kPlain),
      kx_stream_ns::Member("iMaxOrdQty", &LCProductLimit::iMaxOrdQty, kx_stream_ns::kPlain),
      kx_stream_ns::Member("iMaxPos", &LCProductLimit::iMaxPos, kx_stream_ns::kPlain),
      kx_stream_ns::Member("stDate", &LCProductLimit::stDate, kx_stream_ns::kNested),
      kx_stream_ns::Member("stTime", &LCProductLimit::stTime, kx_stream_ns::kNested),
      kx_stream_ns::Member("szWhoModified", &LCProductLimit::szWhoModified, kx_stream_ns::kChars),
      kx_stream_ns::Member("stIPAddress", &LCProductLimit::stIPAddress, kx_stream_ns::kNested));
};

}  // namespace kx_deprecated_core_ns
