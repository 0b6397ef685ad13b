/*
 * Checks how a leg and its series share one strike on the wire, and how lists of legs and the
 * delete message are streamed. A leg has a strike of its own beside that of its series: the leg's
 * is written in the place of the series strike, and the series strike goes into attachment 181
 * when the two differ. The tests also hold each leg to the rule that seriesRef points at the srs
 * inside the same object after a copy, an assignment or a read.
 */
#include "messages/trading/leg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "messages/trading/test/wire.h"

namespace kx_trading_test {
namespace {

using kx_core_ns::DeleteInfo;
using kx_core_ns::FullLeg;
using kx_core_ns::FullLegList;
using kx_core_ns::Leg;
using kx_core_ns::SeriesID;

// A strike with this value means "not given". The top bit is set, so it is negative once cast to
// the signed strike type.
constexpr uint32_t kSentinel = 0xF0000000u;

// The series' named members as a leg writes them: those of a series whose strike is the leg's.
Bytes SeriesAsLeg(const SeriesID& series, int32_t legStrike) {
  // Works on a copy, so the series passed in keeps its own strike.
  SeriesID shown(series);
  shown.strike = legStrike;
  return Nested(shown);
}

// A leg's assignment keeps the target's strike, so legs are written as they are, on a buffer.
Bytes Written(Streamable& object) {
  FastStreamBuffer buf;
  {
    // The stream lives in its own scope, so it has been destroyed before the buffer is read.
    ObjectStream s(buf, true);
    s.InsertObject("object", object);
  }
  return Bytes(buf.data, buf.data + buf.length);
}

FullLeg StrikeLeg(int32_t seriesStrike, int32_t legStrike) {
  FullLeg leg;
  leg.qtyRatio = 2;
  leg.srs.strike = seriesStrike;
  std::strcpy(leg.srs.seriesKey, "K1");
  leg.legStrike = legStrike;
  return leg;
}

TEST(FullLeg, OwnStrikeTravelsAsStrikeWithTheSeriesStrikeIn181) {
  FullLeg same = StrikeLeg(1000, 1000);
  // Equal strikes need no attachment, so the count is 0 and 1000 appears once, inside the series.
  const Bytes plain = Cat({NamedHeader(171), {0x00}, Le32(2), SeriesAsLeg(same.srs, 1000)});
  EXPECT_EQ(Written(same), plain);

  FullLeg own = StrikeLeg(1000, 1250);
  // The series in these bytes shows the leg's 1250, while the series' own 1000 is in attachment
  // 181. The reader has to swap them back.
  const Bytes withStrike = Cat(
      {NamedHeader(171), {0x01}, Entry(181, U32Value(1000)), Le32(2), SeriesAsLeg(own.srs, 1250)});
  EXPECT_EQ(Written(own), withStrike);
  // Attachment 181 is there only during the write and must not stay on the leg.
  EXPECT_FALSE(own.HasAttachmentList());

  ReadNamedEverywhere<FullLeg>(withStrike, [](FullLeg& back) {
    EXPECT_EQ(back.qtyRatio, 2);
    EXPECT_EQ(back.legStrike, 1250);
    EXPECT_EQ(back.srs.strike, 1000);
    EXPECT_EQ(back.seriesRef.get(), &back.srs);
    EXPECT_FALSE(back.HasAttachmentList());
  });
}

TEST(FullLeg, SentinelStrikeTakesTheSeriesStrike) {
  FullLeg source = StrikeLeg(0, 0);
  // The series is sent with the sentinel as its strike. With attachment 181 present, its 1250
  // becomes the strike of both the leg and the series; without it, both are left holding the
  // sentinel.
  const Bytes series = SeriesAsLeg(source.srs, static_cast<int32_t>(kSentinel));
  ReadNamedEverywhere<FullLeg>(
      Cat({NamedHeader(171), {0x01}, Entry(181, U32Value(1250)), Le32(2), series}),
      [](FullLeg& back) {
        EXPECT_EQ(back.legStrike, 1250);
        EXPECT_EQ(back.srs.strike, 1250);
      });
  ReadNamedEverywhere<FullLeg>(Cat({NamedHeader(171), {0x00}, Le32(2), series}), [](FullLeg& back) {
    EXPECT_EQ(back.legStrike, static_cast<int32_t>(kSentinel));
    EXPECT_EQ(back.srs.strike, static_cast<int32_t>(kSentinel));
  });
}

TEST(FullLeg, AssignmentKeepsTheLegStrikeCopyTakesIt) {
  const FullLeg source = StrikeLeg(1000, 1250);
  FullLeg copied(source);
  EXPECT_EQ(copied.legStrike, 1250);
  EXPECT_EQ(copied.seriesRef.get(), &copied.srs);
  EXPECT_STREQ(copied.srs.seriesKey, "K1");

  // The target's strike of 77 must survive the assignment, although the ratio and the series, with
  // its strike of 1000, are taken from the source.
  FullLeg assigned = StrikeLeg(0, 77);
  assigned = source;
  EXPECT_EQ(assigned.legStrike, 77);
  EXPECT_EQ(assigned.qtyRatio, 2);
  EXPECT_EQ(assigned.srs.strike, 1000);
  // Copying the reference as it stands would leave the target tied to the source's series, and to
  // a dead object once the source is gone.
  EXPECT_EQ(assigned.seriesRef.get(), &assigned.srs);
}

TEST(FullLegList, DefaultListInBothForms) {
  FullLegList list;
  const Bytes named = Cat({NamedHeader(173), {0x00}, Le32(500), Le32(0), {0x00}});
  EXPECT_EQ(Named(list), named);
  ReadNamedEverywhere<FullLegList>(named, [](FullLegList& back) {
    EXPECT_EQ(back.cmbType, 500);
    EXPECT_EQ(back.flags, 0);
    EXPECT_TRUE(back.legList.empty());
  });

  // The 8-byte block has the combination type as a 16-bit 500 at offset 4, where the named form
  // uses 32 bits. The last 16-bit zero is the leg count.
  const Bytes fast = Cat({FastHeader(173), Le16(0), Le16(8), Le32(0), Le16(500), Le16(0), Le16(0)});
  EXPECT_EQ(Fast(list), fast);
  FullLegList back;
  // Other values are set first to show that reading overwrites the type and removes the two legs.
  back.cmbType = 3;
  back.legList.resize(2);
  ReadFast(back, fast);
  EXPECT_EQ(back.cmbType, 500);
  EXPECT_TRUE(back.legList.empty());
}

TEST(FullLegList, LegsReadBackReferToTheirOwnSeries) {
  FullLegList list;
  list.cmbType = -2;  // sign-extended on the named path
  list.flags = 9;
  // Gives the strike pairs 0/5, 100/105 and 200/205, so each leg has a strike that differs from
  // its series. The vector may relocate legs as it grows, and each must still refer to its own
  // series.
  for (int i = 0; i < 3; ++i) list.legList.push_back(StrikeLeg(100 * i, 100 * i + 5));

  const Bytes named = Named(list);
  // The type starts at offset 9, after the 8-byte header and the attachment count. -2 is
  // sign-extended to 0xFFFFFFFE.
  EXPECT_EQ(Bytes(named.begin() + 9, named.begin() + 13), Le32(0xFFFFFFFEu));
  FullLegList fromNamed;
  ReadNamed(fromNamed, named);
  FullLegList fromFast;
  ReadFast(fromFast, Fast(list));
  for (const FullLegList* back : {&fromNamed, &fromFast}) {
    EXPECT_EQ(back->cmbType, -2);
    EXPECT_EQ(back->flags, 9);
    ASSERT_EQ(back->legList.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      const FullLeg& leg = back->legList[i];
      EXPECT_EQ(leg.seriesRef.get(), &leg.srs);
      EXPECT_EQ(leg.legStrike, 100 * i + 5);
      EXPECT_EQ(leg.srs.strike, 100 * i);
    }
  }
}

TEST(DeleteInfo, NamedFormAndNoFastForm) {
  DeleteInfo info;
  info.policy = 3;
  info.orderNo = 0x0102030405060708ull;
  std::strcpy(info.SiteOrderKey, "SITE12345678");
  info.trans_id = "tx";
  // The 64-bit order number is written as two 32-bit halves, the low one first: 0x05060708, then
  // 0x01020304.
  const Bytes named = Cat({NamedHeader(277),
                           {0x00},
                           Le32(3),
                           Le32(0x05060708),
                           Le32(0x01020304),
                           Chars("SITE12345678"),
                           Chars("tx")});
  EXPECT_EQ(Named(info), named);
  ReadNamedEverywhere<DeleteInfo>(named, [](DeleteInfo& back) {
    EXPECT_EQ(back.orderNo, 0x0102030405060708ull);
    EXPECT_STREQ(back.SiteOrderKey, "SITE12345678");
    EXPECT_EQ(back.trans_id, "tx");
  });
  // The exact text is compared, so rewording the message breaks this test.
  EXPECT_EQ(ThrownText<std::logic_error>([&] { (void)Fast(info); }),
            "Faster is not supported with this object");
}

}  // namespace
}  // namespace kx_trading_test
