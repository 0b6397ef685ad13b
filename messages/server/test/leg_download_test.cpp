// Leg downloads, spread types and net-position replies.
#include "messages/server/leg_download.h"

#include <gtest/gtest.h>

#include <cstring>

#include "messages/trading/test/wire.h"
#include "stream/stream_exceptions.h"

namespace kx_trading_test {
namespace {

using kx_core_ns::Header;
using kx_core_ns::LegDownload;
using kx_core_ns::NetPositionReply;
using kx_core_ns::SpreadType;
using kx_stream_ns::StreamUnderflow;

// The count is compressed but each value takes four bytes, so a negative value is sign-extended:
// -1 becomes FF FF FF FF.
Bytes Spreads(std::initializer_list<int32_t> values) {
  Bytes out =
      Cat({NamedHeader(333), {0x00}, Le32(4), Compressed(static_cast<uint32_t>(values.size()))});
  for (int32_t v : values) out = Cat({out, Le32(static_cast<uint32_t>(v))});
  return out;
}

// The stream holds 5, 3, 5, -1 with a count of 4. Reading drops the second 5 and sorts, so writing
// the object again gives a count of 3 and -1, 3, 5.
TEST(SpreadType, AnAscendingSetOfSixteenBitValuesWidenedToFourBytes) {
  ReadNamedEverywhere<SpreadType>(Spreads({5, 3, 5, -1}), [](SpreadType& back) {
    EXPECT_EQ(back.mExchId, 4);
    EXPECT_EQ(back.mSpreads, (std::set<int16_t>{-1, 3, 5}));
    EXPECT_EQ(Named(back), Spreads({-1, 3, 5}));
  });
  // Values past the end: the values read so far stay.
  Bytes cut = Spreads({7, 8});
  // Two of the four bytes of the value 8 are removed. The 7 is complete and already in the set
  // when the read of 8 throws.
  cut.resize(cut.size() - 2);
  SpreadType back;
  EXPECT_THROW(ReadNamed(back, cut), StreamUnderflow);
  EXPECT_EQ(back.mSpreads, (std::set<int16_t>{7}));
}

TEST(NetPositionReply, SequenceNumberGoesBeforeTheList) {
  NetPositionReply reply;
  Header header;
  const Bytes headerNamed = Named(header);
  // The header members are taken from a plain Header without its 8-byte class header, so the
  // expected bytes follow whatever a default Header writes. The 0xFFFFFFFF after them is the
  // default sequence number, -1.
  const Bytes empty = Cat({NamedHeader(271),
                           Bytes(headerNamed.begin() + 8, headerNamed.end()),
                           Le32(0xFFFFFFFFu),
                           {0x00},
                           {0x00}});
  EXPECT_EQ(Named(reply), empty);

  reply.m_SeqNo = 12;
  reply.trnCode = 30;
  reply.m_netPosList.list.resize(1);
  reply.m_netPosList.list[0].lNetPos = 5;
  ReadNamedEverywhere<NetPositionReply>(Named(reply), [](NetPositionReply& back) {
    EXPECT_EQ(back.m_SeqNo, 12);
    EXPECT_EQ(back.trnCode, 30);
    ASSERT_EQ(back.m_netPosList.list.size(), 1u);
    EXPECT_EQ(back.m_netPosList.list[0].lNetPos, 5);
  });
}

TEST(LegDownload, ProductKeyAndLegs) {
  LegDownload download;
  download.prod.srs_exch_id = 2;
  std::strcpy(download.seriesKey, "SPR");
  // One default leg is enough to show that the list travels. The cmbType of 500 checked below is
  // not set here, so it is the leg list's default.
  download.theLegList.legList.resize(1);
  const Bytes named = Cat(
      {NamedHeader(93), {0x00}, Nested(download.prod), Chars("SPR"), Nested(download.theLegList)});
  EXPECT_EQ(Named(download), named);
  ReadNamedEverywhere<LegDownload>(named, [](LegDownload& back) {
    EXPECT_EQ(back.prod.srs_exch_id, 2);
    EXPECT_STREQ(back.seriesKey, "SPR");
    EXPECT_EQ(back.theLegList.cmbType, 500);
    EXPECT_EQ(back.theLegList.legList.size(), 1u);
  });
}

}  // namespace
}  // namespace kx_trading_test
