/*
 * Fixes the wire form of a single price and of a series price, which joins a series to an array of
 * prices. Expected streams are put together by hand, compared with what the writer yields, and
 * read back. Two settings steer a series price: abbreviate decides how much of the series is sent
 * and whether prices take the compact form, and sendValidPricesOnly leaves out prices without a
 * value. The count in arraySize is separate from the storage that PriceAt provides, so tests set
 * both before writing.
 */
#include "messages/trading/price.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "messages/trading/test/wire.h"
#include "stream/stream_exceptions.h"

namespace kx_trading_test {
namespace {

using kx_core_ns::Price;
using kx_core_ns::SeriesPrice;
using kx_stream_ns::StreamUnderflow;

// A price holding this value counts as having none, and a series price that sends valid prices
// only skips it.
constexpr int32_t kNoPrice = Price::kNoPrice;

// hasPrecision is left at its default, which the writer treats as set; a test that wants a price
// without precision must clear it afterwards.
Price MakePrice(char type, int32_t precision, int32_t decimals, int32_t value) {
  Price p;
  p.charId = type;
  p.precision = precision;
  p.decimals = decimals;
  p.value = value;
  return p;
}

Bytes NamedPrice(int8_t idOnWire, int32_t precisionOnWire, int32_t decimals, int32_t value) {
  // The value is encoded from 64 bits although the field has 32, which is why a reader can meet a
  // value too large for it.
  return Cat({Compressed(idOnWire), Compressed(precisionOnWire), Compressed(decimals),
              Compressed(int64_t{value})});
}

TEST(Price, TypesFromEightOnTravelEscapedInThePrecision) {
  // An escaped type is sent as '&', and the real character moves into the low byte of the
  // precision, whose own value shifts up by 8 bits. For 'A' (0x41) with precision 4 that gives 4 *
  // 256 + 0x41 = 0x441.
  struct Case {
    char type;
    int8_t idOnWire;
    int32_t precisionOnWire;
  } const cases[] = {
      {'2', '2', 4},
      {'A', '&', 0x441},
      {'&', '&', 0x426},  // '&' itself is escaped, or it would read back as another type
      {'\xF0', -16, 4},   // a negative character is below '8'
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Price p = MakePrice(c.type, 4, 2, 12345);
    const Bytes named =
        Cat({NamedHeader(185), {0x00}, NamedPrice(c.idOnWire, c.precisionOnWire, 2, 12345)});
    EXPECT_EQ(Named(p), named);
    ReadNamedEverywhere<Price>(named, [&](Price& back) {
      EXPECT_EQ(back.charId, c.type);
      EXPECT_EQ(back.precision, 4);
      EXPECT_EQ(back.decimals, 2);
      EXPECT_EQ(back.value, 12345);
      EXPECT_TRUE(back.hasPrecision);
    });
  }
}

TEST(Price, ReadingRefusesValuesBeyondTheirFields) {
  // The type must fit a signed byte, whose largest value is 127, so 200 is refused.
  const Bytes bigType = Cat({NamedHeader(185),
                             {0x00},
                             Compressed(int32_t{200}),
                             Compressed(1),
                             Compressed(0),
                             Compressed(int64_t{0})});
  // Here the type is fine and the last value is too big: 2^33 does not fit in 32 bits.
  const Bytes bigValue = Cat({NamedHeader(185),
                              {0x00},
                              Compressed(int8_t{'2'}),
                              Compressed(1),
                              Compressed(0),
                              Compressed(int64_t{1} << 33)});
  for (const Bytes& b : {bigType, bigValue}) {
    Price p;
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { ReadNamed(p, b); }),
              "compressed value is larger than type accepts");
  }
}

TEST(Price, ClearDropsPrecisionOnly) {
  Price p = MakePrice('3', 5, 1, 9);
  p.SetAttachment(300, "x");
  // Clear resets the flag and removes the attachments, but the precision number itself stays, so
  // hasPrecision must be checked before precision is used.
  p.Clear();
  EXPECT_FALSE(p.hasPrecision);
  EXPECT_FALSE(p.HasAttachmentList());
  EXPECT_EQ(p.precision, 5);
  EXPECT_EQ(p.value, 9);
}

// A compact series price of key "K" holding `prices`.
SeriesPrice Compact(std::initializer_list<Price> prices) {
  SeriesPrice sp;
  sp.abbreviate = SeriesPrice::kCompactKey;
  std::strcpy(sp.srs.seriesKey, "K");
  // PriceAt provides the slot and does not count it, so arraySize is raised here for each price.
  for (const Price& p : prices) sp.PriceAt(sp.arraySize++) = p;
  return sp;
}

Bytes CompactHead(uint8_t count) {
  // Abbreviation 3 is the compact form: the key and a one-byte count follow at once, with no
  // product and no update sequence.
  return Cat({NamedHeader(187), {0x00}, Le32(3), Chars("K"), {count}});
}

TEST(SeriesPrice, CompactPriceForms) {
  Price plain = MakePrice('2', 7, 3, 150);
  plain.hasPrecision = false;
  Price precise = MakePrice('2', 7, 3, 150);
  Price letter = MakePrice('L', 4, 2, -5);
  Price letterNoPrecision = MakePrice('L', 4, 2, -5);
  letterNoPrecision.hasPrecision = false;
  SeriesPrice sp = Compact({plain, precise, letter, letterNoPrecision});
  // The top bit of the type byte marks a precision: '2' is 0x32 without and 0xB2 with. An escaped
  // letter is always 0xA6 ('&' plus that bit), because the precision word must follow to carry the
  // letter; there the top bit of the word says whether the price has a precision. The final zero
  // means that no price has attachments.
  const Bytes named = Cat({CompactHead(4),
                           {0x32},
                           Compressed(150),
                           {0xB2},
                           Compressed(150),
                           Compressed(7),
                           Le32(3),
                           {0xA6},
                           Compressed(-5),
                           Compressed(static_cast<int32_t>(0x80000000u | 0x400 | 'L')),
                           Le32(2),
                           {0xA6},
                           Compressed(-5),
                           Compressed(0x400 | 'L'),
                           Le32(2),
                           {0x00}});
  EXPECT_EQ(Named(sp), named);

  // Precision and decimals that are not sent stay as they were.
  SeriesPrice back;
  // The seeded 11 and 6 differ from the writer's 7 and 3, so a reader that invented or reset these
  // fields would be noticed.
  back.PriceAt(0) = MakePrice('9', 11, 6, 0);
  ReadNamed(back, named);
  ASSERT_EQ(back.arraySize, 4);
  const Price* p = back.prices.m_pArray;
  EXPECT_EQ(p[0].charId, '2');
  EXPECT_FALSE(p[0].hasPrecision);
  EXPECT_EQ(p[0].precision, 11);
  EXPECT_EQ(p[0].decimals, 6);
  EXPECT_EQ(p[0].value, 150);
  EXPECT_TRUE(p[1].hasPrecision);
  EXPECT_EQ(p[1].precision, 7);
  EXPECT_EQ(p[2].charId, 'L');
  EXPECT_TRUE(p[2].hasPrecision);
  EXPECT_EQ(p[2].precision, 4);
  EXPECT_EQ(p[2].value, -5);
  EXPECT_EQ(p[3].charId, 'L');
  EXPECT_FALSE(p[3].hasPrecision);
  // The number arrives although the flag is off, since the escaped form sends the precision word
  // in either case.
  EXPECT_EQ(p[3].precision, 4);
}

TEST(SeriesPrice, CompactAttachmentsTravelByPosition) {
  Price plain = MakePrice('1', 1, 0, 5);
  plain.hasPrecision = false;
  Price marked = plain;
  marked.SetAttachment(300, "ab");
  SeriesPrice sp = Compact({plain, plain, marked, plain});
  const Bytes one = Cat({{0x31}, Compressed(5)});
  // Behind the prices come the number of prices with attachments (1), the zero-based position of
  // that price (2), its entry count (1) and the entry. Prices without attachments cost nothing
  // extra.
  const Bytes named =
      Cat({CompactHead(4), one, one, one, one, {0x01}, {0x02}, {0x01}, Entry(300, Text("ab"))});
  EXPECT_EQ(Named(sp), named);
  ReadNamedEverywhere<SeriesPrice>(named, [](SeriesPrice& back) {
    ASSERT_EQ(back.arraySize, 4);
    std::string v;
    EXPECT_TRUE(back.prices.m_pArray[2].GetAttachment(300, v));
    EXPECT_EQ(v, "ab");
    EXPECT_FALSE(back.prices.m_pArray[1].HasAttachmentList());
  });
}

TEST(SeriesPrice, MoreThan255PricesAreRefusedWhereCountsAreBytes) {
  SeriesPrice compact = Compact({});
  compact.arraySize = 256;
  // Called only for its effect: it provides storage up to the last slot, so that the writer has
  // 256 prices behind the count.
  compact.PriceAt(255);
  EXPECT_THROW((void)Named(compact), StreamUnderflow);

  SeriesPrice valid;
  valid.sendValidPricesOnly = true;
  valid.arraySize = 256;
  // A single value is set, yet the write is refused; having few prices to send does not lift the
  // limit.
  valid.PriceAt(255).value = 1;
  EXPECT_THROW((void)Named(valid), StreamUnderflow);
  // 255 is the largest number one byte can hold and is still accepted. The price in slot 255 now
  // lies beyond the count.
  valid.arraySize = 255;
  EXPECT_NO_THROW((void)Named(valid));
}

TEST(SeriesPrice, DefaultWritesZeroAndReadsBackWithoutPrices) {
  SeriesPrice sp;
  // Abbreviation 0 sends the whole series nested, followed by an update sequence of 0 and a price
  // count of 0.
  const Bytes named = Cat({NamedHeader(187), {0x00}, Le32(0), Nested(sp.srs), {0x00}, {0x00}});
  EXPECT_EQ(Named(sp), named);
  ReadNamedEverywhere<SeriesPrice>(named, [](SeriesPrice& back) {
    EXPECT_EQ(back.arraySize, 0);
    EXPECT_EQ(back.prices.m_pArray, nullptr);
  });
}

TEST(SeriesPrice, NegativePriceCountIsRefused) {
  SeriesPrice sp;
  // This form has a compressed count, which can be negative, unlike the count byte of the compact
  // form. After the key come the sequence 0 and the count -3.
  const Bytes named = Cat({NamedHeader(187), {0x00}, Le32(7), Chars("K"), {0x00}, Compressed(-3)});
  EXPECT_THROW(ReadNamed(sp, named), StreamUnderflow);
  // The count must not be stored before it is checked, or the object would be left claiming -3
  // prices.
  EXPECT_EQ(sp.arraySize, 0);
}

TEST(SeriesPrice, ValidOnlySendsPricesWithValuesWithoutPositions) {
  SeriesPrice sp;
  sp.abbreviate = SeriesPrice::kProductAndKey;
  sp.srs.prod.srs_exch_id = 4;
  std::strcpy(sp.srs.seriesKey, "K");
  sp.updateSeq = 6;
  sp.sendValidPricesOnly = true;
  sp.arraySize = 5;
  for (int i = 0; i < 5; ++i) sp.PriceAt(i) = MakePrice('1', 1, 0, kNoPrice);
  sp.PriceAt(0).value = 10;
  sp.PriceAt(3).value = 40;
  // Of five slots only 0 and 3 have a value, so the count is 2. The zero byte before each price is
  // its own attachment count, and no slot number is sent.
  const Bytes named = Cat({NamedHeader(187),
                           {0x00},
                           Le32(1),
                           Nested(sp.srs.prod),
                           Chars("K"),
                           Compressed(6),
                           Compressed(2),
                           {0x00},
                           NamedPrice('1', 1, 0, 10),
                           {0x00},
                           NamedPrice('1', 1, 0, 40)});
  EXPECT_EQ(Named(sp), named);
  ReadNamedEverywhere<SeriesPrice>(named, [](SeriesPrice& back) {
    EXPECT_EQ(back.updateSeq, 6);
    EXPECT_EQ(back.srs.prod.srs_exch_id, 4);
    ASSERT_EQ(back.arraySize, 2);
    EXPECT_EQ(back.prices.m_pArray[0].value, 10);
    // The value from slot 3 arrives in slot 1: a reader cannot tell where a price stood, so this
    // form suits only receivers that do not rely on positions.
    EXPECT_EQ(back.prices.m_pArray[1].value, 40);
  });
}

TEST(SeriesPrice, AbbreviationsReadAndCopyOnlyTheirPartsOfTheSeries) {
  SeriesPrice sp;
  sp.abbreviate = SeriesPrice::kProductCharsAndKey;
  std::strcpy(sp.srs.prod.prod_chr, "FDAX");
  std::strcpy(sp.srs.seriesKey, "K9");
  // Exchange and strike are not part of this abbreviation. They are set to show that neither the
  // stream nor a copy picks them up.
  sp.srs.prod.srs_exch_id = 4;
  sp.srs.strike = 99;
  const Bytes named = Named(sp);
  EXPECT_EQ(named, Cat({NamedHeader(187),
                        {0x00},
                        Le32(2),
                        Chars("FDAX"),
                        Chars("K9"),
                        Compressed(0),
                        Compressed(0)}));

  SeriesPrice back;
  // Parts that are not sent keep what the reader held before, so an object that is reused still
  // shows its old exchange and strike.
  back.srs.prod.srs_exch_id = 7;
  back.srs.strike = 5;
  ReadNamed(back, named);
  EXPECT_STREQ(back.srs.prod.prod_chr, "FDAX");
  EXPECT_STREQ(back.srs.seriesKey, "K9");
  EXPECT_EQ(back.srs.prod.srs_exch_id, 7);
  EXPECT_EQ(back.srs.strike, 5);

  // The copy constructor follows abbreviate as well, but starts from a new object, so the parts
  // left out are 0 and not 4 and 99.
  SeriesPrice copy(sp);
  EXPECT_STREQ(copy.srs.prod.prod_chr, "FDAX");
  EXPECT_EQ(copy.srs.prod.srs_exch_id, 0);
  EXPECT_EQ(copy.srs.strike, 0);
}

TEST(SeriesPrice, ClearKeepsSeriesAndPriceCount) {
  SeriesPrice sp;
  std::strcpy(sp.srs.seriesKey, "K");
  sp.updateSeq = 3;
  sp.arraySize = 2;
  sp.PriceAt(1) = MakePrice('1', 1, 0, 8);
  sp.SetAttachment(300, "x");
  // Clear reaches into the stored prices too: slot 1 loses its precision flag but keeps the value
  // 8. Code that reuses the object must reset arraySize itself.
  sp.Clear();
  EXPECT_EQ(sp.updateSeq, 0);
  EXPECT_EQ(sp.arraySize, 2);
  EXPECT_FALSE(sp.prices.m_pArray[1].hasPrecision);
  EXPECT_EQ(sp.prices.m_pArray[1].value, 8);
  EXPECT_STREQ(sp.srs.seriesKey, "K");
  EXPECT_FALSE(sp.HasAttachmentList());
}

}  // namespace
}  // namespace kx_trading_test
