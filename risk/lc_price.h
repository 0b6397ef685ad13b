// LCPrice: a price as an integer value with its precision and decimals.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stream/block_copyable.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"

namespace kx_deprecated_core_ns {
namespace detail {

// Keeps a price as three 32-bit integers in a plain block, which LCPrice inherits and makes
// streamable. The fast form handles the block as a unit, and the named form lists the same three
// fields in the same order.
struct LCPriceBlockCopyableBase {
  int32_t precision = 0;
  int32_t decimals = 0;
  int32_t value = 0;
};
// Three 4-byte fields give 12 bytes with value at 8, so there is no padding to fill here.
static_assert(sizeof(LCPriceBlockCopyableBase) == 12);
static_assert(offsetof(LCPriceBlockCopyableBase, value) == 8);

}  // namespace detail

class LCPrice : public CoreClass,
                public kx_stream_ns::BlockCopyableExtension<detail::LCPriceBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 209;
  using Block = kx_stream_ns::BlockCopyableExtension<detail::LCPriceBlockCopyableBase>;

  LCPrice() = default;
  LCPrice(const LCPrice&) = default;
  // Extension bytes behave as in the other block records: assignment takes them, whereas a
  // copy-constructed price starts without them.
  LCPrice& operator=(const LCPrice&) = default;
  ~LCPrice() override = default;

  KX_CLASS_IDENTITY(kClassCode, "LCPrice")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("precision", &LCPrice::precision, kx_stream_ns::kPlain),
      kx_stream_ns::Member("decimals", &LCPrice::decimals, kx_stream_ns::kPlain),
      kx_stream_ns::Member("value", &LCPrice::value, kx_stream_ns::kPlain));
};

}  // namespace kx_deprecated_core_ns
