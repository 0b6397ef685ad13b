// LCExchTraderDb: one exchange-trader account of a trader-database entry with its deletion mark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "risk/lc_exch_trader.h"
#include "stream/block_copyable.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"

namespace kx_deprecated_core_ns {
namespace detail {

struct LCExchTraderDbBlockCopyableBase {
  int32_t bDeleteFlag = 0;  // 1 marks the element for removal
};
static_assert(sizeof(LCExchTraderDbBlockCopyableBase) == 4);

}  // namespace detail

class LCExchTraderDb : public CoreClass,
                       public kx_stream_ns::BlockCopyableExtensionNoKXLinkDLL<
                           detail::LCExchTraderDbBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 229;
  using Block = kx_stream_ns::BlockCopyableExtension<detail::LCExchTraderDbBlockCopyableBase>;

  LCExchTraderDb() = default;
  // The copy starts without extension bytes, its wrapped record too; assignment takes them.
  LCExchTraderDb(const LCExchTraderDb&) = default;
  LCExchTraderDb& operator=(const LCExchTraderDb&) = default;
  // A move keeps every extension byte, as assignment does, so that elements keep theirs when
  // a list grows or an element is erased.
  LCExchTraderDb(LCExchTraderDb&& other) noexcept : LCExchTraderDb() { *this = std::move(other); }
  LCExchTraderDb& operator=(LCExchTraderDb&&) noexcept = default;
  ~LCExchTraderDb() override = default;

  KX_CLASS_IDENTITY(kClassCode, "LCExchTraderDb")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  LCExchTrader stExchTrader;

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("bDeleteFlag", &LCExchTraderDb::bDeleteFlag, kx_stream_ns::kPlain),
      kx_stream_ns::Member("stExchTrader", &LCExchTraderDb::stExchTrader, kx_stream_ns::kNested));
};

}  // namespace kx_deprecated_core_ns
