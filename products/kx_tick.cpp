// Display-type denominators, the tick exception, rounding and tick conversions.
#include "products/kx_tick.h"

#include <algorithm>
#include <array>

namespace kx_core_ns::KXTick {

namespace {

// Does tick arithmetic on integer prices, with no state kept between calls. Lookups give
// denominators and multipliers, and CheckNativePrecision settles the base tick that MoveByBands
// relies on. MoveByBands walks the price through the bands and leaves the final placement to
// RoundToTick, while ConvertTicksEvenOr25 works alone on its own grid. Failures leave as Ex, whose
// code is an index into this table of texts, so the order of the entries must not change.
const std::array<const char*, 9> kCodeTexts = {
    "No error.",
    "Series is NULL.",
    "Invalid price_display_type.",
    "Invalid precision.",
    "Series numerator and/or denominator <= 0",
    "Product table denominator is inconsistent with native denominator, please check product "
    "table.",
    "Invalid price.",
    "Invalid input parameter.",
    "Tick error code out of range.",
};

constexpr int32_t kBoundaryCap = 999999900;

// C++ division truncates toward zero, which would put a negative price's lower grid point above
// it. FloorDiv(-7, 5) first gets -1, then steps down to -2.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// A band's upper boundary in native units.
int64_t NativeBoundary(const TickBand& band, int32_t nativePrecision) {
  // Widened before multiplying, since the product can exceed 32 bits. A band price of 250 (2.50)
  // at precision 10000 gives 25000.
  const int64_t boundary = static_cast<int64_t>(band.iPrice) * nativePrecision / 100;
  return std::min<int64_t>(boundary, kBoundaryCap);
}

// A band tick of zero or less counts as 1, so a step cannot vanish because of the table.
int32_t BandTick(const TickBand& band) { return std::max(band.iTicks, 1); }

}  // namespace

std::string Ex::CodeText(int32_t code) {
  if (code < 0 || code >= static_cast<int32_t>(kCodeTexts.size())) return std::string();
  return kCodeTexts[static_cast<size_t>(code)];
}

// For codes above 8 the two texts differ: with code 12, what() returns entry 8's text while Text()
// is empty. A negative code leaves both empty.
Ex::Ex(int32_t code) : std::runtime_error(CodeText(code >= 8 ? 8 : code)), m_code(code) {
  m_text = CodeText(code);
}

Ex::Ex(int32_t code, const std::string& text)
    : std::runtime_error(text), m_code(code), m_text(text) {}

// Only the first group of types reads decimals: 3 gives 1000, and 0 or less gives 1. A type
// without a case, such as 3 or 26, gets 1 rather than an error.
int32_t Denominator(PriceDisplayType type, int32_t decimals) {
  auto decimal = [decimals]() -> int32_t {
    if (decimals <= 0) return 1;
    // Ten decimals do not fit 32 bits: taken like the larger counts.
    const int32_t places = decimals >= 10 ? 2 : decimals;
    // Nine places, the most that get here, give 1000000000, which still fits 32 bits.
    int32_t value = 1;
    for (int32_t i = 0; i < places; ++i) value *= 10;
    return value;
  };
  switch (type) {
    case 0:
    case 35:
    case 42:
    case 43:
    case 44:
    case 52:
    case 53:
    case 54:
    case 55:
    case 56:
    case 58:
    case 59:
      return decimal();
    case 1:
    case 6:
    case 33:
    case 36:
    case 37:
      return 256;
    case 2:
    case 13:
      return 800;
    case 4:
    case 11:
    case 12:
    case 40:
    case 51:
      return 400;
    case 7:
    case 8:
      return 100;
    case 10:
    case 34:
    case 41:
      return 200;
    case 14:
    case 31:
      return 4;
    case 15:
      return 32;
    case 16:
    case 17:
    case 30:
      return 64;
    case 18:
    case 19:
    case 32:
    case 38:
    case 39:
      return 128;
    case 20:
      return 20;
    case 21:
      return 2;
    case 22:
    case 45:
    case 46:
    case 47:
      return 20000;
    case 23:
      return 10000;
    case 24:
      return 10;
    case 25:
    case 48:
    case 49:
    case 50:
      return 1000;
    case 27:
      return 40;
    case 57:
      return 512;
    default:
      return 1;
  }
}

int32_t TickMultiplier(const char* formatCode) {
  // Null and the empty string both end up in the default case, multiplier 1. Later characters are
  // ignored, so "25" counts as '2' and gives 10.
  const char c = formatCode != nullptr ? formatCode[0] : '\0';
  switch (c) {
    case '&':
      return 4;
    case '\'':
    case ')':
    case '*':
    case '-':
    case '0':
      return 2;
    case '+':
    case '.':
    case '1':
      return 5;
    case ',':
      return 100;
    case '/':
    case '2':
    case '4':
      return 10;
    case '5':
      return 50;
    case '6':
      return 500;
    case '7':
      return 25;
    case ':':
      return 1000;
    case ';':
      return 10000;
    default:
      return 1;
  }
}

void CheckNativePrecision(int32_t productN, int32_t productD, int32_t nativePrecision, int32_t& n,
                          int32_t& d) {
  // The product's pair is taken whole or not at all; one bad half leaves the series' values in n
  // and d. Either way d is positive before the remainder below is taken.
  if (productN > 0 && productD > 0) {
    n = productN;
    d = productD;
  } else if (!(n > 0 && d > 0)) {
    throw Ex(4);
  }
  // Native prices must hold a whole number of units per 1/d: 10000 passes with d = 16 (625 units)
  // but fails with 32. By the time this throws, n and d may already hold the product's pair.
  if (nativePrecision % d != 0) {
    throw Ex(5, "Product table denominator " + std::to_string(d) +
                    " is inconsistent with native precision " + std::to_string(nativePrecision) +
                    ", please check product table.");
  }
}

int64_t RoundToTick(int64_t price, int32_t ticks, int32_t tick, const TickRoundMode* roundMode) {
  // The zero test must come first, as it guards the remainder. A price already on the grid returns
  // here, even under a mode that rejects others.
  if (tick == 0 || price % tick == 0) return price;
  const int64_t lower = FloorDiv(price, tick) * tick;
  const int64_t upper = lower + tick;
  // With tick 5, a price of 103 moved up once arrives as 108 and becomes 105; moved down once it
  // arrives as 98 and becomes 100. An off-grid start thus reaches the next grid point and does not
  // skip past it.
  if (ticks > 0) return lower;  // moved up: the grid point at or below
  if (ticks < 0) return upper;  // moved down: the grid point at or above
  const TickRoundMode mode = roundMode != nullptr ? *roundMode : KX_TICK_ROUND_NONE;
  switch (mode) {
    case KX_TICK_ROUND_NONE:
      throw Ex(6);
    case KX_TICK_ROUND_UP:
      return upper;
    case KX_TICK_ROUND_DOWN:
      return lower;
    default:
      // Serves both remaining modes, nearest and special; a tie goes to the lower point.
      return (price - lower) <= (upper - price) ? lower : upper;
  }
}

int32_t TickSizeAt(const std::vector<TickBand>& bands, int64_t nativePrice, int32_t nativePrecision,
                   bool movingUp) {
  if (bands.empty() || nativePrecision == 0) return 1;
  const double price = static_cast<double>(nativePrice) / nativePrecision;
  for (const TickBand& band : bands) {
    const double boundary = band.iPrice / 100.0;
    // The first band not skipped wins, so bands must be in ascending order. A price exactly on a
    // boundary belongs to the band below it, unless the move is upward.
    if (price > boundary || (movingUp && price == boundary)) continue;
    return BandTick(band);
  }
  return 1;
}

// Advances two prices together: tickPrice is the result, and nativePrice is only compared with the
// band boundaries. With base 100 and bands of tick 1 up to 1.00 and tick 5 above, moving 105
// (native 10500) by -3 takes one step of 5 to 100, then two of 1 to 98.
int64_t MoveByBands(const std::vector<TickBand>& bands, int32_t n, int32_t d,
                    int32_t nativePrecision, int32_t multiplier, int64_t nativePrice,
                    int64_t tickPrice, int32_t ticks, const TickRoundMode* roundMode) {
  const size_t last = bands.size();  // index past the last band: tick size 1
  auto bandTick = [&](size_t i) { return i < last ? BandTick(bands[i]) : 1; };
  auto boundary = [&](size_t i) { return NativeBoundary(bands[i], nativePrecision); };

  size_t band = 0;
  while (band < last &&
         (nativePrice > boundary(band) || (ticks > 0 && nativePrice == boundary(band)))) {
    ++band;
  }
  // Native units in one base tick: 1/100 at precision 10000 gives 100. The division is exact only
  // if d divides the product, which CheckNativePrecision ensures.
  const int64_t base = static_cast<int64_t>(n) * nativePrecision / d;
  int64_t step = static_cast<int64_t>(bandTick(band)) * multiplier;
  int64_t nativeStep = base * step;

  if (ticks > 0) {
    for (int32_t i = 0; i < ticks; ++i) {
      if (band < last && nativePrice >= boundary(band)) {
        ++band;
        step = static_cast<int64_t>(bandTick(band)) * multiplier;
        nativeStep = base * step;
      }
      tickPrice += step;
      nativePrice += nativeStep;
    }
  } else if (band == 0) {
    // No band lies below the first, so one multiplication covers the whole move; a count of 0 adds
    // nothing and goes on to the rounding.
    tickPrice += step * ticks;
  } else {
    // In 64 bits: the most negative count has no 32-bit opposite.
    for (int64_t left = -static_cast<int64_t>(ticks); left > 0; --left) {
      // Checked before each step, so a price resting on the boundary already goes down by the
      // lower band's tick.
      if (nativePrice <= boundary(band - 1)) {
        --band;
        step = static_cast<int64_t>(bandTick(band)) * multiplier;
        nativeStep = base * step;
        if (band == 0) {
          tickPrice -= step * left;
          break;
        }
      }
      tickPrice -= step;
      nativePrice -= nativeStep;
    }
  }
  // Rounds to the step of the band used last, not the one the move began in.
  return RoundToTick(tickPrice, ticks, static_cast<int32_t>(step), roundMode);
}

int64_t ConvertTicksEvenOr25(int64_t tickPrice, int32_t ticks, const TickRoundMode* roundMode) {
  auto valid = [](int64_t v) { return v % 2 == 0 || v % 25 == 0; };
  if (ticks != 0) {
    const int64_t direction = ticks > 0 ? 1 : -1;
    int64_t wanted = ticks > 0 ? ticks : -static_cast<int64_t>(ticks);
    int64_t price = tickPrice;
    // Only valid prices use up a tick: 3 ticks up from 22 pass 23 uncounted, then count 24, 25 and
    // 26. The loop ends because every second price is even.
    while (wanted > 0) {
      price += direction;
      if (valid(price)) --wanted;
    }
    return price;
  }
  if (valid(tickPrice)) return tickPrice;
  // Odd and off the 25 grid: both neighbours are even.
  const int64_t up = tickPrice + 1;
  const int64_t down = tickPrice - 1;
  const TickRoundMode mode = roundMode != nullptr ? *roundMode : KX_TICK_ROUND_NONE;
  switch (mode) {
    case KX_TICK_ROUND_NONE:
      throw Ex(6);
    case KX_TICK_ROUND_UP:
      return up;
    case KX_TICK_ROUND_DOWN:
      return down;
    default:
      return down;  // equally near: down on a tie
  }
}

}  // namespace kx_core_ns::KXTick
