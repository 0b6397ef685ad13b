// TraderLimit: a trader's identity and credit limit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "risk/lc_credit_limit.h"
#include "risk/lc_trader_info.h"
#include "risk/trd_limit_header.h"

namespace kx_deprecated_core_ns {

// Carries one trader's identity and credit limit behind the common limit header. Stream uses the
// named member list, while the fast pair calls each part directly, so a new member has to be added
// to both ways.
class TraderLimit : public TrdLimitHeader, public kx_stream_ns::EmptyBlockCopyableExtension {
 public:
  // Both registrations use this code, and so does the class identity below.
  static constexpr uint16_t kClassCode = 97;
  using OwnBlock = kx_stream_ns::EmptyBlockCopyableExtension;

  TraderLimit() = default;
  // The header, process id and addresses of a received message; no extension bytes.
  explicit TraderLimit(const TrdLimitHeader& header) : TrdLimitHeader(header) {}
  TraderLimit(const TraderLimit&) = default;
  TraderLimit& operator=(const TraderLimit&) = default;
  ~TraderLimit() override = default;

  KX_CLASS_IDENTITY(kClassCode, "TraderLimit")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  LCTraderInfo stTraderInfo;
  LCCreditLimit stCreditLimit;

 private:
  // Stream passes this list on after the header; its order, trader then credit limit, matches the
  // fast pair.
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("stTraderInfo", &TraderLimit::stTraderInfo, kx_stream_ns::kNested),
      kx_stream_ns::Member("stCreditLimit", &TraderLimit::stCreditLimit, kx_stream_ns::kNested));
};

}  // namespace kx_deprecated_core_ns
