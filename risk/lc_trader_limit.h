// LCTraderLimit: names one trader by its key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "risk/trd_limit_header.h"

namespace kx_deprecated_core_ns {

class LCTraderLimit : public TrdLimitHeader, public kx_stream_ns::EmptyBlockCopyableExtension {
 public:
  static constexpr uint16_t kClassCode = 51;
  using OwnBlock = kx_stream_ns::EmptyBlockCopyableExtension;

  LCTraderLimit() = default;
  // The header, process id and addresses of a received message; no extension bytes.
  explicit LCTraderLimit(const TrdLimitHeader& header) : TrdLimitHeader(header) {}
  LCTraderLimit(const LCTraderLimit&) = default;
  LCTraderLimit& operator=(const LCTraderLimit&) = default;
  ~LCTraderLimit() override = default;

  KX_CLASS_IDENTITY(kClassCode, "LCTraderLimit")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  std::string szLimitTrader;  // the trader key

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("szLimitTrader", &LCTraderLimit::szLimitTrader, kx_stream_ns::kText));
};

}  // namespace kx_deprecated_core_ns
