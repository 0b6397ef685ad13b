/*
 * Pins the named wire form of a product query, a position list and a position filter, and checks
 * that values survive the trip back. Each test fills an object, spells out the expected bytes with
 * the helpers of wire.h and compares them with what Named writes. The written bytes then go to
 * ReadNamedEverywhere, whose callback checks the object that was read, so a changed default or
 * field order shows up as a byte difference.
 */
#include "messages/trading/net_position.h"

#include <gtest/gtest.h>

#include "messages/trading/product_query.h"
#include "messages/trading/test/wire.h"

namespace kx_trading_test {
namespace {

using kx_core_ns::NetPosition;
using kx_core_ns::NetPositionFilter;
using kx_core_ns::NetPositionList;
using kx_core_ns::ProductQuery;

TEST(ProductQuery, DefaultsTravelAndReadBack) {
  ProductQuery query;
  const Bytes star = Chars("*");
  // The three 0xFFFFFFFF words are -1 in two's complement; iExchangeID and iProdGroup read back as
  // -1 below. The parts stand in wire order, so moving a member changes the format.
  const Bytes named = Cat({NamedHeader(191),
                           {0x00},
                           Le32(0xFFFFFFFFu),
                           Le32(0xFFFFFFFFu),
                           Le32(0xFFFFFFFFu),
                           star,
                           star,
                           star,
                           Le32(10),
                           star});
  EXPECT_EQ(Named(query), named);
  ReadNamedEverywhere<ProductQuery>(named, [](ProductQuery& back) {
    EXPECT_EQ(back.iExchangeID, -1);
    EXPECT_EQ(back.iProdGroup, -1);
    EXPECT_EQ(back.szDescription, "*");
    EXPECT_EQ(back.iNumMatches, 10);
    EXPECT_EQ(back.szSearchKey, "*");
  });
}

NetPosition TraderPosition(const char* trader, int32_t net) {
  NetPosition p;
  p.memberId = "M";
  p.traderId = trader;
  p.lNetPos = net;
  p.seqNo = 3;
  return p;
}

TEST(NetPositionList, EmptyAndTwoPositionsInOrder) {
  NetPositionList empty;
  EXPECT_EQ(Named(empty), Cat({NamedHeader(269), {0x00}, {0x00}}));

  NetPositionList list;
  list.list = {TraderPosition("T1", -4), TraderPosition("T2", 7)};
  // A net of -4 is the word 0xFFFFFFFC, and the 3 behind it is the seqNo that TraderPosition sets.
  const Bytes first =
      Cat({{0x00}, Chars("M"), {0x00}, Chars("T1"), {0x00}, Le32(0xFFFFFFFCu), Le32(3)});
  const Bytes named = Named(list);
  // The comparison stops after the first position: 8 header bytes, the zero and the count 2 make
  // 10, then the position itself.
  EXPECT_EQ(Bytes(named.begin(), named.begin() + 10 + first.size()),
            Cat({NamedHeader(269), {0x00}, {0x02}, first}));
  ReadNamedEverywhere<NetPositionList>(named, [](NetPositionList& back) {
    ASSERT_EQ(back.list.size(), 2u);
    EXPECT_EQ(back.list[0].traderId, "T1");
    EXPECT_EQ(back.list[0].lNetPos, -4);
    EXPECT_EQ(back.list[1].traderId, "T2");
    EXPECT_EQ(back.list[1].lNetPos, 7);
  });
}

TEST(NetPositionFilter, CarriesSeriesAndProductWhateverItSelectsBy) {
  NetPositionFilter filter;
  filter.traderId = "T";
  filter.eFilter = 2;
  filter.prodId.srs_exch_id = 5;
  filter.seriesId.strike = 300;
  // Series and product are both written in full, and eFilter comes last, so a reader meets them
  // before it knows the selection.
  const Bytes named = Cat({NamedHeader(263),
                           {0x00},
                           {0x00},
                           {0x00},
                           Chars("T"),
                           {0x00},
                           Nested(filter.seriesId),
                           Nested(filter.prodId),
                           Le32(2)});
  EXPECT_EQ(Named(filter), named);
  ReadNamedEverywhere<NetPositionFilter>(named, [](NetPositionFilter& back) {
    EXPECT_EQ(back.traderId, "T");
    EXPECT_EQ(back.seriesId.strike, 300);
    EXPECT_EQ(back.prodId.srs_exch_id, 5);
    EXPECT_EQ(back.eFilter, 2);
  });
}

}  // namespace
}  // namespace kx_trading_test
