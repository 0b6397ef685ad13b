// LCExchTraderLimitList: the exchange-trader accounts of one trader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "risk/lc_exch_trader.h"
#include "risk/trd_limit_header.h"

namespace kx_deprecated_core_ns {

// Carries the accounts of one trader behind a TrdLimitHeader, which supplies the common part of
// the message. The class adds an empty block of its own and the vector of accounts. Both forms
// stream the header first, so the base class must be handled before anything declared here.
class LCExchTraderLimitList : public TrdLimitHeader,
                              public kx_stream_ns::EmptyBlockCopyableExtension {
 public:
  static constexpr uint16_t kClassCode = 53;
  using OwnBlock = kx_stream_ns::EmptyBlockCopyableExtension;

  LCExchTraderLimitList() = default;
  // The header, process id and addresses of a received message; no extension bytes.
  explicit LCExchTraderLimitList(const TrdLimitHeader& header) : TrdLimitHeader(header) {}
  LCExchTraderLimitList(const LCExchTraderLimitList&) = default;
  LCExchTraderLimitList& operator=(const LCExchTraderLimitList&) = default;
  ~LCExchTraderLimitList() override = default;

  KX_CLASS_IDENTITY(kClassCode, "LCExchTraderLimitList")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  // The elements are held by value. The fast form counts them in 16 bits, so it takes at most
  // 65535.
  std::vector<LCExchTrader> exchTraderVec;

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(kx_stream_ns::Member(
      "exchTraderVec", &LCExchTraderLimitList::exchTraderVec, kx_stream_ns::kSequence));
};

}  // namespace kx_deprecated_core_ns
