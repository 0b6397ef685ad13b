// CurrTblReply: one row of the currency-conversion table (two currencies and the rate between
// them); SAR_CurrTblReply is a list of rows. Registered so that they decode; the server's own
// currency table travels as a table object of its product tables.
#pragma once

#include <cstdint>

#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"
#include "stream/sar_array.h"

namespace kx_core_ns {

class CurrTblReply : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<CoreClass> {
 public:
  static constexpr uint16_t kClassCode = 85;

  CurrTblReply() = default;
  CurrTblReply(const CurrTblReply&) = default;
  CurrTblReply& operator=(const CurrTblReply&) = default;
  ~CurrTblReply() override = default;

  KX_CLASS_IDENTITY(kClassCode, "CurrTblReply")
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  int32_t iFirst = 0;
  int32_t iSecond = 0;
  int32_t iRate = 0;

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("iFirst", &CurrTblReply::iFirst, kx_stream_ns::kPlain),
      kx_stream_ns::Member("iSecond", &CurrTblReply::iSecond, kx_stream_ns::kPlain),
      kx_stream_ns::Member("iRate", &CurrTblReply::iRate, kx_stream_ns::kPlain));
};

class SAR_CurrTblReply : public SAR_Array<CurrTblReply> {
 public:
  static constexpr uint16_t kClassCode = 129;
  explicit SAR_CurrTblReply(uint32_t count = 60) : SAR_Array<CurrTblReply>(count) {}
  ~SAR_CurrTblReply() override = default;
  KX_CLASS_IDENTITY(kClassCode, "SAR_CurrTblReply")
};

}  // namespace kx_core_ns
