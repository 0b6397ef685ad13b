/*
 * Checks the wire forms of a product identifier, its list and a tick price, along with the
 * ordering of products. Named streams use compressed numbers and counted strings, while fast
 * streams send a memory block behind its length, which lets peers with shorter or longer blocks
 * talk to each other. Bytes beyond the known block are kept as an extension and sent on again;
 * assignment carries them along and copy construction does not.
 */
#include "messages/trading/prod_id.h"

#include <gtest/gtest.h>

#include <cstring>

#include "messages/trading/test/wire.h"
#include "messages/trading/tick_price.h"
#include "stream/stream_exceptions.h"

namespace kx_trading_test {
namespace {

using kx_core_ns::ProdID;
using kx_core_ns::SAR_ProdID;
using kx_core_ns::TickPrice;

ProdID Product(int32_t exchange, int32_t type, const char* chars) {
  ProdID p;
  p.srs_exch_id = exchange;
  p.prod_type = type;
  // The array has 16 bytes and strncpy fills the rest with zeros, which the golden blocks rely on.
  // Only texts of up to 15 characters leave a terminator.
  std::strncpy(p.prod_chr, chars, sizeof p.prod_chr);
  return p;
}

TEST(ProdID, NamedFormGoldenBytes) {
  ProdID empty;
  EXPECT_EQ(Named(empty), Cat({NamedHeader(153), {0x00}, Le32(0), {0x00, 0x00, 0x00}}));

  ProdID p = Product(7, 5, "FDAX");
  p.prod_group = {2, 9};
  p.SetAttachment(300, "ab");
  // After the single attachment come the exchange in four bytes, the type, the group count with
  // two groups of four bytes each, and the length 4 before the characters.
  const Bytes expected = Cat({NamedHeader(153),
                              {0x01},
                              Entry(300, Text("ab")),
                              Le32(7),
                              {0x05},
                              {0x02},
                              Le32(2),
                              Le32(9),
                              {0x04},
                              Text("FDAX")});
  EXPECT_EQ(Named(p), expected);

  ReadNamedEverywhere<ProdID>(expected, [](ProdID& back) {
    EXPECT_EQ(back.srs_exch_id, 7);
    EXPECT_EQ(back.prod_type, 5);
    EXPECT_STREQ(back.prod_chr, "FDAX");
    EXPECT_EQ(back.prod_group, (std::vector<int32_t>{2, 9}));
    std::string v;
    EXPECT_TRUE(back.GetAttachment(300, v));
    EXPECT_EQ(v, "ab");
  });
}

TEST(ProdID, FastFormGoldenBytesAndBlockLengths) {
  ProdID p = Product(7, 5, "FDAX");
  p.prod_group = {2, 9};
  // The block is 4 + 4 + 16 = 24 bytes, with "FDAX" padded by 12 zeros. The groups vary in number,
  // so they follow the block with a count of their own.
  const Bytes block = Cat({Le32(7), Le32(5), Text("FDAX"), Zeros(12)});
  const Bytes fast = Cat({FastHeader(153), Le16(0), Le16(24), block, Le16(2), Le32(2), Le32(9)});
  EXPECT_EQ(Fast(p), fast);

  ProdID back;
  // Reading must replace this group, not append to it.
  back.prod_group = {1};
  ReadFast(back, fast);
  EXPECT_EQ(back.srs_exch_id, 7);
  EXPECT_STREQ(back.prod_chr, "FDAX");
  EXPECT_EQ(back.prod_group, (std::vector<int32_t>{2, 9}));

  // An older peer's 16-byte block: exchange, type and the first 8 characters.
  ProdID older = Product(1, 1, "ABCDEFGHIJKLMNO");
  // Only the bytes that arrive are overwritten: 16 - 8 leaves 8 characters, so "IJKLMNO" and its
  // terminator survive from the earlier content.
  ReadFast(older,
           Cat({FastHeader(153), Le16(0), Le16(16), Le32(3), Le32(4), Text("xyzxyzxy"), Le16(0)}));
  EXPECT_EQ(older.srs_exch_id, 3);
  EXPECT_EQ(older.prod_type, 4);
  EXPECT_EQ(std::string(older.prod_chr), "xyzxyzxyIJKLMNO");

  // A newer peer's 30-byte block: 6 bytes kept and sent on; the copy drops them.
  const Bytes extra{1, 2, 3, 4, 5, 6};
  const Bytes longer = Cat({FastHeader(153), Le16(0), Le16(30), block, extra, Le16(0)});
  ProdID newer;
  ReadFast(newer, longer);
  EXPECT_EQ(newer.Extension(), extra);
  EXPECT_EQ(Fast(newer), longer);
  ProdID copied(newer);
  EXPECT_TRUE(copied.Extension().empty());
  ProdID assigned;
  assigned = newer;
  EXPECT_EQ(Fast(assigned), longer);
}

TEST(ProdID, FastGroupsRunningOutOfData) {
  ProdID p;
  p.prod_group = {1, 2};
  Bytes fast = Fast(p);
  // The second group now has three of its four bytes, so the count of 2 promises more than the
  // stream holds.
  fast.pop_back();
  ProdID back;
  EXPECT_EQ(ThrownText<kx_stream_ns::StreamUnderflow>([&] { ReadFast(back, fast); }),
            "stream underflow: ReadFromStream - unable to retrieve data");
}

TEST(ProdID, OrderIsExchangeTypeThenCharacters) {
  struct Case {
    ProdID a, b;
    bool less;
  };
  // Products that differ only in their groups are equivalent under this order, so neither is less
  // than the other; an ordered set using it would keep just one of them.
  ProdID grouped = Product(1, 2, "AB");
  grouped.prod_group = {5};
  const Case cases[] = {
      {Product(-1, 9, "Z"), Product(0, 0, "A"), true},    // exchange, signed
      {Product(1, 2, "Z"), Product(1, 3, "A"), true},     // then type
      {Product(1, -2, "A"), Product(1, 2, "A"), true},    // type, signed
      {Product(1, 2, "AB"), Product(1, 2, "ABC"), true},  // then characters
      {Product(1, 2, "ABC"), Product(1, 2, "AB"), false},
      {Product(1, 2, "Z"), Product(1, 2, "\x80"), true},  // bytes compare unsigned
      {Product(1, 2, "AB"), grouped, false},              // groups take no part
      {grouped, Product(1, 2, "AB"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a.prod_chr) + " < " + c.b.prod_chr);
    EXPECT_EQ(c.a < c.b, c.less);
  }
}

TEST(ProdID, ListFromTheRegistryHoldsFiftyElements) {
  SAR_ProdID list(2);
  list.GetArray()[1] = Product(4, 1, "X");
  const Bytes named = Named(list);
  ReadThroughRegistry<SAR_ProdID>(named, [](SAR_ProdID& back) {
    ASSERT_EQ(back.GetSize(), 2u);
    EXPECT_EQ(back.GetArray()[1].srs_exch_id, 4);
  });
  auto* created = kx_stream_ns::CreateStreamable(kx_stream_ns::VerClsId(SAR_ProdID::kClassCode));
  auto* fresh = dynamic_cast<SAR_ProdID*>(created);
  ASSERT_NE(fresh, nullptr);
  // A list from the factory reports 50 elements before any storage exists, so its size says
  // nothing about whether it is allocated.
  EXPECT_EQ(fresh->GetSize(), 50u);
  EXPECT_FALSE(fresh->IsAllocated());
  kx_stream_ns::DestroyStreamable(created);
}

TEST(TickPrice, NamedAndFastGoldenBytes) {
  TickPrice t;
  // Neither form has an attachment count, unlike the product: the values or the block length
  // follow the header directly. A new tick price holds 0 and 1.
  EXPECT_EQ(Named(t), Cat({NamedHeader(155), {0x00, 0x01}}));
  EXPECT_EQ(Fast(t), Cat({FastHeader(155), Le16(8), Le32(0), Le32(1)}));

  t.n = 25;
  t.d = 100;
  const Bytes named = Named(t);
  EXPECT_EQ(named, Cat({NamedHeader(155), {25}, Compressed(int64_t{100})}));
  ReadNamedEverywhere<TickPrice>(named, [](TickPrice& back) {
    EXPECT_EQ(back.n, 25);
    EXPECT_EQ(back.d, 100);
  });
  t.n = -7;
  TickPrice back;
  ReadNamed(back, Named(t));
  EXPECT_EQ(back.n, -7);
}

TEST(TickPrice, NumeratorAboveTheSigned32BitRangeIsRefused) {
  // The first value is 2^31, one more than a signed 32-bit field can hold.
  const Bytes wire =
      Cat({NamedHeader(155), Compressed(int64_t{2147483648LL}), Compressed(int64_t{1})});
  TickPrice back;
  back.d = 9;
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { ReadNamed(back, wire); }),
            "compressed value is larger than type accepts");
  // The read stops at the first value, before the second is taken, so d still holds what it had.
  EXPECT_EQ(back.d, 9);
}

TEST(TickPrice, CopyDropsExtensionBytesAssignmentKeepsThem) {
  // The block length 10 covers the 8 known bytes and two more. Written again, the copy gives a
  // block of 8 and the assigned object the full 10.
  const Bytes longer = Cat({FastHeader(155), Le16(10), Le32(1), Le32(4), {7, 7}});
  TickPrice t;
  ReadFast(t, longer);
  EXPECT_EQ(t.Extension(), (Bytes{7, 7}));
  TickPrice copied(t);
  EXPECT_EQ(Fast(copied), Cat({FastHeader(155), Le16(8), Le32(1), Le32(4)}));
  TickPrice assigned;
  assigned = t;
  EXPECT_EQ(Fast(assigned), longer);
}

}  // namespace
}  // namespace kx_trading_test
