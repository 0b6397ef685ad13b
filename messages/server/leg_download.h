// Trading data in the servers' protocol: LegDownload, the legs of one series of a product;
// SpreadType, the spread kinds an exchange offers; NetPositionReply, a sequence-numbered list of
// net positions.
#pragma once

#include <cstdint>
#include <set>

#include "messages/trading/leg.h"
#include "messages/trading/net_position.h"
#include "messages/trading/prod_id.h"
#include "stream/core_class.h"
#include "stream/header.h"
#include "stream/members.h"
#include "stream/message_framework.h"

namespace kx_core_ns {

class LegDownload : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<CoreClass> {
 public:
  static constexpr uint16_t kClassCode = 93;
  ~LegDownload() override = default;

  KX_CLASS_IDENTITY(kClassCode, "LegDownload")
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  ProdID prod;
  char seriesKey[40] = {};  // the series whose legs follow
  FullLegList theLegList;

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("prod", &LegDownload::prod, kx_stream_ns::kNested),
      kx_stream_ns::Member("seriesKey", &LegDownload::seriesKey, kx_stream_ns::kChars),
      kx_stream_ns::Member("theLegList", &LegDownload::theLegList, kx_stream_ns::kNested));
};

class SpreadType : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<CoreClass> {
 public:
  static constexpr uint16_t kClassCode = 333;
  ~SpreadType() override = default;

  KX_CLASS_IDENTITY(kClassCode, "SpreadType")
  // "mExchId", then the set: a count and each value in ascending order widened to 4 bytes.
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  int32_t mExchId = 0;
  std::set<int16_t> mSpreads;
};

class NetPositionReply : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<Header> {
 public:
  static constexpr uint16_t kClassCode = 271;
  ~NetPositionReply() override = default;

  KX_CLASS_IDENTITY(kClassCode, "NetPositionReply")
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  NetPositionList m_netPosList;
  int32_t m_SeqNo = -1;

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("m_SeqNo", &NetPositionReply::m_SeqNo, kx_stream_ns::kPlain),
      kx_stream_ns::Member("m_netPosList", &NetPositionReply::m_netPosList, kx_stream_ns::kNested));
};

}  // namespace kx_core_ns
