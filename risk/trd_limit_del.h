// TrdLimitDel: a request to delete a trader, naming the trader key and the administrator.
#pragma once

#include <cstddef>
#include <cstdint>

#include "risk/trd_limit_header.h"

namespace kx_deprecated_core_ns {
namespace detail {

// Plain character arrays, so the block can be copied as raw bytes. A key of full-length
// identifiers is 11 + 3 + 11 = 25 characters, which leaves 7 zero bytes in szTrader.
struct TrdLimitDelBlockCopyableBase {
  char szTrader[32] = {};  // member, group and trader identifiers concatenated
  char szAdmin[32] = {};
};
// 32 + 32 = 64: resizing a field changes the block both fast methods transfer, and stops the build
// here.
static_assert(sizeof(TrdLimitDelBlockCopyableBase) == 64);
static_assert(offsetof(TrdLimitDelBlockCopyableBase, szAdmin) == 32);

}  // namespace detail

class TrdLimitDel
    : public TrdLimitHeader,
      public kx_stream_ns::BlockCopyableExtensionNoKXLinkDLL<detail::TrdLimitDelBlockCopyableBase> {
 public:
  // Hides the header's 235, which both registrations would otherwise pick up.
  static constexpr uint16_t kClassCode = 49;
  using DelBlock = kx_stream_ns::BlockCopyableExtension<detail::TrdLimitDelBlockCopyableBase>;

  TrdLimitDel() = default;
  TrdLimitDel(const TrdLimitDel&) = default;
  TrdLimitDel& operator=(const TrdLimitDel&) = default;
  ~TrdLimitDel() override = default;

  KX_CLASS_IDENTITY(kClassCode, "TrdLimitDel")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

 private:
  // Read by Stream alone, in block order; a field added only to the block would be missing there.
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("szTrader", &TrdLimitDel::szTrader, kx_stream_ns::kChars),
      kx_stream_ns::Member("szAdmin", &TrdLimitDel::szAdmin, kx_stream_ns::kChars));
};

}  // namespace kx_deprecated_core_ns
