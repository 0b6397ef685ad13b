// Text forms of prices for the 60 display types: a formatter and a parser per type, reached
// through the type table, with the shared parsing helpers. Parsers read only within their text
// and throw KXTick::Ex 6 "Invalid price." where the round mode does not allow a text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "products/kx_tick.h"
#include "products/tick_conversion.h"

namespace kx_core_ns::KXTick {

using TickFormatter = std::string (*)(int32_t denominator, int32_t decimals, const char* formatCode,
                                      int64_t price, double priceValue, bool useSeparator);
using TickParser = int64_t (*)(int32_t denominator, const char* formatCode, const std::string& text,
                               const TickRoundMode* roundMode);

// The formatter, parser and tick conversion of a display type.
struct TickTypeEntry {
  TickFormatter formatter = nullptr;
  TickParser parser = nullptr;
  TickConversion conversion = nullptr;
};

// Fills the type table once; later calls do nothing.
void RegisterTickTypes();
// The entry of a display type; throws Ex 2 outside 0..59 and before registration.
const TickTypeEntry& TypeEntry(PriceDisplayType type);

// The process-wide fraction-separator flag (off unless a user of the library sets it).
void SetFractionSeparator(bool on);
bool UseFractionSeparator(bool useSeparator);

// Shared helpers, exposed for their tests.
int ParseSign(std::string_view text, size_t& pos);
// Reads at most maxDigits characters; digitsRead receives how many digits were read.
int64_t ReadDigits(std::string_view text, size_t& pos, int maxDigits, bool pad, bool allowQuote,
                   int* digitsRead = nullptr);
void CheckTrailing(std::string_view text, size_t pos, TickRoundMode roundMode);
int64_t DecimalToTicks(int sign, int32_t denominator, int64_t numerator, int64_t scale,
                       TickRoundMode roundMode);
double RoundDigit(double x);
bool AlmostEqualUlps(double a, double b);

}  // namespace kx_core_ns::KXTick
