/*
 * Checks the limit messages whose header adds m_pid and two addresses, along with their lists, the
 * delete request and the fixed arrays. Messages are encoded and decoded in memory, and some tests
 * alter or build the bytes by hand to act as a newer peer or a faulty sender. A recurring subject
 * is what becomes of unknown trailing bytes: assignment and the fast form pass them on, while the
 * named form and an answer built from a received header leave them out.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "messages/trading/test/wire.h"
#include "risk/lc_exch_trader_limit_list.h"
#include "risk/lc_product_limit_list.h"
#include "risk/lc_trader_limit.h"
#include "risk/sar_lc_records.h"
#include "risk/trader_limit.h"
#include "risk/trd_limit_del.h"
#include "stream/payload_copy.h"
#include "stream/stream_exceptions.h"

namespace kx_trading_test {
namespace {

using namespace kx_deprecated_core_ns;
using kx_stream_ns::StreamUnderflow;

in_addr Ip(uint32_t hostOrder) {
  in_addr a;
  a.s_addr = htonl(hostOrder);
  return a;
}

// The fast bytes that follow the Header's own fast form.
Bytes AfterHeader(Streamable& message) {
  // The size is measured on a default Header instead of being a constant, so it follows changes to
  // that class. This relies on the message starting with those bytes and on their number not
  // depending on the field values.
  kx_core_ns::Header header;
  const Bytes all = Fast(message);
  const size_t headerSize = Fast(header).size();
  return Bytes(all.begin() + headerSize, all.end());
}

TEST(TrdLimitHeader, FromHeaderStartsAtZeroAndAnswersCopyPidAndAddressesNotTails) {
  kx_core_ns::Header plain;
  plain.trnCode = 5;
  TrdLimitHeader fromPlain(plain);
  EXPECT_EQ(fromPlain.trnCode, 5);
  EXPECT_EQ(fromPlain.m_pid, 0);
  EXPECT_EQ(fromPlain.GetIP().s_addr, 0u);
  EXPECT_EQ(fromPlain.GetClientIP().s_addr, 0u);

  // A list from a newer peer: its limit block carries extra bytes.
  LCExchTraderLimitList received;
  LCExchTraderLimitList sent;
  sent.m_pid = 77;
  sent.SetIP(Ip(0x0A000001));
  sent.SetClientIP(Ip(0x0A000002));
  Bytes fast = Fast(sent);
  // The limit block grows from 12 to 14 bytes.
  const size_t at = Fast(plain).size();
  // The length stands in front of the limit block, low byte first, so one changed byte turns 12
  // (m_pid and two addresses of four bytes each) into 14.
  fast[at] = 14;
  // The extra bytes go behind the 2 length bytes and the 12 known ones; placed earlier they would
  // shift the addresses.
  fast.insert(fast.begin() + at + 2 + 12, {0xEE, 0xFF});
  ReadFast(received, fast);
  EXPECT_EQ(received.LimitBlock::Extension(), (Bytes{0xEE, 0xFF}));
  EXPECT_EQ(received.m_pid, 77);
  LCTraderLimit answer(received);
  EXPECT_EQ(answer.m_pid, 77);
  EXPECT_EQ(answer.GetIP().s_addr, Ip(0x0A000001).s_addr);
  EXPECT_TRUE(answer.IsClientIP(Ip(0x0A000002)));
  EXPECT_FALSE(answer.IsClientIP(Ip(0x0A000001)));
  EXPECT_TRUE(answer.LimitBlock::Extension().empty());
}

TEST(LCExchTraderLimitList, EmptyAndFilledListsInBothForms) {
  LCExchTraderLimitList list;
  list.m_pid = 3;
  list.SetIP(Ip(0x01020304));
  EXPECT_EQ(Hex(AfterHeader(list)),
            Hex(Cat({Le16(12), Le32(3), {1, 2, 3, 4}, Zeros(4), Le16(0), Le16(0)})));
  const Bytes named = Named(list);
  // Only the last 15 bytes are compared (4 + 5 + 5 + 1), because the header's named fields come
  // before them.
  const Bytes tail = Cat({Le32(3), {0x00, 1, 2, 3, 4}, {0x00, 0, 0, 0, 0}, {0x00}});
  EXPECT_EQ(Hex(Bytes(named.end() - tail.size(), named.end())), Hex(tail));

  list.exchTraderVec.resize(2);
  // Element 0 keeps its defaults, so a changed order or a dropped empty element would be noticed.
  list.exchTraderVec[1].iExchange = 9;
  std::strcpy(list.exchTraderVec[1].szTrader, "T1");
  LCExchTraderLimitList fromFast;
  ReadFast(fromFast, Fast(list));
  ASSERT_EQ(fromFast.exchTraderVec.size(), 2u);
  EXPECT_EQ(Fast(fromFast), Fast(list));
  ReadThroughRegistry<LCExchTraderLimitList>(Named(list), [&](LCExchTraderLimitList& back) {
    // ASSERT returns from the lambda only, which is enough to keep the index below in range.
    ASSERT_EQ(back.exchTraderVec.size(), 2u);
    EXPECT_STREQ(back.exchTraderVec[1].szTrader, "T1");
    EXPECT_EQ(Fast(back), Fast(list));
  });
}

TEST(TraderLimit, CreditTailForwardedInFastFormOnly) {
  const Bytes tail = {0xAA, 0xBB, 0xCC};
  LCCreditLimit longer;
  longer.iCredit = 10;
  const Bytes own = Fast(longer);
  // Gives the record a 3-byte tail: the first 12 bytes of its own encoding are replaced so that
  // the length says 71 instead of 68.
  ReadFast(longer,
           Cat({FastHeader(203), Le16(0), Le16(71), Bytes(own.begin() + 12, own.end()), tail}));
  ASSERT_EQ(longer.Extension(), tail);
  TraderLimit message;
  message.stCreditLimit = longer;
  message.stTraderInfo.szBofAccount = "ACC";
  TraderLimit fromFast;
  ReadFast(fromFast, Fast(message));
  EXPECT_EQ(fromFast.stCreditLimit.Extension(), tail);
  EXPECT_EQ(fromFast.stTraderInfo.szBofAccount, "ACC");
  ReadThroughRegistry<TraderLimit>(Named(message), [&](TraderLimit& back) {
    EXPECT_EQ(back.stCreditLimit.iCredit, 10);
    EXPECT_TRUE(back.stCreditLimit.Extension().empty());
  });
}

TEST(TrdLimitDel, KeyAndAdministratorRoundTrip) {
  TrdLimitDel del;
  std::strcpy(del.szTrader, "MEMGRPTRD");
  std::strcpy(del.szAdmin, "root");
  const Bytes fast = Fast(del);
  // 66 is the two-byte length plus two fields of 32 bytes.
  EXPECT_EQ(Hex(Bytes(fast.end() - 66, fast.end())),
            Hex(Cat({Le16(64), Field("MEMGRPTRD", 32), Field("root", 32)})));
  ReadThroughRegistry<TrdLimitDel>(Named(del), [&](TrdLimitDel& back) {
    EXPECT_STREQ(back.szTrader, "MEMGRPTRD");
    EXPECT_STREQ(back.szAdmin, "root");
  });
}

TEST(SAR_LCExchTrader, FactoryArrayCarriesThirtyNineDefaultsAndRefusesExcessCount) {
  SAR_LCExchTrader array;
  const Bytes named = Named(array);
  LCExchTrader element;
  const Bytes one = Nested(element);
  // Two counts follow the class header, the size of the array and the number of items sent. Both
  // are 39 for a default array, and 39 encoded elements come after them.
  const Bytes expected =
      Cat({NamedHeader(135), Compressed(uint32_t{39}), Compressed(uint32_t{39})});
  ASSERT_EQ(named.size(), expected.size() + 39 * one.size());
  EXPECT_EQ(Bytes(named.begin(), named.begin() + expected.size()), expected);

  // Announces an array of 1 but sends 2 items. Storing the second would write behind the array, so
  // the read must throw.
  const Bytes excess =
      Cat({NamedHeader(135), Compressed(uint32_t{1}), Compressed(uint32_t{2}), one, one});
  SAR_LCExchTrader back;
  const std::string text = ThrownText<StreamUnderflow>([&] { ReadNamed(back, excess); });
  EXPECT_NE(text.find("attempt to extract more items than available storage. # in stream=2"),
            std::string::npos)
      << text;
  SAR_LCProductLimit products;
  const Bytes productsNamed = Named(products);
  // The counts start behind the 8-byte header, and 11 takes one byte when compressed, so bytes 8
  // and 9 hold both.
  EXPECT_EQ(Bytes(productsNamed.begin() + 8, productsNamed.begin() + 10),
            Cat({Compressed(uint32_t{11}), Compressed(uint32_t{11})}));
}

// A request or reply copies these limit classes by their own assignment, which keeps
// the bytes of newer peers that the named form would drop; each must have registered it.
TEST(EnvelopeCopyTables, TheCopiedClassesOfThisLibraryRegisterTheirCopy) {
  for (const uint16_t code : {49, 97, 135, 137}) {
    SCOPED_TRACE(code);
    EXPECT_TRUE(kx_core_ns::RequestCopiesClass(code) || kx_core_ns::ReplyCopiesClass(code));
    // A null result means that no copy is registered for the class code.
    EXPECT_NE(kx_core_ns::FindPayloadCopy(code), nullptr);
  }
}

}  // namespace
}  // namespace kx_trading_test
