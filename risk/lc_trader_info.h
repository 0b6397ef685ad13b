// LCTraderInfo: a trader's identity (member, group and trader form the trader's key), user
// identifier and back-office accounts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "stream/block_copyable.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"

namespace kx_deprecated_core_ns {
namespace detail {

// Describes a trader by fixed-width identity fields, kept in one block that the fast form copies
// whole, and by two strings of variable length that are streamed after it. The block's size and
// offsets are therefore part of the data format and are pinned at compile time.
struct LCTraderInfoBlockCopyableBase {
  char szMember[12] = {};
  char szGroup[4] = {};
  char szTrader[12] = {};
  char szAlias[12] = {};
};
// The char arrays need no padding, so the offsets are running sums: 12, then 12 + 4 = 16, then 16
// + 12 = 28, and 28 + 12 = 40 in total. Resizing or reordering a field stops the build here.
static_assert(sizeof(LCTraderInfoBlockCopyableBase) == 40);
static_assert(offsetof(LCTraderInfoBlockCopyableBase, szGroup) == 12);
static_assert(offsetof(LCTraderInfoBlockCopyableBase, szTrader) == 16);
static_assert(offsetof(LCTraderInfoBlockCopyableBase, szAlias) == 28);

}  // namespace detail

class LCTraderInfo
    : public CoreClass,
      public kx_stream_ns::BlockCopyableExtension<detail::LCTraderInfoBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 201;
  using Block = kx_stream_ns::BlockCopyableExtension<detail::LCTraderInfoBlockCopyableBase>;

  LCTraderInfo() = default;
  // The copy starts without extension bytes; assignment takes them.
  LCTraderInfo(const LCTraderInfo&) = default;
  LCTraderInfo& operator=(const LCTraderInfo&) = default;
  ~LCTraderInfo() override = default;

  KX_CLASS_IDENTITY(kClassCode, "LCTraderInfo")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  std::string sUserId;
  std::string szBofAccount;  // back-office accounts separated by ","

 private:
  // The named form has its own order, with sUserId ahead of the block's fields, whereas the fast
  // form sends the block first.
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("sUserId", &LCTraderInfo::sUserId, kx_stream_ns::kText),
      kx_stream_ns::Member("szMember", &LCTraderInfo::szMember, kx_stream_ns::kChars),
      kx_stream_ns::Member("szGroup", &LCTraderInfo::szGroup, kx_stream_ns::kChars),
      kx_stream_ns::Member("szTrader", &LCTraderInfo::szTrader, kx_stream_ns::kChars),
      kx_stream_ns::Member("szAlias", &LCTraderInfo::szAlias, kx_stream_ns::kChars),
      kx_stream_ns::Member("szBofAccount", &LCTraderInfo::szBofAccount, kx_stream_ns::kText));
};

}  // namespace kx_deprecated_core_ns
