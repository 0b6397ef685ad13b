// ProductQuery: the criteria of a search for products (exchange, product type and group,
// characters, alias, description, search key) and how many matches to return.
#pragma once

#include <cstdint>
#include <string>

#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"

namespace kx_core_ns {

class ProductQuery : public kx_stream_ns::DoesNotSupportFaster<CoreClass> {
 public:
  static constexpr uint16_t kClassCode = 191;
  ~ProductQuery() override = default;

  KX_CLASS_IDENTITY(kClassCode, "ProductQuery")
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  int32_t iExchangeID = -1;
  int32_t iProdType = -1;   // an AEnum_ProdIDs value
  int32_t iProdGroup = -1;  // an AEnum_ProdGroups value
  std::string szProdChar = "*";
  std::string szAlias = "*";
  std::string szDescription = "*";
  int32_t iNumMatches = 10;
  std::string szSearchKey = "*";

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("iExchangeID", &ProductQuery::iExchangeID, kx_stream_ns::kPlain),
      kx_stream_ns::Member("iProdType", &ProductQuery::iProdType, kx_stream_ns::kPlain),
      kx_stream_ns::Member("iProdGroup", &ProductQuery::iProdGroup, kx_stream_ns::kPlain),
      kx_stream_ns::Member("szProdChar", &ProductQuery::szProdChar, kx_stream_ns::kText),
      kx_stream_ns::Member("szAlias", &ProductQuery::szAlias, kx_stream_ns::kText),
      kx_stream_ns::Member("szDescription", &ProductQuery::szDescription, kx_stream_ns::kText),
      kx_stream_ns::Member("iNumMatches", &ProductQuery::iNumMatches, kx_stream_ns::kPlain),
      kx_stream_ns::Member("szSearchKey", &ProductQuery::szSearchKey, kx_stream_ns::kText));
};

}  // namespace kx_core_ns
