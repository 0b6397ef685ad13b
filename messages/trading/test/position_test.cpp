/*
 * Pins down the exact bytes a position becomes in its named and fast forms, and what a reader
 * recovers from them. FilledPosition supplies an object with recognisable values, PositionMembers
 * builds the tail of the named form, and the expected bytes are compared as hex and then fed back
 * to a reader. Part of the routing data travels as attachments that exist only on the wire, so
 * neither writer nor reader may be left with an attachment list. Writing changes the position
 * being sent, because it empties the routing key.
 */
#include "messages/trading/position.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "messages/trading/test/wire.h"
#include "stream/stream_exceptions.h"

namespace kx_trading_test {
namespace {

using kx_core_ns::Position;
using kx_core_ns::RoutingData;
using kx_core_ns::RoutingDataAsADataMember;
using kx_core_ns::SAR_Position;
using kx_core_ns::SeriesID;
using kx_stream_ns::StreamUnderflow;

const KX_UUID kPositionApp{0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};

// The numbers differ from one another so that swapped fields show up: the caretaker identifiers 1,
// 2 and 3 must come out under keys 252, 253 and 257. m_companyIdentifier is not set, so a reader
// must see 0 there.
Position FilledPosition() {
  Position p;
  p.SetKXMGT("MBR", "GRP", "TRD");
  p.SetExchangeMGT("XM", "XG", "XT");
  p.m_applicationID = kPositionApp;
  p.m_brokerIdentifier = 7;
  p.m_caretakerIdentifier = 1;
  p.m_previousCaretakerIdentifier = 2;
  p.m_originalCaretakerIdentifier = 3;
  p.m_deprecatedRoutingKey = "rk";
  p.m_attachedText243 = "note";
  p.long_position = 5;
  p.iSeqNo = 9;
  // This array crosses only in the fast form and m_unstreamedValue in neither, so a reader of the
  // named form must find 0 in both.
  p.m_fastOnly[9] = 0xAB;
  p.m_unstreamedValue = 44;
  std::strcpy(p.srs.seriesKey, "KEY");
  return p;
}

// The members of a position from "position_type_code" on, with the given MGT bytes.
Bytes PositionMembers(const Position& p, const Bytes& mgt) {
  SeriesID series = p.srs;
  // The zero runs and the single 0x00 are constants, not taken from p, so a caller must leave the
  // corresponding members at their defaults or the comparison fails.
  return Cat({Nested(series),
              Le32(p.position_type_code),
              Le32(p.long_position),
              Le32(p.short_position),
              Le32(p.net_position),
              Le32(p.avg_buy_price),
              Le32(p.avg_sell_price),
              Le32(p.avg_net_price),
              Le32(p.avg_decimals),
              Le32(p.avg_precision),
              Zeros(4),
              Zeros(5),  // date, time
              {0x00},
              mgt,
              Le32(p.iSession),
              Le32(p.iSeqNo)});
}

TEST(Position, DefaultNamedFormCarriesTheRoutingAttachments) {
  Position p;
  // Eight entries follow, hence the count 0x08. Empty texts and zero caretaker identifiers still
  // get an entry, while the application identifier (180) and the broker (205) are left out at
  // their defaults. The three closing zero bytes are the empty internal member, group and trader.
  const Bytes expected = Cat({NamedHeader(183),
                              {0x08},
                              Entry(138, Zeros(12)),
                              Entry(139, Zeros(4)),
                              Entry(140, Zeros(12)),
                              Entry(252, U32Value(0)),
                              Entry(253, U32Value(0)),
                              Entry(257, U32Value(0)),
                              Entry(204, {}),
                              Entry(243, {}),
                              PositionMembers(p, {0x00, 0x00, 0x00})});
  EXPECT_EQ(Hex(Named(p)), Hex(expected));
  EXPECT_FALSE(p.HasAttachmentList());

  ReadNamedEverywhere<Position>(expected, [](Position& back) {
    EXPECT_FALSE(back.HasAttachmentList());
    EXPECT_EQ(back.m_applicationID, KX_UUID{});  // 180 absent: nil
    EXPECT_EQ(back.m_brokerIdentifier, 0);
    // Filling the exchange MGT from the internal one has no effect here, since both are empty.
    EXPECT_STREQ(back.ExchangeMember(), "");
  });
}

TEST(Position, FilledNamedFormRoundTrips) {
  Position p = FilledPosition();
  const Bytes mgt = Cat({Chars("MBR"), Chars("GRP"), Chars("TRD")});
  // The count is 0x0A: the eight entries of the default form plus 180 and 205, which now hold
  // values. The exchange MGT goes out in entries of fixed width (12, 4 and 12 bytes), the internal
  // one as strings among the members.
  const Bytes expected = Cat({NamedHeader(183),
                              {0x0A},
                              Entry(138, Field("XM", 12)),
                              Entry(139, Field("XG", 4)),
                              Entry(140, Field("XT", 12)),
                              Entry(180, UuidValue(kPositionApp)),
                              Entry(205, U16Value(7)),
                              Entry(252, U32Value(1)),
                              Entry(253, U32Value(2)),
                              Entry(257, U32Value(3)),
                              Entry(204, Text("rk")),
                              Entry(243, Text("note")),
                              PositionMembers(p, mgt)});
  EXPECT_EQ(Hex(Named(p)), Hex(expected));
  // Nothing of the routing part stays on the writer; its routing key is gone.
  EXPECT_FALSE(p.HasAttachmentList());
  EXPECT_TRUE(p.m_deprecatedRoutingKey.empty());

  ReadNamedEverywhere<Position>(expected, [](Position& back) {
    EXPECT_FALSE(back.HasAttachmentList());
    EXPECT_STREQ(back.KXMember(), "MBR");
    EXPECT_STREQ(back.KXGroup(), "GRP");
    EXPECT_STREQ(back.KXTrader(), "TRD");
    EXPECT_STREQ(back.ExchangeMember(), "XM");
    EXPECT_STREQ(back.ExchangeGroup(), "XG");
    EXPECT_STREQ(back.ExchangeTrader(), "XT");
    EXPECT_EQ(back.m_applicationID, kPositionApp);
    EXPECT_EQ(back.m_brokerIdentifier, 7);
    EXPECT_EQ(back.m_companyIdentifier, 0);
    EXPECT_EQ(back.m_originalCaretakerIdentifier, 3);
    // The key was on the wire as entry 204, but a reader does not keep it.
    EXPECT_TRUE(back.m_deprecatedRoutingKey.empty());
    EXPECT_EQ(back.m_attachedText243, "note");
    EXPECT_EQ(back.long_position, 5);
    EXPECT_EQ(back.iSeqNo, 9);
    EXPECT_STREQ(back.srs.seriesKey, "KEY");
    EXPECT_EQ(back.m_fastOnly[9], 0);  // never named
    EXPECT_EQ(back.m_unstreamedValue, 0);
  });
}

TEST(Position, EmptyExchangeMgtIsFilledFromTheInternalOneInTheAttachmentFormOnly) {
  Position p = FilledPosition();
  // One empty part is enough to replace all three: entry 138 still carries "XM", yet the reader
  // ends up with "MBR" as its exchange member.
  p.SetExchangeMGT("XM", "", "");
  const Bytes named = Named(p);  // 139 and 140 go out empty
  Position back;
  ReadNamed(back, named);
  EXPECT_STREQ(back.ExchangeMember(), "MBR");
  EXPECT_STREQ(back.ExchangeGroup(), "GRP");
  EXPECT_STREQ(back.ExchangeTrader(), "TRD");

  // The member form sends its exchange MGT as members: empty stays empty.
  RoutingDataAsADataMember member;
  member.SetKXMGT("MBR", "GRP", "TRD");
  RoutingDataAsADataMember memberBack;
  ReadNamed(memberBack, Named(member));
  EXPECT_STREQ(memberBack.KXMember(), "MBR");
  EXPECT_STREQ(memberBack.ExchangeMember(), "");
}

TEST(Position, ExchangeAttachmentsLongerThanTheirFieldsAreRefused) {
  Position p;
  const Bytes named = Named(p);
  // 138 carries 12 zero bytes right after the entry count; make it 13.
  ASSERT_EQ(named[9], 138);
  // The header takes 8 bytes, so index 8 is the entry count, 9 and 10 hold the key of the first
  // entry, 11 its length, and the value starts at 12.
  ASSERT_EQ(named[11], 12);
  Bytes longer = named;
  longer[11] = 13;
  // Length and data must grow together. With one extra byte behind the length of 13 the rest of
  // the stream stays in step, so the refusal comes from the field width and not from data running
  // out.
  longer.insert(longer.begin() + 12, 'x');
  Position back;
  EXPECT_EQ(ThrownText<StreamUnderflow>([&] { ReadNamed(back, longer); }),
            "stream underflow: routing attachment 138 of 13 bytes exceeds its field of 12");
}

TEST(Position, UndecodableRoutingValuesCountAsAbsent) {
  Position p = FilledPosition();
  p.SetAttachment(RoutingData::kBrokerKey, "x");  // replaced by the write
  Bytes named = Named(p);
  // Break the class header of the application identifier (497 -> 498).
  const Bytes app = UuidValue(kPositionApp);
  const auto at = std::search(named.begin(), named.end(), app.begin(), app.end());
  ASSERT_NE(at, named.end());
  // 497 is 0x01F1 with its low byte first, so turning 0xF1 into 0xF2 gives 498. The size of the
  // entry does not change, which keeps the entries behind it readable.
  at[4] = 0xF2;
  Position back;
  ReadNamed(back, named);
  EXPECT_EQ(back.m_applicationID, KX_UUID{});
  // The broker entry comes after the damaged one, so this shows that reading went on. The 7 also
  // shows that the write put the member's value in place of the "x" set above.
  EXPECT_EQ(back.m_brokerIdentifier, 7);
  EXPECT_FALSE(back.HasAttachmentList());
}

TEST(Position, FastFormCarriesTheWholeBlocks) {
  Position p;
  SeriesID series;
  const Bytes seriesFast = Fast(series);
  // One attachment, 243 with an empty text, then two blocks of 64 and 88 bytes, each behind a
  // two-byte length. The nested series travels without the 8-byte header it has when sent by
  // itself, hence begin() + 8.
  const Bytes expected =
      Cat({FastHeader(183), Le16(1), Le16(243), Le16(0), Le16(64), Zeros(64), Le16(88), Zeros(88),
           Le16(0), Bytes(seriesFast.begin() + 8, seriesFast.end())});
  EXPECT_EQ(Hex(Fast(p)), Hex(expected));

  Position filled = FilledPosition();
  Position back;
  ReadFast(back, Fast(filled));
  EXPECT_FALSE(back.HasAttachmentList());
  EXPECT_EQ(back.m_attachedText243, "note");
  EXPECT_EQ(back.m_fastOnly[9], 0xAB);
  EXPECT_EQ(back.m_applicationID, kPositionApp);
  EXPECT_STREQ(back.ExchangeTrader(), "XT");
  EXPECT_TRUE(back.m_deprecatedRoutingKey.empty());  // sent, then discarded
  EXPECT_EQ(back.m_unstreamedValue, 0);
  EXPECT_STREQ(back.srs.seriesKey, "KEY");
  EXPECT_FALSE(filled.HasAttachmentList());
}

TEST(Position, CopyAssignmentAndClear) {
  Position p = FilledPosition();
  Bytes fast = Fast(p);
  // A newer peer's position block of 66 bytes.
  const size_t blockAt = 8 + 2 + 2 + 2 + 4;
  ASSERT_EQ(fast[blockAt], 64);
  fast[blockAt] = 66;
  // The extra bytes belong directly behind the 64 known ones, at 18 + 2 + 64 = 84, so that the
  // length of the next block still follows this block.
  fast.insert(fast.begin() + static_cast<long>(blockAt + 2 + 64), {0xC1, 0xC2});
  Position source;
  ReadFast(source, fast);
  // The stream does not carry this field, so it is set by hand to see whether a copy takes it
  // over.
  source.m_unstreamedValue = 12;
  Position copied(source);
  EXPECT_TRUE(copied.Block::Extension().empty());
  EXPECT_EQ(copied.m_unstreamedValue, 12);
  EXPECT_EQ(copied.m_attachedText243, "note");
  Position assigned;
  // Unlike the copy constructor, assignment keeps the peer's extra bytes; they go only with Clear.
  assigned = source;
  EXPECT_EQ(assigned.Block::Extension(), (Bytes{0xC1, 0xC2}));
  assigned.Clear();
  EXPECT_TRUE(assigned.Block::Extension().empty());
  EXPECT_EQ(assigned.m_unstreamedValue, 0);
  EXPECT_STREQ(assigned.KXMember(), "");
}

TEST(Position, ListFromItsFactoryWritesFourDefaultPositions) {
  auto* created = kx_stream_ns::CreateStreamable(kx_stream_ns::VerClsId(SAR_Position::kClassCode));
  // This is a second view of the created object, not a second owner: it is released once, through
  // DestroyStreamable.
  auto* list = dynamic_cast<SAR_Position*>(created);
  ASSERT_NE(list, nullptr);
  Position one;
  const Bytes body = Nested(one);
  EXPECT_EQ(Hex(Named(*list)), Hex(Cat({NamedHeader(139), {0x04, 0x04}, body, body, body, body})));
  kx_stream_ns::DestroyStreamable(created);
}

}  // namespace
}  // namespace kx_trading_test
