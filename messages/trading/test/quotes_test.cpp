// Quotes: golden bytes of both forms, the wire order of the full quote, the entries a mass quote
// carries and its refused amounts, and the quote member a reply carries per code.
#include "messages/trading/quotes.h"

#include <gtest/gtest.h>

#include <cstring>

#include "messages/trading/test/wire.h"
#include "stream/stream_exceptions.h"

namespace kx_trading_test {
namespace {

using kx_core_ns::MassQuote;
using kx_core_ns::QReply;
using kx_core_ns::Quote;
using kx_core_ns::SeriesID;
using kx_core_ns::SnglQuote;
using kx_stream_ns::StreamOverflow;
using kx_stream_ns::StreamUnderflow;

// A text of the fast form: 16-bit length, then the bytes.
Bytes Str16(const std::string& s) { return Cat({Le16(static_cast<uint16_t>(s.size())), Text(s)}); }

// The low word goes first, so 0x0102030405060708 comes out as the bytes 08 07 06 05 04 03 02 01.
Bytes Le64(uint64_t v) { return Cat({Le32(uint32_t(v)), Le32(uint32_t(v >> 32))}); }

// A fast form without its class header: how a nested object's fast form appears.
Bytes FastBody(Streamable& object) {
  // An outermost fast form opens with an 8-byte class header. A nested object starts at what
  // follows it: attachment count, block length, block, then the variable parts.
  const Bytes fast = Fast(object);
  return Bytes(fast.begin() + 8, fast.end());
}

// bidQty tells the entries of a mass quote apart. The price -268435456 is 0xF0000000 in two's
// complement and the order number has eight different bytes, so a wrong sign, width or byte order
// shows in the golden bytes.
SnglQuote Single(int32_t bidQty) {
  SnglQuote q;
  q.bid_qty = bidQty;
  q.ask_prc = -268435456;
  q.ask_order_no = 0x0102030405060708ull;
  std::memcpy(q.bid_site_order_key, "ABCDEFGHIJKLM", 13);  // all 13, no NUL
  std::strcpy(q.srs.seriesKey, "K");
  q.user_name = "u";
  return q;
}

TEST(SnglQuote, GoldenBytesOfBothForms) {
  SnglQuote q = Single(5);
  SeriesID series = q.srs;
  const Bytes named = Named(q);
  EXPECT_EQ(Hex(named), Hex(Cat({NamedHeader(163),
                                 {0x00},
                                 Nested(series),
                                 Le32(5),
                                 Le32(0),
                                 Le32(0),
                                 Le32(0xF0000000),
                                 Le32(0),
                                 Le32(0),
                                 Le64(0),
                                 Le64(0x0102030405060708ull),
                                 Chars("ABCDEFGHIJKLM"),
                                 Chars(""),
                                 Chars("u")})));
  ReadNamedEverywhere<SnglQuote>(named, [](SnglQuote& back) {
    EXPECT_EQ(back.bid_qty, 5);
    EXPECT_EQ(back.ask_order_no, 0x0102030405060708ull);
    EXPECT_EQ(std::memcmp(back.bid_site_order_key, "ABCDEFGHIJKLM", 13), 0);
    EXPECT_STREQ(back.srs.seriesKey, "K");
    EXPECT_EQ(back.user_name, "u");
  });

  // The block is copied straight from the 72 bytes of the object that start at bid_qty, so the
  // expectation follows the members' layout in memory. Moving a member into or out of that range
  // changes the fast wire format.
  Bytes block(72, 0);
  std::memcpy(block.data(), &q.bid_qty, 72);
  EXPECT_EQ(Hex(Fast(q)),
            Hex(Cat({FastHeader(163), Le16(0), Le16(72), block, FastBody(series), Str16("u")})));
  SnglQuote back;
  ReadFast(back, Fast(q));
  EXPECT_EQ(std::memcmp(&back.bid_qty, &q.bid_qty, 72), 0);
  EXPECT_EQ(back.user_name, "u");
}

TEST(Quote, NamedFormPutsTheQuoteTypeBeforeTheStatus) {
  Quote q;
  // Status 1, action 2 and type 3 are all different, so the golden bytes tell their order: 3, 1, 2
  // on the named path.
  q.quote_sts = 1;
  q.quote_action = 2;
  q.quote_type = 3;
  q.bid_reserve_qty = 4;
  std::strcpy(q.memberId, "MBR");
  std::strcpy(q.groupId, "GRP");
  std::strcpy(q.traderId, "TRD");
  SeriesID series;
  const Bytes named = Named(q);
  EXPECT_EQ(Hex(named), Hex(Cat({NamedHeader(167),
                                 {0x00},
                                 Nested(series),
                                 Le32(3),
                                 Le32(1),
                                 Le32(2),
                                 Zeros(16),
                                 Zeros(16),
                                 Le32(4),
                                 Le32(0),
                                 Chars("MBR"),
                                 Chars("GRP"),
                                 Chars("TRD"),
                                 Chars(""),
                                 Chars(""),
                                 Chars("")})));
  ReadNamedEverywhere<Quote>(named, [](Quote& back) {
    EXPECT_EQ(back.quote_type, 3);
    EXPECT_EQ(back.quote_sts, 1);
    EXPECT_STREQ(back.traderId, "TRD");
  });
  // The block keeps its own order: status at offset 0, type at 40.
  const Bytes fast = Fast(q);
  // Offset 12 is past the 8-byte header, the 16-bit attachment count and the 16-bit block length.
  // Only the low byte of each number is looked at, which comes first.
  EXPECT_EQ(fast[12], 1);
  EXPECT_EQ(fast[12 + 40], 3);
}

// All 12 entries are filled, with bid_qty 10 to 21, while the amount is 3. If a writer sent an
// entry that is not in use, its value would show.
MassQuote ThreeQuotes() {
  MassQuote m;
  m.quote_sts = 7;
  std::strcpy(m.traderId, "T");
  m.amount = 3;
  for (int i = 0; i < 12; ++i) m.array[i] = Single(10 + i);
  m.user_name = "mq";
  return m;
}

TEST(MassQuote, CarriesTheEntriesInUseOnly) {
  MassQuote m = ThreeQuotes();
  const Bytes named = Named(m);
  // The named form sends the number of entries twice: as the amount member and again as the
  // compressed count 0x03 in front of the array.
  EXPECT_EQ(Hex(named), Hex(Cat({NamedHeader(165),
                                 {0x00},
                                 Le32(7),
                                 Le32(0),
                                 Chars(""),
                                 Chars(""),
                                 Chars("T"),
                                 Le32(3),
                                 {0x03},
                                 Nested(m.array[0]),
                                 Nested(m.array[1]),
                                 Nested(m.array[2]),
                                 Chars("mq")})));
  // Entries 3 to 11 keep what the reader held.
  MassQuote back;
  // No quote sent has a quantity of 99, so an entry that still shows it was not touched by the
  // read.
  for (auto& entry : back.array) entry.bid_qty = 99;
  ReadNamed(back, named);
  EXPECT_EQ(back.array[2].bid_qty, 12);
  EXPECT_EQ(back.array[3].bid_qty, 99);
  EXPECT_EQ(back.array[11].bid_qty, 99);
  EXPECT_EQ(back.user_name, "mq");

  // The fast form has no count of its own: the block's amount says how many follow.
  Bytes block(40, 0);
  std::memcpy(block.data(), &m.quote_sts, 40);
  EXPECT_EQ(Hex(Fast(m)), Hex(Cat({FastHeader(165), Le16(0), Le16(40), block, FastBody(m.array[0]),
                                   FastBody(m.array[1]), FastBody(m.array[2]), Str16("mq")})));
  MassQuote fastBack;
  fastBack.array[3].bid_qty = 99;
  ReadFast(fastBack, Fast(m));
  EXPECT_EQ(fastBack.array[0].bid_qty, 10);
  EXPECT_EQ(fastBack.array[3].bid_qty, 99);

  // With amount 0 the filled first entry must not reach the wire: the count is 0x00 and the user
  // name follows at once.
  MassQuote none;
  none.array[0].bid_qty = 1;
  const Bytes empty = Named(none);
  EXPECT_EQ(Hex(empty), Hex(Cat({NamedHeader(165),
                                 {0x00},
                                 Le32(0),
                                 Le32(0),
                                 Chars(""),
                                 Chars(""),
                                 Chars(""),
                                 Le32(0),
                                 {0x00},
                                 Chars("")})));
}

TEST(MassQuote, RefusesCountsAboveTheAmountAndAmountsOutsideTheArray) {
  MassQuote m = ThreeQuotes();
  m.amount = 2;
  Bytes named = Named(m);
  // The stream's count of 2 follows the amount; say 3.
  const size_t countAt = 8 + 1 + 8 + 4 + 4;
  // countAt is 25: the header 8, the empty attachment list 1, two integers 8, the texts "", "" and
  // "T" with 1 + 1 + 2 bytes, and the amount 4. These checks stop the test if that layout moves,
  // before a wrong byte is patched.
  ASSERT_EQ(named[countAt - 4], 2);
  ASSERT_EQ(named[countAt], 2);
  named[countAt] = 3;
  MassQuote back;
  // The limit in the message is the amount, [2], not the 12 entries of the array: the count may
  // not go beyond the amount read before it.
  EXPECT_EQ(ThrownText<StreamUnderflow>([&] { ReadNamed(back, named); }),
            "stream underflow: attempt to extract more items than available storage. # in "
            "stream=3 type:class kx_core_ns::SnglQuote [2]");

  // 13 is one more than the array holds and -1 is below zero. A writer refuses both with
  // StreamOverflow, a reader with StreamUnderflow.
  for (int32_t amount : {13, -1}) {
    SCOPED_TRACE(amount);
    MassQuote bad = ThreeQuotes();
    bad.amount = amount;
    EXPECT_THROW(Named(bad), StreamOverflow);
    EXPECT_THROW(Fast(bad), StreamOverflow);
    Bytes readNamed = Named(m);
    // For 13 the stream's count of 2 is within the amount, so the refusal must come from the
    // amount itself.
    std::memcpy(&readNamed[countAt - 4], Le32(static_cast<uint32_t>(amount)).data(), 4);
    EXPECT_THROW(ReadNamed(back, readNamed), StreamUnderflow);
    Bytes readFast = Fast(m);
    // In the fast form the amount lies 8 bytes into the block, which begins at offset 12.
    std::memcpy(&readFast[12 + 8], Le32(static_cast<uint32_t>(amount)).data(), 4);
    EXPECT_THROW(ReadFast(back, readFast), StreamUnderflow);
  }
}

TEST(QReply, NamedFormCarriesTheQuoteOfItsCodeAndTheFastFormBoth) {
  struct Case {
    int32_t code;
    char member;  // 's' the quote, 'm' the mass quote, '-' none
  };
  // 17061 lies next to a code with a quote yet carries none, so the codes are matched one by one
  // and not by range.
  for (const Case& c : {Case{17060, 's'}, Case{17070, 's'}, Case{17065, 'm'}, Case{17075, 'm'},
                        Case{17061, '-'}, Case{0, '-'}}) {
    SCOPED_TRACE(c.code);
    QReply r;
    r.reqTrnCode = c.code;
    std::strcpy(r.msgTxt, "done");
    // Both members are filled for every code, so one sent by mistake would show in the bytes.
    r.sq.bid_qty = 4;
    r.mq = ThreeQuotes();
    const Bytes quote = c.member == 's' ? Nested(r.sq) : c.member == 'm' ? Nested(r.mq) : Bytes{};
    const Bytes named = Named(r);
    EXPECT_EQ(Hex(named), Hex(Cat({NamedHeader(107),
                                   {0x00},
                                   Le32(static_cast<uint32_t>(c.code)),
                                   quote,
                                   Chars("done")})));
    QReply back;
    ReadNamed(back, named);
    // The member that the code does not select keeps the reader's default of 0.
    EXPECT_EQ(back.sq.bid_qty, c.member == 's' ? 4 : 0);
    EXPECT_EQ(back.mq.amount, c.member == 'm' ? 3 : 0);
    EXPECT_STREQ(back.msgTxt, "done");

    Bytes block(132, 0);
    std::memcpy(block.data(), &r.reqTrnCode, 132);
    // The fast form does not look at the code: the mass quote and then the single quote follow the
    // block in each case.
    EXPECT_EQ(
        Hex(Fast(r)),
        Hex(Cat({FastHeader(107), Le16(0), Le16(132), block, FastBody(r.mq), FastBody(r.sq)})));
    QReply fastBack;
    ReadFast(fastBack, Fast(r));
    EXPECT_EQ(fastBack.sq.bid_qty, 4);
    EXPECT_EQ(fastBack.mq.array[2].bid_qty, 12);
  }
}

}  // namespace
}  // namespace kx_trading_test
