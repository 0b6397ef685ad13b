/*
 * Pins the byte form of the product-table messages, so that a changed field order, width or header
 * code fails a comparison. The expected bytes are put together by hand from small pieces and
 * compared with what an object writes; most are then read back and the fields checked. Lists are
 * compared with the bytes of their elements. The last two tests cover the fast form, which these
 * classes refuse, and the copy they must have registered.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "messages/trading/test/wire.h"
#include "products/prod_tbl_reply.h"
#include "products/tick_table.h"
#include "stream/payload_copy.h"
#include "stream/stream_exceptions.h"

namespace kx_trading_test {
namespace {

using kx_core_ns::ProdTblData;
using kx_core_ns::ProdTblReply;
using kx_core_ns::SAR_ProdTblReply;
using kx_core_ns::SAR_TickTablePS;
using kx_core_ns::Tick;
using kx_core_ns::TickTable;

// Nine bytes a band: a zero byte, then price and ticks as four little-endian bytes each, so ticks
// of -5 go out as FB FF FF FF.
Bytes TickBytes(int32_t price, int32_t ticks) { return Cat({{0x00}, Le32(price), Le32(ticks)}); }

TEST(ProdTblMessages, TickAndTickTableGoldenBytes) {
  Tick tick;
  tick.iPrice = 1000;
  tick.iTicks = -5;
  EXPECT_EQ(Named(tick), Cat({NamedHeader(225), TickBytes(1000, -5)}));

  // Three bands in use still send all twenty.
  TickTable table;
  std::strcpy(table.szName, "BUND");
  table.iNumEntries = 3;
  for (int i = 0; i < 3; ++i) {
    table.pTickItem[i].iPrice = 100 * (i + 1);
    table.pTickItem[i].iTicks = i + 1;
  }
  // The count ahead of the bands is the size of the array, 20, while iNumEntries goes out
  // separately as 3; bands 3 to 19 follow as zeros.
  Bytes bands = Compressed(uint32_t{20});
  for (int i = 0; i < 20; ++i)
    bands = Cat({bands, i < 3 ? TickBytes(100 * (i + 1), i + 1) : TickBytes(0, 0)});
  const Bytes expected = Cat({NamedHeader(227), {0x00}, Chars("BUND"), Le32(3), bands});
  EXPECT_EQ(Named(table), expected);
  ReadNamedEverywhere<TickTable>(expected, [](TickTable& back) {
    EXPECT_STREQ(back.szName, "BUND");
    EXPECT_EQ(back.iNumEntries, 3);
    EXPECT_EQ(back.pTickItem[2].iPrice, 300);
    EXPECT_EQ(back.pTickItem[2].iTicks, 3);
  });

  // A name longer than the field is refused.
  const Bytes longName =
      Cat({NamedHeader(227), {0x00}, Chars(std::string(17, 'x')), Le32(0), bands});
  TickTable back;
  EXPECT_THROW(ReadNamed(back, longName), kx_stream_ns::StreamUnderflow);

  SAR_TickTablePS list(1);
  list.GetArray()[0] = table;
  // An element in a list has no header of its own, so the 8 header bytes of its named form are
  // skipped.
  EXPECT_EQ(Named(list),
            Cat({NamedHeader(515), {0x01}, {0x01}, Bytes(expected.begin() + 8, expected.end())}));
}

ProdTblReply SampleReply() {
  // Neighbouring numbers differ, so two of them swapped on the wire would change the bytes.
  // SampleData() repeats the values in sending order: change both together.
  ProdTblReply r;
  r.stProd.srs_exch_id = 7;
  r.stProd.prod_type = 5;
  std::strcpy(r.stProd.prod_chr, "FDAX");
  r.iMargin = 1;
  r.iPointValue = 2;
  r.iPVDecimals = 3;
  r.iProdPrecision = 4;
  r.iPrcFormat = 'F';
  r.iPrcDispType = 6;
  r.iNominator = 7;
  r.iDenominator = 8;
  r.iRoundLotQty = 9;
  r.iDeleteFlag = 1;
  std::strcpy(r.szCurrency, "EUR");
  std::strcpy(r.szTickTbl, "T1");
  std::strcpy(r.szAlias, "DAX");
  std::strcpy(r.szDescription, "Dax future");
  return r;
}

Bytes SampleData() {
  return Cat({Le32(1), Le32(2), Le32(3), Le32(4), Le32('F'), Le32(6), Le32(7), Le32(8), Le32(9),
              Le32(1), Chars("EUR"), Chars("T1"), Chars("DAX"), Chars("Dax future")});
}

TEST(ProdTblMessages, ProductGoldenBytes) {
  ProdTblData empty;
  // The 40 zeros are the ten four-byte numbers of SampleData(); the four bytes after them are the
  // empty texts, one byte each.
  EXPECT_EQ(Named(empty), Cat({NamedHeader(517), {0x00}, Zeros(40), {0, 0, 0, 0}}));

  ProdTblReply reply = SampleReply();
  const Bytes identity = Cat({{0x00}, Le32(7), {0x05}, {0x00}, Chars("FDAX")});
  const Bytes expected = Cat({NamedHeader(83), {0x00}, identity, SampleData()});
  EXPECT_EQ(Named(reply), expected);
  ReadNamedEverywhere<ProdTblReply>(expected, [](ProdTblReply& back) {
    EXPECT_EQ(back.stProd.srs_exch_id, 7);
    EXPECT_STREQ(back.stProd.prod_chr, "FDAX");
    EXPECT_EQ(back.iRoundLotQty, 9);
    EXPECT_EQ(back.iDeleteFlag, 1);
    EXPECT_STREQ(back.szDescription, "Dax future");
  });

  SAR_ProdTblReply list(2);
  list.GetArray()[0] = reply;
  const Bytes list2 = Named(list);
  ProdTblReply blank;
  // The second element was never filled, so it must equal a default reply without its header.
  const Bytes blankBytes = Named(blank);
  EXPECT_EQ(list2, Cat({NamedHeader(127),
                        {0x02},
                        {0x02},
                        Bytes(expected.begin() + 8, expected.end()),
                        Bytes(blankBytes.begin() + 8, blankBytes.end())}));
  ReadThroughRegistry<SAR_ProdTblReply>(list2, [](SAR_ProdTblReply& back) {
    ASSERT_EQ(back.GetSize(), 2u);
    EXPECT_STREQ(back.GetArray()[0].szAlias, "DAX");
  });
}

TEST(ProdTblMessages, NoFastForm) {
  Tick tick;
  ProdTblReply reply;
  EXPECT_EQ(ThrownText<std::logic_error>([&] { Fast(tick); }),
            "Faster is not supported with this object");
  EXPECT_EQ(ThrownText<std::logic_error>([&] { Fast(reply); }),
            "Faster is not supported with this object");
}

// A request or reply copies these product-table classes by their own assignment, which keeps the
// bytes of newer peers that the named form would drop; each must have registered it.
TEST(EnvelopeCopyTables, TheCopiedClassesOfThisLibraryRegisterTheirCopy) {
  // These are the header codes of SAR_ProdTblReply and TickTable in the tests above.
  for (const uint16_t code : {127, 227}) {
    SCOPED_TRACE(code);
    EXPECT_TRUE(kx_core_ns::RequestCopiesClass(code) || kx_core_ns::ReplyCopiesClass(code));
    EXPECT_NE(kx_core_ns::FindPayloadCopy(code), nullptr);
  }
}

}  // namespace
}  // namespace kx_trading_test
