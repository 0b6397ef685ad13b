// LCProductLimitList: the product limits of one trader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "risk/lc_product_limit.h"
#include "risk/trd_limit_header.h"

namespace kx_deprecated_core_ns {

// Carries the shared limit header followed by a vector of product limits. No member declared here
// names the trader, so the receiving listener works it out from the sender's address, which it
// stored at the preceding BEGIN.
class LCProductLimitList : public TrdLimitHeader, public kx_stream_ns::EmptyBlockCopyableExtension {
 public:
  static constexpr uint16_t kClassCode = 55;
  using OwnBlock = kx_stream_ns::EmptyBlockCopyableExtension;

  LCProductLimitList() = default;
  // The header, process id and addresses of a received message; no extension bytes.
  explicit LCProductLimitList(const TrdLimitHeader& header) : TrdLimitHeader(header) {}
  LCProductLimitList(const LCProductLimitList&) = default;
  LCProductLimitList& operator=(const LCProductLimitList&) = default;
  ~LCProductLimitList() override = default;

  KX_CLASS_IDENTITY(kClassCode, "LCProductLimitList")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  std::vector<LCProductLimit> prodLimitList;

 private:
  // Holds just the member this class adds. Stream runs TrdLimitHeader::Stream first, so a header
  // field listed here as well would go through the stream twice.
  static constexpr auto kMembers = kx_stream_ns::MemberList(kx_stream_ns::Member(
      "prodLimitList", &LCProductLimitList::prodLimitList, kx_stream_ns::kSequence));
};

}  // namespace kx_deprecated_core_ns
