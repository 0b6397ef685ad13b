/*
 * Pins the wire bytes of the credit, exchange account, trader, product and price limit records in
 * their two stream forms. A typical test fills a record, builds the expected bytes by hand with
 * the wire helpers, compares both as hex and reads them back. The fast form sends a block behind
 * its length, so a shorter or longer block can still be read, while the named form writes field
 * after field without that length. Records that were read are often compared through their own
 * fast bytes, which covers many fields at once.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "messages/trading/test/wire.h"
#include "risk/lc_credit_limit.h"
#include "risk/lc_exch_trader.h"
#include "risk/lc_price.h"
#include "risk/lc_product_limit.h"
#include "risk/lc_trader_info.h"
#include "stream/stream_exceptions.h"

namespace kx_trading_test {
namespace {

using namespace kx_deprecated_core_ns;
using kx_stream_ns::StreamUnderflow;

// Fills nearly all fields with telling values, so that a lost or misplaced one changes the bytes.
// eIgnorePL stays at its default and gives the single zero among the three flags, which go out as
// 1, 0, 1.
LCCreditLimit FilledCredit() {
  LCCreditLimit c;
  c.iCredit = 1000;
  c.eTradingPermitted = LC_PERMITTED_YES;
  c.eRiskCheck = LC_RISKCHECK_OFF;
  // htonl makes the bytes in memory 10, 0, 1, 2 on any host, which is how the expected block
  // carries them.
  c.stIPAddress.s_addr = htonl(0x0A000102);
  c.stDate.m_day = 31;
  c.stDate.m_month = 12;
  c.stDate.m_year = 2024;
  c.stTime.m_hour = 23;
  c.stTime.m_minute = 59;
  c.stTime.m_second = 58;
  c.stTime.m_millisecond = 999;
  std::strcpy(c.szWhoModified, "admin");
  std::strcpy(c.szCurrency, "EUR");
  return c;
}

TEST(LCCreditLimit, FastBlockIsTheSixtyEightByteLayout) {
  LCCreditLimit c = FilledCredit();
  // The offsets run to 16 after the four integers, 20 after the address, 24 after the date, 30
  // after the time, 62 after the name, 66 after the currency and 68 with the two closing zeros.
  // The time goes smallest unit first: milliseconds in two bytes, then second, minute, hour and a
  // zero byte.
  const Bytes block = Cat({Le32(1000),
                           Le32(1),
                           Le32(0),
                           Le32(1),
                           {10, 0, 1, 2},
                           {31, 12},
                           Le16(2024),
                           Le16(999),
                           {58, 59, 23, 0},
                           Field("admin", 32),
                           Field("EUR", 4),
                           Zeros(2)});
  ASSERT_EQ(block.size(), 68u);
  const Bytes fast = Cat({FastHeader(203), Le16(0), Le16(68), block});
  EXPECT_EQ(Hex(Fast(c)), Hex(fast));
  LCCreditLimit back;
  ReadFast(back, fast);
  EXPECT_EQ(Hex(Fast(back)), Hex(fast));
}

TEST(LCCreditLimit, ShortBlockKeepsTheRestAndZeroLengthKeepsAll) {
  LCCreditLimit c = FilledCredit();
  const Bytes before = Fast(c);
  // Forty bytes end inside szWhoModified, which starts at 30: its first ten bytes become zero,
  // while its other 22 and the currency at 62 keep their values.
  Bytes shortBlock = Cat({FastHeader(203), Le16(0), Le16(40), Zeros(40)});
  ReadFast(c, shortBlock);
  const Bytes after = Fast(c);
  // Bytes 40 to 67 of the block (after header 8, attachments 2, length 2) keep their values.
  const size_t start = 12;
  EXPECT_EQ(Bytes(after.begin() + start, after.begin() + start + 40), Zeros(40));
  EXPECT_EQ(Bytes(after.begin() + start + 40, after.end()),
            Bytes(before.begin() + start + 40, before.end()));

  LCCreditLimit d = FilledCredit();
  // With a length of 0 the read has nothing to overwrite, so the record must encode exactly as an
  // untouched one.
  ReadFast(d, Cat({FastHeader(203), Le16(0), Le16(0)}));
  EXPECT_EQ(Fast(d), before);
}

TEST(LCCreditLimit, ZeroedMeansNotPermittedPlCountedRiskChecked) {
  LCCreditLimit c;
  EXPECT_EQ(c.eTradingPermitted, LC_PERMITTED_NO);
  EXPECT_EQ(c.eIgnorePL, LC_IGNOREPL_NO);
  EXPECT_EQ(c.eRiskCheck, LC_RISKCHECK_ON);
}

TEST(LCCreditLimit, NamedFormPutsTheCurrencySecondAndEncodesTheValueTypes) {
  LCCreditLimit c = FilledCredit();
  // The date and time parts are compressed integers here, not the fixed-width ones of the fast
  // block, and no padding follows. The address comes last, still in network order.
  const Bytes named = Cat({NamedHeader(203),
                           {0x00},  // no attachments
                           Le32(1000),
                           Chars("EUR"),
                           Le32(1),
                           Le32(0),
                           Le32(1),
                           {0x00},
                           Compressed(int32_t{31}),
                           Compressed(int32_t{12}),
                           Compressed(int32_t{2024}),
                           {0x00},
                           Compressed(int32_t{999}),
                           Compressed(int32_t{58}),
                           Compressed(int32_t{59}),
                           Compressed(int32_t{23}),
                           Chars("admin"),
                           {0x00, 10, 0, 1, 2}});
  EXPECT_EQ(Hex(Named(c)), Hex(named));
  ReadNamedEverywhere<LCCreditLimit>(named,
                                     [&](LCCreditLimit& back) { EXPECT_EQ(Fast(back), Fast(c)); });
}

TEST(LCExchTrader, LongerBlockKeepsItsTailThroughAssignmentNotCopy) {
  // 4 + 12 + 4 + 12 gives the 32 bytes this class knows, so a stated length of 40 leaves 8 for
  // Extension(). They are written out again, with the length back at 40.
  const Bytes block = Cat({Le32(7), Field("MEM", 12), Field("GR", 4), Field("TRD", 12)});
  const Bytes tail = {1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes fast = Cat({FastHeader(205), Le16(0), Le16(40), block, tail});
  LCExchTrader e;
  ReadFast(e, fast);
  EXPECT_EQ(e.iExchange, 7);
  EXPECT_EQ(e.Extension(), tail);
  EXPECT_EQ(Hex(Fast(e)), Hex(fast));

  LCExchTrader copied(e);
  EXPECT_TRUE(copied.Extension().empty());
  // Declaration and assignment must stay two statements: LCExchTrader assigned = e would call the
  // copy constructor and lose the tail.
  LCExchTrader assigned;
  assigned = e;
  EXPECT_EQ(assigned.Extension(), tail);
}

TEST(LCExchTrader, CharacterArrayLengths) {
  LCExchTrader e;
  std::memcpy(e.szMember, "ABCDEFGHIJKL", 12);  // all twelve used, no terminator
  std::memcpy(e.szGroup, "AB\0C", 4);           // bytes behind the terminator: all four go
  // Cutting szGroup at its zero would lose the C behind it, so it goes with a count of 4 and all
  // its bytes.
  const Bytes named = Cat({NamedHeader(205),
                           {0x00},
                           Le32(0),
                           Chars("ABCDEFGHIJKL"),
                           Compressed(uint32_t{4}),
                           Bytes{'A', 'B', 0, 'C'},
                           Chars("")});
  EXPECT_EQ(Hex(Named(e)), Hex(named));
  LCExchTrader back;
  ReadNamed(back, named);
  // memcmp is needed because a string comparison would run past the unterminated szMember and stop
  // early in szGroup.
  EXPECT_EQ(std::memcmp(back.szMember, "ABCDEFGHIJKL", 12), 0);
  EXPECT_EQ(std::memcmp(back.szGroup, "AB\0C", 4), 0);
}

TEST(LCTraderInfo, OverlongKeyIsRefusedNotTruncated) {
  // The member key has 13 characters for a char[12]. Cut to fit, it would become a different key
  // that looks valid, so the read has to throw.
  const Bytes named = Cat({NamedHeader(201),
                           {0x00},
                           Chars("user"),
                           Chars("ABCDEFGHIJKLM"),
                           Chars("G"),
                           Chars("T"),
                           Chars(""),
                           Chars("acc")});
  LCTraderInfo t;
  const std::string text = ThrownText<StreamUnderflow>([&] { ReadNamed(t, named); });
  EXPECT_TRUE(text.ends_with(
      "attempt to extract more bytes than available storage. # in stream=13 type:char[12]"))
      << text;
}

TEST(LCTraderInfo, BothFormsRoundTrip) {
  LCTraderInfo t;
  t.sUserId = "uid";
  t.szBofAccount = "A1,A2";
  std::strcpy(t.szMember, "MEM");
  std::strcpy(t.szGroup, "GRP");
  std::strcpy(t.szTrader, "TRADER");
  std::strcpy(t.szAlias, "alias");
  // The four arrays make up the 40-byte block (12 + 4 + 12 + 12). The two strings have no fixed
  // size and follow it, each behind its own two-byte length: 3 for uid, 5 for A1,A2.
  const Bytes block =
      Cat({Field("MEM", 12), Field("GRP", 4), Field("TRADER", 12), Field("alias", 12)});
  const Bytes fast = Cat(
      {FastHeader(201), Le16(0), Le16(40), block, Le16(3), Text("uid"), Le16(5), Text("A1,A2")});
  EXPECT_EQ(Hex(Fast(t)), Hex(fast));
  LCTraderInfo fromFast;
  ReadFast(fromFast, fast);
  EXPECT_EQ(fromFast.szBofAccount, "A1,A2");
  EXPECT_EQ(Fast(fromFast), fast);

  ReadThroughRegistry<LCTraderInfo>(Named(t), [&](LCTraderInfo& back) {
    EXPECT_EQ(back.sUserId, "uid");
    EXPECT_EQ(Fast(back), fast);
  });
}

TEST(LCProductLimit, ProductTravelsNestedInBothForms) {
  LCProductLimit p;
  p.stProduct.srs_exch_id = 4;
  std::strcpy(p.stProduct.prod_chr, "FDAX");
  p.iMaxPos = 50;
  p.eTradeOut = LC_TRADEOUT_YES;
  LCProductLimit fromFast;
  ReadFast(fromFast, Fast(p));
  // Equal bytes cover the nested product too, since it is part of the fast form of p.
  EXPECT_EQ(Fast(fromFast), Fast(p));
  ReadThroughRegistry<LCProductLimit>(Named(p), [&](LCProductLimit& back) {
    EXPECT_STREQ(back.stProduct.prod_chr, "FDAX");
    EXPECT_EQ(back.eTradeOut, LC_TRADEOUT_YES);
    EXPECT_EQ(Fast(back), Fast(p));
  });
}

TEST(LCPrice, RegisteredAndRoundTrips) {
  LCPrice p;
  p.precision = 2;
  p.decimals = 3;
  // A negative value checks that the sign survives the four-byte encoding.
  p.value = -12345;
  EXPECT_EQ(Hex(Named(p)), Hex(Cat({NamedHeader(209), {0x00}, Le32(2), Le32(3), Le32(-12345)})));
  ReadThroughRegistry<LCPrice>(Named(p), [&](LCPrice& back) { EXPECT_EQ(back.value, -12345); });
}

}  // namespace
}  // namespace kx_trading_test
