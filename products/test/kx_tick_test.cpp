// Tick library: denominators, the exception texts, rounding onto the grid and tick moves.
#include "products/kx_tick.h"

#include <cstdint>
#include <cstring>

#include "products/product_table.h"
#include "products/tick_format.h"

#include <gtest/gtest.h>

namespace kx_core_ns::KXTick {
namespace {

TEST(KXTick, DenominatorsOfEveryDisplayType) {
  struct Row {
    int type;
    int decimals;
    int32_t denominator;
  };
  // Type 0 takes ten to the power of its decimals from 0 to 9, so 9 gives 1000000000, a power that
  // still fits 32 bits. Negative decimals give 1, and 10 or 11 fall back to 100. Types 35 and 59
  // follow their decimals as well. Type 1 gives 256 despite its 2 decimals, and 29, 60 and -1 give
  // 1 despite theirs.
  const Row rows[] = {
      {0, 2, 100},    {0, 0, 1},      {0, -3, 1},   {0, 9, 1000000000}, {0, 11, 100},
      {0, 10, 100},   {35, 4, 10000}, {59, 1, 10},  {1, 2, 256},        {6, 0, 256},
      {33, 0, 256},   {36, 0, 256},   {37, 0, 256}, {2, 0, 800},        {13, 0, 800},
      {4, 0, 400},    {11, 0, 400},   {12, 0, 400}, {40, 0, 400},       {51, 0, 400},
      {7, 0, 100},    {8, 0, 100},    {10, 0, 200}, {34, 0, 200},       {41, 0, 200},
      {14, 0, 4},     {31, 0, 4},     {15, 0, 32},  {16, 0, 64},        {17, 0, 64},
      {30, 0, 64},    {18, 0, 128},   {19, 0, 128}, {32, 0, 128},       {38, 0, 128},
      {39, 0, 128},   {20, 0, 20},    {21, 0, 2},   {22, 0, 20000},     {45, 0, 20000},
      {47, 0, 20000}, {23, 0, 10000}, {24, 0, 10},  {25, 0, 1000},      {48, 0, 1000},
      {50, 0, 1000},  {27, 0, 40},    {57, 0, 512}, {3, 0, 1},          {5, 0, 1},
      {9, 0, 1},      {26, 0, 1},     {28, 0, 1},   {29, 3, 1},         {60, 2, 1},
      {-1, 2, 1},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Denominator(static_cast<PriceDisplayType>(r.type), r.decimals), r.denominator)
        << "type " << r.type << " decimals " << r.decimals;
  }
}

TEST(KXTick, ExceptionTextsByCode) {
  EXPECT_STREQ(Ex(6).what(), "Invalid price.");
  EXPECT_EQ(Ex(6).Text(), "Invalid price.");
  EXPECT_EQ(Ex(0).Text(), "No error.");
  // Code 8 is the last entry of the table, and its message doubles as the answer for codes beyond
  // it.
  EXPECT_EQ(Ex(8).Text(), "Tick error code out of range.");
  // Codes past the table: code 8's message, the code unchanged and an empty stored text.
  const Ex high(12);
  EXPECT_STREQ(high.what(), "Tick error code out of range.");
  EXPECT_EQ(high.Code(), 12);
  EXPECT_EQ(high.Text(), "");
  const Ex custom(5, "custom");
  // A text given by the caller replaces the table's message while the code stays, so handlers can
  // still tell errors apart by code.
  EXPECT_STREQ(custom.what(), "custom");
  EXPECT_EQ(custom.Code(), 5);
}

TEST(KXTick, TickMultiplierByFirstCharacter) {
  // Characters without a multiplier of their own, an empty code and a null pointer all count as 1,
  // so a price then moves by its plain tick.
  const std::pair<const char*, int> rows[] = {
      {"&", 4},    {"'", 2},     {")", 2},  {"*", 2},  {"-", 2},  {"0", 2},  {"+", 5},   {".", 5},
      {"1", 5},    {",", 100},   {"/", 10}, {"2", 10}, {"4", 10}, {"5", 50}, {"6", 500}, {"7", 25},
      {":", 1000}, {";", 10000}, {"(", 1},  {"3", 1},  {"8", 1},  {"9", 1},  {"D", 1},   {"", 1},
  };
  for (const auto& [code, multiplier] : rows) EXPECT_EQ(TickMultiplier(code), multiplier) << code;
  EXPECT_EQ(TickMultiplier(nullptr), 1);
}

TEST(KXTick, RoundToTickByMoveAndMode) {
  const TickRoundMode up = KX_TICK_ROUND_UP, down = KX_TICK_ROUND_DOWN,
                      nearest = KX_TICK_ROUND_NEAREST, special = KX_TICK_ROUND_SPECIAL,
                      none = KX_TICK_ROUND_NONE;
  // The price passed in has already been moved; the second argument tells the direction. An upward
  // move is rounded down and a downward one up, so 108 becomes 105 and 98 becomes 100. A price off
  // the grid thus uses its first tick to reach the next grid point.
  EXPECT_EQ(RoundToTick(103 + 5, 1, 5, &none), 105);   // +1 tick from 103
  EXPECT_EQ(RoundToTick(103 - 5, -1, 5, &none), 100);  // -1 tick from 103
  // The same rule below zero: -102 is rounded up to -100, not away from zero.
  EXPECT_EQ(RoundToTick(-97 - 5, -1, 5, &none), -100);
  EXPECT_EQ(RoundToTick(12, 0, 5, &up), 15);
  EXPECT_EQ(RoundToTick(12, 0, 5, &down), 10);
  EXPECT_EQ(RoundToTick(12, 0, 5, &nearest), 10);
  EXPECT_EQ(RoundToTick(-12, 0, 5, &nearest), -10);
  // 10 lies halfway between 8 and 12, and the tie goes to the lower point; the special mode gives
  // the same here.
  EXPECT_EQ(RoundToTick(10, 0, 4, &nearest), 8);
  EXPECT_EQ(RoundToTick(10, 0, 4, &special), 8);
  // Without rounding, a price already on the grid passes and one off it throws code 6, as below. A
  // tick of 0 means no grid, so 13 comes back unchanged.
  EXPECT_EQ(RoundToTick(10, 0, 5, &none), 10);
  EXPECT_EQ(RoundToTick(13, 0, 0, &none), 13);
  try {
    (void)RoundToTick(12, 0, 5, &none);
    FAIL() << "no exception";
  } catch (const Ex& e) {
    EXPECT_EQ(e.Code(), 6);
    EXPECT_STREQ(e.what(), "Invalid price.");
  }
}

TEST(KXTick, NativePrecisionCheckChoosesTheProductTickAndRefusesBadOnes) {
  int32_t n = 1, d = 100;
  // n and d are both input and output: they come in as the series' pair. With a product tick of
  // 1/4 they are overwritten, which is allowed because 100 is a multiple of 4.
  CheckNativePrecision(1, 4, 100, n, d);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(d, 4);
  n = 1;
  d = 50;
  // A product numerator of 0 means the product has no tick of its own, so the pair passed in
  // stays.
  CheckNativePrecision(0, 4, 100, n, d);  // the series' pair
  EXPECT_EQ(d, 50);
  try {
    n = 1;
    d = 1;
    // 100 is not a multiple of 32, so a tick of 1/32 has no whole value at this precision and is
    // refused with code 5.
    CheckNativePrecision(1, 32, 100, n, d);
    FAIL() << "no exception";
  } catch (const Ex& e) {
    EXPECT_EQ(e.Code(), 5);
    EXPECT_STREQ(e.what(),
                 "Product table denominator 32 is inconsistent with native precision 100, please "
                 "check product table.");
  }
  try {
    n = 1;
    d = 0;
    // The product gives no tick and the series' denominator is 0, so no usable pair is left; this
    // has its own code, 4.
    CheckNativePrecision(0, 4, 100, n, d);
    FAIL() << "no exception";
  } catch (const Ex& e) {
    EXPECT_EQ(e.Code(), 4);
  }
}

TEST(KXTick, EvenOr25GridOfType34) {
  const TickRoundMode up = KX_TICK_ROUND_UP, down = KX_TICK_ROUND_DOWN,
                      nearest = KX_TICK_ROUND_NEAREST, none = KX_TICK_ROUND_NONE;
  // The grid holds the even values plus 25 and 75. Around 25 the points are 24, 25 and 26, so one
  // tick from 24 gives 25 and two give 26.
  EXPECT_EQ(ConvertTicksEvenOr25(24, 1, &none), 25);
  EXPECT_EQ(ConvertTicksEvenOr25(24, 2, &none), 26);
  EXPECT_EQ(ConvertTicksEvenOr25(25, -1, &none), 24);
  EXPECT_EQ(ConvertTicksEvenOr25(27, 0, &up), 28);
  EXPECT_EQ(ConvertTicksEvenOr25(27, 0, &down), 26);
  // 51 is odd and not on the grid. It lies exactly between 50 and 52, and nearest settles the tie
  // downwards.
  EXPECT_EQ(ConvertTicksEvenOr25(51, 0, &down), 50);
  EXPECT_EQ(ConvertTicksEvenOr25(51, 0, &up), 52);
  EXPECT_EQ(ConvertTicksEvenOr25(51, 0, &nearest), 50);
  EXPECT_EQ(ConvertTicksEvenOr25(75, 0, &none), 75);
  // 27 is off the grid, so it throws without a rounding mode, while 75 above is a grid point and
  // passes.
  EXPECT_THROW((void)ConvertTicksEvenOr25(27, 0, &none), Ex);
}

TEST(KXTick, MovesThroughTickBandsCountTheBoundaryAsTheUpperBandWhenMovingUp) {
  // Each band is an upper price limit and the tick below it: 1 up to 1000, then 5 up to 100000.
  const std::vector<TickBand> bands = {{1000, 1}, {100000, 5}};
  const TickRoundMode nearest = KX_TICK_ROUND_NEAREST;
  auto move = [&](int64_t price, int32_t ticks) {
    return MoveByBands(bands, 1, 100, 100, 1, price, price, ticks, &nearest);
  };
  // The first tick goes from 999 to 1000 by 1. From 1000 upwards the tick is 5, so the other two
  // give 1005 and 1010. The move back takes 5, 5 and 1, which makes the two moves exact opposites.
  EXPECT_EQ(move(999, 3), 1010);
  EXPECT_EQ(move(1010, -3), 999);
  EXPECT_EQ(move(1012, 0), 1010);
  EXPECT_EQ(move(500, -2), 498);  // first band: all steps at once
  // The most negative count: two band steps down to the first band, then the rest at once.
  EXPECT_EQ(move(1010, INT32_MIN), 1000 - (int64_t{1} << 31) + 2);
  // Single steps look up the band tick; no bands means tick 1.
  EXPECT_EQ(TickSizeAt(bands, 1000, 100, true), 5);
  EXPECT_EQ(TickSizeAt(bands, 1000, 100, false), 1);
  // A price beyond the last band's limit gets tick 1, not the last band's 5.
  EXPECT_EQ(TickSizeAt(bands, 200000, 100, false), 1);
  EXPECT_EQ(TickSizeAt({}, 1000, 100, true), 1);
}

}  // namespace
}  // namespace kx_core_ns::KXTick

// Conversions through the product-table store: a product with a two-band tick table moves by
// bands, one with "None" or an unknown table by single steps of the multiplier.
namespace kx_core_ns::KXTick {
namespace {

TEST(KXTickConversion, ProductsMoveByTheirTickTablesOrBySingleSteps) {
  // The store is shared by the whole process, so it is emptied before the test and again at its
  // end to keep products from leaking between tests.
  ASSERT_EQ(PTClearTables(), 1);
  TickTable bands;
  std::strcpy(bands.szName, "BANDS");
  bands.iNumEntries = 2;
  bands.pTickItem[0].iPrice = 1000;
  bands.pTickItem[0].iTicks = 1;
  bands.pTickItem[1].iPrice = 100000;
  bands.pTickItem[1].iTicks = 5;
  // The same two bands as in the direct test above, now found through the table name that a
  // product record carries.
  ASSERT_EQ(PTAddTickTable(0, bands, true), 1);

  auto product = [](const char* symbol, const char* table) {
    ProductRecord r;
    r.id.srs_exch_id = 0;
    r.id.prod_type = 1;
    std::strcpy(r.id.prod_chr, symbol);
    r.baseTick.n = 1;
    r.baseTick.d = 100;
    std::strcpy(r.tickTable, table);
    std::strcpy(r.currency, "USD");
    return r;
  };
  const ProductRecord banded = product("BND", "BANDS");
  const ProductRecord plain = product("PLN", "None");
  // Names a tick table that was never added. The store still accepts the product, and the missing
  // table matters only when a price is converted.
  const ProductRecord unknown = product("UNK", "MISSING");
  for (const ProductRecord* r : {&banded, &plain, &unknown}) ASSERT_EQ(PTSetProduct(r, true), 1);

  const TickRoundMode nearest = KX_TICK_ROUND_NEAREST;
  TickPrice series;
  series.n = 1;
  series.d = 100;
  const TickConversion convert = TypeEntry(0).conversion;
  // The same moves and results as with the bands passed directly, which shows that the conversion
  // finds them by product id.
  EXPECT_EQ(convert(banded.id, 100, "D", &series, 999, 999, 3, &nearest), 1010);
  EXPECT_EQ(convert(banded.id, 100, "D", &series, 1010, 1010, -3, &nearest), 999);
  EXPECT_EQ(convert(banded.id, 100, "D", &series, 1012, 1012, 0, &nearest), 1010);
  // Single steps: the band tick at the price times the multiplier ("5" selects 50).
  EXPECT_EQ(convert(banded.id, 100, "D", &series, 1000, 1000, 1, &nearest), 1005);
  // The multiplier 50 makes the tick 50: 120 plus 50 is 170, rounded down onto the grid to 150.
  EXPECT_EQ(convert(plain.id, 100, "5", &series, 120, 120, 1, &nearest), 150);
  EXPECT_EQ(convert(unknown.id, 100, "D", &series, 120, 120, -2, &nearest), 118);
  // The type 34 conversion works on the second of the two prices, here 24, and two ticks on its
  // grid pass 25 and end at 26.
  EXPECT_EQ(TypeEntry(34).conversion(plain.id, 100, "D", &series, 0, 24, 2, &nearest), 26);
  ASSERT_EQ(PTClearTables(), 1);
}

}  // namespace
}  // namespace kx_core_ns::KXTick
