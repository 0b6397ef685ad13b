// Tick conversions over the product-table store: a price moved by ticks of its product (fixed
// steps, the bands of the product's tick table, or type 34's even-or-25 grid), with the product's
// base tick, tick table and format code looked up by identity.
#pragma once

#include <cstdint>

#include "messages/trading/prod_id.h"
#include "messages/trading/tick_price.h"
#include "products/kx_tick.h"

namespace kx_core_ns::KXTick {

using TickConversion = int64_t (*)(const ProdID& product, int32_t nativePrecision,
                                   const char* formatCode, TickPrice* seriesTick,
                                   int64_t nativePrice, int64_t tickPrice, int32_t ticks,
                                   const TickRoundMode* roundMode);

// Every display type but 34.
int64_t ConvertTicks(const ProdID& product, int32_t nativePrecision, const char* formatCode,
                     TickPrice* seriesTick, int64_t nativePrice, int64_t tickPrice, int32_t ticks,
                     const TickRoundMode* roundMode);
// Type 34: product, precision, format code and native price are not used.
int64_t ConvertTicksEvenOr25(const ProdID& product, int32_t nativePrecision, const char* formatCode,
                             TickPrice* seriesTick, int64_t nativePrice, int64_t tickPrice,
                             int32_t ticks, const TickRoundMode* roundMode);
// The conversion of a display type (type 34's grid for 34, ConvertTicks otherwise).
TickConversion ConversionOf(PriceDisplayType type);

}  // namespace kx_core_ns::KXTick
