// LCCreditLimit: a trader's credit limit, its permissions and the stamp of its last change.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "core/sys/kx_date.h"
#include "risk/lc_enums.h"
#include "stream/block_copyable.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"

namespace kx_deprecated_core_ns {
namespace detail {

// Holds a credit limit in a block of fixed layout and wraps it in a streamable class. The fields
// live in the plain struct, whose size and offsets are asserted, and LCCreditLimit inherits them
// through BlockCopyableExtension. The fast form works on that block, while the named form goes
// through kMembers, so a new field has to be considered in both places.
struct LCCreditLimitBlockCopyableBase {
  int32_t iCredit = 0;
  AEnum_LCPermitted eTradingPermitted = LC_PERMITTED_NO;
  AEnum_LCIgnorePL eIgnorePL = LC_IGNOREPL_NO;
  // The default value is 0, as for the two flags above, yet here it means on: a fresh record
  // permits no trading, does not ignore P/L and is checked.
  AEnum_LCRiskCheck eRiskCheck = LC_RISKCHECK_ON;
  in_addr stIPAddress{};  // host of the last change
  kx_coreutils_ns::KXDate stDate{};
  kx_coreutils_ns::KXTime stTime{};
  char szWhoModified[32] = {};
  char szCurrency[4] = {};
  // Fills the block to a multiple of four by name: szCurrency ends at 62 + 4 = 66, and two bytes
  // more give the asserted 68. It is not in kMembers, so the named form leaves it out.
  uint8_t m_padding[2] = {};
};
// These asserts stop the build if a field is moved or resized. For example, stTime starts at 24
// and takes 6 bytes, which puts szWhoModified at 30 and, 32 bytes later, szCurrency at 62.
static_assert(sizeof(LCCreditLimitBlockCopyableBase) == 68);
static_assert(offsetof(LCCreditLimitBlockCopyableBase, stIPAddress) == 16);
static_assert(offsetof(LCCreditLimitBlockCopyableBase, stDate) == 20);
static_assert(offsetof(LCCreditLimitBlockCopyableBase, stTime) == 24);
static_assert(offsetof(LCCreditLimitBlockCopyableBase, szWhoModified) == 30);
static_assert(offsetof(LCCreditLimitBlockCopyableBase, szCurrency) == 62);

}  // namespace detail

class LCCreditLimit
    : public CoreClass,
      public kx_stream_ns::BlockCopyableExtension<detail::LCCreditLimitBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 203;
  using Block = kx_stream_ns::BlockCopyableExtension<detail::LCCreditLimitBlockCopyableBase>;

  LCCreditLimit() = default;
  // The copy starts without extension bytes; assignment takes them.
  LCCreditLimit(const LCCreditLimit&) = default;
  LCCreditLimit& operator=(const LCCreditLimit&) = default;
  ~LCCreditLimit() override = default;

  KX_CLASS_IDENTITY(kClassCode, "LCCreditLimit")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

 private:
  // The currency travels second, unlike its place in the block.
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("iCredit", &LCCreditLimit::iCredit, kx_stream_ns::kPlain),
      kx_stream_ns::Member("szCurrency", &LCCreditLimit::szCurrency, kx_stream_ns::kChars),
      kx_stream_ns::Member("eTradingPermitted", &LCCreditLimit::eTradingPermitted,
                           kx_stream_ns::kPlain),
      kx_stream_ns::Member("eIgnorePL", &LCCreditLimit::eIgnorePL, kx_stream_ns::kPlain),
      kx_stream_ns::Member("eRiskCheck", &LCCreditLimit::eRiskCheck, kx_stream_ns::kPlain),
      kx_stream_ns::Member("stDate", &LCCreditLimit::stDate, kx_stream_ns::kNested),
      kx_stream_ns::Member("stTime", &LCCreditLimit::stTime, kx_stream_ns::kNested),
      kx_stream_ns::Member("szWhoModified", &LCCreditLimit::szWhoModified, kx_stream_ns::kChars),
      kx_stream_ns::Member("stIPAddress", &LCCreditLimit::stIPAddress, kx_stream_ns::kNested));
};

}  // namespace kx_deprecated_core_ns
