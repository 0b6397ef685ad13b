// LCProductLimitDb: one product limit of a trader-database entry with its deletion mark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "risk/lc_product_limit.h"
#include "stream/block_copyable.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"

namespace kx_deprecated_core_ns {
namespace detail {

struct LCProductLimitDbBlockCopyableBase {
  int32_t bDeleteFlag = 0;  // 1 marks the element for removal
};
static_assert(sizeof(LCProductLimitDbBlockCopyableBase) == 4);

}  // namespace detail

class LCProductLimitDb : public CoreClass,
                         public kx_stream_ns::BlockCopyableExtensionNoKXLinkDLL<
                             detail::LCProductLimitDbBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 231;
  using Block = kx_stream_ns::BlockCopyableExtension<detail::LCProductLimitDbBlockCopyableBase>;

  LCProductLimitDb() = default;
  // The copy starts without extension bytes, its wrapped record too; assignment takes them.
  LCProductLimitDb(const LCProductLimitDb&) = default;
  LCProductLimitDb& operator=(const LCProductLimitDb&) = default;
  // A move keeps every extension byte, as assignment does, so that elements keep theirs when
  // a list grows or an element is erased.
  LCProductLimitDb(LCProductLimitDb&& other) noexcept : LCProductLimitDb() {
    *this = std::move(other);
  }
  LCProductLimitDb& operator=(LCProductLimitDb&&) noexcept = default;
  ~LCProductLimitDb() override = default;

  KX_CLASS_IDENTITY(kClassCode, "LCProductLimitDb")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  LCProductLimit stProdLimit;

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("bDeleteFlag", &LCProductLimitDb::bDeleteFlag, kx_stream_ns::kPlain),
      kx_stream_ns::Member("stProdLimit", &LCProductLimitDb::stProdLimit, kx_stream_ns::kNested));
};

}  // namespace kx_deprecated_core_ns
