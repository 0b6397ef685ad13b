// Net positions: NetPosition is the net position of one trader account, NetPositionList a list
// of them (the payload of the net-position reply), NetPositionFilter the selection of net
// positions by member, group, trader, account, series or product.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "messages/trading/prod_id.h"
#include "messages/trading/series_id.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"

namespace kx_core_ns {

// A field added here does not travel until it is also listed in kMembers, which Stream uses for
// both reading and writing.
class NetPositionFilter : public kx_stream_ns::DoesNotSupportFaster<CoreClass> {
 public:
  static constexpr uint16_t kClassCode = 263;
  ~NetPositionFilter() override = default;

  KX_CLASS_IDENTITY(kClassCode, "NetPositionFilter")
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  std::string memberId;
  std::string groupId;
  std::string traderId;
  std::string accountId;
  // Both the series and the product go out with every filter, whatever eFilter holds; Stream
  // leaves neither out.
  SeriesID seriesId;
  ProdID prodId;
  int32_t eFilter = 0;  // an AEnum_NetPositionSearch value

 private:
  // The order of the entries is the order in the stream, and the quoted names are passed along
  // with the values. Moving, renaming or removing an entry changes the named form for both sides,
  // whereas the order of the fields above can change freely.
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("memberId", &NetPositionFilter::memberId, kx_stream_ns::kText),
      kx_stream_ns::Member("groupId", &NetPositionFilter::groupId, kx_stream_ns::kText),
      kx_stream_ns::Member("traderId", &NetPositionFilter::traderId, kx_stream_ns::kText),
      kx_stream_ns::Member("accountId", &NetPositionFilter::accountId, kx_stream_ns::kText),
      kx_stream_ns::Member("seriesId", &NetPositionFilter::seriesId, kx_stream_ns::kNested),
      kx_stream_ns::Member("prodId", &NetPositionFilter::prodId, kx_stream_ns::kNested),
      kx_stream_ns::Member("eFilter", &NetPositionFilter::eFilter, kx_stream_ns::kPlain));
};

class NetPosition : public kx_stream_ns::DoesNotSupportFaster<CoreClass> {
 public:
  // KX_CLASS_IDENTITY and the registration in net_position.cpp both take the code from this
  // constant, so the two cannot differ.
  static constexpr uint16_t kClassCode = 267;
  ~NetPosition() override = default;

  KX_CLASS_IDENTITY(kClassCode, "NetPosition")
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  std::string memberId;
  std::string groupId;
  std::string traderId;
  std::string accountId;
  int32_t lNetPos = 0;
  int32_t seqNo = 0;

 private:
  // The first four entries match those of NetPositionFilter, but the lists are separate: a change
  // to one does not reach the other.
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("memberId", &NetPosition::memberId, kx_stream_ns::kText),
      kx_stream_ns::Member("groupId", &NetPosition::groupId, kx_stream_ns::kText),
      kx_stream_ns::Member("traderId", &NetPosition::traderId, kx_stream_ns::kText),
      kx_stream_ns::Member("accountId", &NetPosition::accountId, kx_stream_ns::kText),
      kx_stream_ns::Member("lNetPos", &NetPosition::lNetPos, kx_stream_ns::kPlain),
      kx_stream_ns::Member("seqNo", &NetPosition::seqNo, kx_stream_ns::kPlain));
};

class NetPositionList : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<CoreClass> {
 public:
  static constexpr uint16_t kClassCode = 269;
  ~NetPositionList() override = default;

  KX_CLASS_IDENTITY(kClassCode, "NetPositionList")
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  // Holds the positions by value, so copying the list copies every position with its four strings.
  std::vector<NetPosition> list;
};

}  // namespace kx_core_ns
