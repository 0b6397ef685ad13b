// Feeds arbitrary texts to the price parsers: the first bytes choose the display type, the format
// code, the round mode and the decimals; the rest is the text. A parser may refuse the text
// (KXTick::Ex) but must never read past it; a price it accepts formats without failing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "products/tick_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kx_core_ns;
  if (size < 3) return 0;
  KXTick::RegisterTickTypes();
  const auto type = static_cast<PriceDisplayType>(data[0] % KXTick::kDisplayTypes);
  const char* code = (data[1] & 1) != 0 ? "F" : "D";
  const int decimals = (data[1] >> 1) % 12;
  const auto mode = static_cast<TickRoundMode>(data[2] % 5);
  const std::string text(reinterpret_cast<const char*>(data + 3), size - 3);
  const int32_t den = KXTick::Denominator(type, decimals);
  try {
    const int64_t price = KXTick::TypeEntry(type).parser(den, code, text, &mode);
    (void)KXTick::TypeEntry(type).formatter(den, decimals, code, price, 0, false);
  } catch (const KXTick::Ex&) {
  }
  return 0;
}
