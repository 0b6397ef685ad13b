// Products as they travel: the data of one product (ProdTblData), one product with its identity
// (ProdTblReply) and a list of products (SAR_ProdTblReply). None has a fast form.
#pragma once

#include <cstdint>

#include "messages/trading/prod_id.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"
#include "stream/sar_array.h"

namespace kx_core_ns {

// Holds product fields once and reuses them in three streamable shapes. ProdTblReply inherits the
// fields of ProdTblData and adds an identity, and SAR_ProdTblReply is an array of such replies.
// The member list drives the streaming of the shared fields, so a change to it alters the data
// class and the reply alike.
class ProdTblData : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<CoreClass> {
 public:
  static constexpr uint16_t kClassCode = 517;
  // The format is a character code kept in an int32_t, so 'F' is stored as 70 and 'D' as 68.
  static constexpr int32_t kFractionalFormat = 'F';
  static constexpr int32_t kDecimalFormat = 'D';
  ~ProdTblData() override = default;
  KX_CLASS_IDENTITY(kClassCode, "ProdTblData")
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  int32_t iMargin = 0;
  int32_t iPointValue = 0;
  int32_t iPVDecimals = 0;
  int32_t iProdPrecision = 0;
  int32_t iPrcFormat = 0;  // kFractionalFormat or kDecimalFormat
  int32_t iPrcDispType = 0;
  int32_t iNominator = 0;
  int32_t iDenominator = 0;
  int32_t iRoundLotQty = 0;
  int32_t iDeleteFlag = 0;  // 1: the receiver deletes the product
  // The text fields are fixed arrays that start zeroed; a terminated string has one character less
  // than the size, so three here and 127 in szDescription.
  char szCurrency[4] = {};
  char szTickTbl[16] = {};
  char szAlias[16] = {};
  char szDescription[128] = {};

 protected:
  // The data members without the CoreClass part.
  void StreamData(ObjectStream& s, int insert);

 private:
  // StreamData handles exactly the fields listed here. A field added to the class but not to this
  // list would keep its default at the receiver without any error, and a changed name or order
  // alters the streamed form.
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("iMargin", &ProdTblData::iMargin, kx_stream_ns::kPlain),
      kx_stream_ns::Member("iPointValue", &ProdTblData::iPointValue, kx_stream_ns::kPlain),
      kx_stream_ns::Member("iPVDecimals", &ProdTblData::iPVDecimals, kx_stream_ns::kPlain),
      kx_stream_ns::Member("iProdPrecision", &ProdTblData::iProdPrecision, kx_stream_ns::kPlain),
      kx_stream_ns::Member("iPrcFormat", &ProdTblData::iPrcFormat, kx_stream_ns::kPlain),
      kx_stream_ns::Member("iPrcDispType", &ProdTblData::iPrcDispType, kx_stream_ns::kPlain),
      kx_stream_ns::Member("iNominator", &ProdTblData::iNominator, kx_stream_ns::kPlain),
      kx_stream_ns::Member("iDenominator", &ProdTblData::iDenominator, kx_stream_ns::kPlain),
      kx_stream_ns::Member("iRoundLotQty", &ProdTblData::iRoundLotQty, kx_stream_ns::kPlain),
      kx_stream_ns::Member("iDeleteFlag", &ProdTblData::iDeleteFlag, kx_stream_ns::kPlain),
      kx_stream_ns::Member("szCurrency", &ProdTblData::szCurrency, kx_stream_ns::kChars),
      kx_stream_ns::Member("szTickTbl", &ProdTblData::szTickTbl, kx_stream_ns::kChars),
      kx_stream_ns::Member("szAlias", &ProdTblData::szAlias, kx_stream_ns::kChars),
      kx_stream_ns::Member("szDescription", &ProdTblData::szDescription, kx_stream_ns::kChars));
};

class ProdTblReply : public ProdTblData {
 public:
  // Hides the base class's 517, so a reply is registered and identified under its own code.
  static constexpr uint16_t kClassCode = 83;
  ~ProdTblReply() override = default;
  KX_CLASS_IDENTITY(kClassCode, "ProdTblReply")
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  // Not part of kMembers, which covers only the base class; ProdTblReply::Stream handles it
  // separately, ahead of the data.
  ProdID stProd;
};

class SAR_ProdTblReply : public SAR_Array<ProdTblReply> {
 public:
  static constexpr uint16_t kClassCode = 127;
  // Explicit, so that a plain number is not silently converted to a list; without an argument the
  // count is 0.
  explicit SAR_ProdTblReply(uint32_t count = 0) : SAR_Array<ProdTblReply>(count) {}
  ~SAR_ProdTblReply() override = default;
  KX_CLASS_IDENTITY(kClassCode, "SAR_ProdTblReply")
};

}  // namespace kx_core_ns
