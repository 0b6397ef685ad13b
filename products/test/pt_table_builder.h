// Product tables for the product-table protocol tests and fuzz target: a tick table "T1" of two
// bands and products named "P<type>_<nnn>" whose margin, alias and description follow their number.
#pragma once

#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "products/product_table.h"
#include "products/tick_table.h"

namespace kx_products_test {

inline kx_core_ns::TickTable TickTableT1() {
  kx_core_ns::TickTable tick;
  std::snprintf(tick.szName, sizeof tick.szName, "T1");
  tick.iNumEntries = 2;
  tick.pTickItem[0].iPrice = 100;
  tick.pTickItem[0].iTicks = 1;
  tick.pTickItem[1].iPrice = 500;
  tick.pTickItem[1].iTicks = 5;
  return tick;
}

inline kx_core_ns::ProductRecord NumberedProduct(int32_t exchange, int32_t type, int i) {
  kx_core_ns::ProductRecord r;
  r.id.srs_exch_id = exchange;
  r.id.prod_type = type;
  std::snprintf(r.id.prod_chr, sizeof r.id.prod_chr, "P%d_%03d", type, i);
  r.margin = 100 + i;
  r.pointValue = 10;
  r.pvDecimals = 0;
  r.precision = 2;
  r.roundLot = 1;
  r.baseTick.n = 1;
  r.baseTick.d = 100;
  std::snprintf(r.tickTable, sizeof r.tickTable, "T1");
  std::snprintf(r.currency, sizeof r.currency, "USD");
  std::snprintf(r.alias, sizeof r.alias, "A%d", i);
  std::snprintf(r.description, sizeof r.description, "Product %d of type %d", i, type);
  return r;
}

// The exchange's table: tick table T1, `perType` products of each listed type, the counter and
// the mask PT_MARGIN | PT_MAX_BIT.
inline void BuildTable(int32_t exchange, const std::vector<std::pair<int32_t, int>>& perType,
                       int32_t counter) {
  using namespace kx_core_ns;
  PTAddTickTable(exchange, TickTableT1(), true);
  ProductTable* table = _GetProductTable(exchange, PT_CREATE_TABLE);
  for (const auto& [type, count] : perType)
    for (int i = 0; i < count; ++i) PTAddProduct(table, NumberedProduct(exchange, type, i));
  PTSetUpdateCounter(exchange, counter);
  PTSetFieldMask(exchange, PT_MARGIN | PT_MAX_BIT);
}

}  // namespace kx_products_test
