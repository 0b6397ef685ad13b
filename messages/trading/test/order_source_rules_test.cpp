/*
 * Checks how a first order source is turned into a code and a bit mask, and which flag a source
 * gets by default, by running tables of plain values through the two functions.
 */
#include "messages/trading/order_source_rules.h"

#include <gtest/gtest.h>

namespace {

using kx_core_ns::DeriveSourcesApplied;
using kx_core_ns::OrderSourceFlagDefault;

TEST(OrderSourceRules, DeriveFromAnEmptyMask) {
  struct Case {
    int32_t first;
    int32_t firstAfter;
    int16_t code;
    // 8194 is 8192 + 2, so bits 13 and 1; 524800 is bits 19 and 9. Sources 64, 70 and -1 have no
    // bit in a 64-bit mask and give 0.
    uint64_t mask;
  } const cases[] = {
      {0, 0, 0, 1},
      {1, 1, 1, 8194},
      {2, 2, 2, 8196},
      {5, 6, 6, 64},
      {7, 0, 0, 1},
      {9, 9, 19, 524800},
      {10, 10, 20, 1049600},
      {12, 12, 12, 4198400},
      {3, 3, 3, 8},
      {40, 40, 40, uint64_t{1} << 40},
      {63, 63, 63, uint64_t{1} << 63},
      {64, 64, 64, 0},
      {70, 70, 70, 0},
      {-1, -1, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    int32_t first = c.first;
    // -99 is not an expected code in the table, so an output left unwritten is noticed.
    int16_t code = -99;
    uint64_t mask = 0;
    DeriveSourcesApplied(first, code, mask);
    EXPECT_EQ(first, c.firstAfter);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(mask, c.mask);
  }
}

TEST(OrderSourceRules, ANonEmptyMaskChangesNothing) {
  int32_t first = 5;
  int16_t code = -99;
  uint64_t mask = 1;
  DeriveSourcesApplied(first, code, mask);
  EXPECT_EQ(first, 5);
  EXPECT_EQ(code, -99);
  EXPECT_EQ(mask, 1u);
}

TEST(OrderSourceRules, FlagDefault) {
  for (int32_t source = -2; source < 25; ++source) {
    const bool flagged = source == 1 || source == 2 || source == 3 || source == 6 || source == 7 ||
                         source == 10 || source == 11 || source == 12 || source == 19;
    EXPECT_EQ(OrderSourceFlagDefault(source), flagged ? 1 : 0) << source;
  }
}

}  // namespace
