// Tick conversions over the product-table store.
#include "products/tick_conversion.h"

#include <cstring>
#include <vector>

#include "products/product_table.h"

namespace kx_core_ns::KXTick {

namespace {

// The bands of the product's tick table, or none when it has no table (no name, "None", or a
// name its exchange does not hold).
bool ProductBands(const ProdID& product, ProductRecord& record, std::vector<TickBand>& bands) {
  if (!PTGetProductTick(product, &record)) return false;
  const char* name = record.tickTable;
  if (name[0] == '\0' || std::strcmp(name, "None") == 0) return false;
  TickTable table;
  if (!PTGetTickTable(product.srs_exch_id, name, &table)) return false;
  // The stored entry count is clamped to 0..kMaxBands, so a negative or oversized count cannot
  // drive the loop outside that range.
  const int32_t count = std::min<int32_t>(std::max<int32_t>(table.iNumEntries, 0),
                                          static_cast<int32_t>(TickTable::kMaxBands));
  for (int32_t i = 0; i < count; ++i) {
    bands.push_back({table.pTickItem[i].iPrice, table.pTickItem[i].iTicks});
  }
  return true;
}

}  // namespace

int64_t ConvertTicks(const ProdID& product, int32_t nativePrecision, const char* formatCode,
                     TickPrice* seriesTick, int64_t nativePrice, int64_t tickPrice, int32_t ticks,
                     const TickRoundMode* roundMode) {
  ProductRecord record;
  std::vector<TickBand> bands;
  const bool hasTable = ProductBands(product, record, bands);
  const int32_t multiplier = TickMultiplier(formatCode);
  // A move of one tick up or down needs a single tick size and takes the path below. Other counts,
  // zero included, go through MoveByBands when the product has a table.
  if (hasTable && ticks != 1 && ticks != -1) {
    int32_t n = seriesTick != nullptr ? seriesTick->n : 0;
    int32_t d = seriesTick != nullptr ? seriesTick->d : 0;
    CheckNativePrecision(record.baseTick.n, record.baseTick.d, nativePrecision, n, d);
    // The caller's series tick takes whatever n and d hold after CheckNativePrecision; a null
    // series tick starts both from 0.
    if (seriesTick != nullptr) {
      seriesTick->n = n;
      seriesTick->d = d;
    }
    return MoveByBands(bands, n, d, nativePrecision, multiplier, nativePrice, tickPrice, ticks,
                       roundMode);
  }
  // Without a table the bands are empty here. The size is scaled by the format code's multiplier
  // before use, so a scaled tick of 5 and ticks = 2 hand RoundToTick the price plus 10.
  const int64_t tick =
      static_cast<int64_t>(TickSizeAt(bands, nativePrice, nativePrecision, ticks > 0)) * multiplier;
  return RoundToTick(tickPrice + tick * ticks, ticks, static_cast<int32_t>(tick), roundMode);
}

int64_t ConvertTicksEvenOr25(const ProdID&, int32_t, const char*, TickPrice*, int64_t,
                             int64_t tickPrice, int32_t ticks, const TickRoundMode* roundMode) {
  // Three arguments select the other overload, so this delegates and does not recurse.
  return ConvertTicksEvenOr25(tickPrice, ticks, roundMode);
}

TickConversion ConversionOf(PriceDisplayType type) {
  // The cast names the eight-parameter overload; an overloaded function's address has no type of
  // its own inside a conditional expression.
  return type == 34 ? static_cast<TickConversion>(&ConvertTicksEvenOr25) : &ConvertTicks;
}

}  // namespace kx_core_ns::KXTick
