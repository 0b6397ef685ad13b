// The price-tick library: the 60 price display types with their denominators, the library's
// exception, rounding onto a tick grid, moving a price by ticks (fixed steps, bands of a tick
// table, and the even-or-25 grid of type 34), and the native-precision check.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kx_core_ns {

enum TickRoundMode : int32_t {
  KX_TICK_ROUND_NONE = 0,  // a price off the grid is an error
  KX_TICK_ROUND_UP = 1,
  KX_TICK_ROUND_DOWN = 2,
  KX_TICK_ROUND_NEAREST = 3,
  KX_TICK_ROUND_SPECIAL = 4,
};

// Warnings of the tick library: none, no product table for the product, a tick size of zero.
enum TickWarning : int32_t {
  TickWarningNone = 0,
  TickWarningNoProdTable = 1,
  TickWarningZeroTickSize = 2,
};

enum TickDirection : int32_t { KX_TICK_DOWN = -1, KX_TICK_NONE = 0, KX_TICK_UP = 1 };

using PriceDisplayType = int8_t;

namespace KXTick {

constexpr int kDisplayTypes = 60;

class Ex : public std::runtime_error {
 public:
  // The message is the code's text (code 8's for codes of 8 and above).
  explicit Ex(int32_t code);
  Ex(int32_t code, const std::string& text);

  int32_t Code() const { return m_code; }
  const std::string& Text() const { return m_text; }
  // The text of a code; empty for a code without one.
  static std::string CodeText(int32_t code);

 private:
  int32_t m_code;
  std::string m_text;
};

// One band of a tick table: its upper boundary in hundredths of a price unit and the tick size
// inside it, in base ticks.
struct TickBand {
  int32_t iPrice = 0;
  int32_t iTicks = 0;
};

// The denominator of a display type; decimals count for the decimal types.
int32_t Denominator(PriceDisplayType type, int32_t decimals);
// The whole-number multiplier of the band tick selected by the format code's first character.
int32_t TickMultiplier(const char* formatCode);
// Chooses the product's (n, d) when both are positive, else the series'; throws code 4 when
// neither is, and code 5 when nativePrecision is not a multiple of d.
void CheckNativePrecision(int32_t productN, int32_t productD, int32_t nativePrecision, int32_t& n,
                          int32_t& d);
// Places price on the grid of multiples of tick (see TickRoundMode); ticks is the move just
// made (its sign decides the side), 0 when standing.
int64_t RoundToTick(int64_t price, int32_t ticks, int32_t tick, const TickRoundMode* roundMode);
// Tick size at a native price on the single-step path (1 without bands).
int32_t TickSizeAt(const std::vector<TickBand>& bands, int64_t nativePrice, int32_t nativePrecision,
                   bool movingUp);
// Moves tickPrice by ticks (0: rounds onto the grid of its band) through the bands, with the
// base tick (n, d) of the native-precision check.
int64_t MoveByBands(const std::vector<TickBand>& bands, int32_t n, int32_t d,
                    int32_t nativePrecision, int32_t multiplier, int64_t nativePrice,
                    int64_t tickPrice, int32_t ticks, const TickRoundMode* roundMode);
// The conversion of type 34: valid prices are even or multiples of 25.
int64_t ConvertTicksEvenOr25(int64_t tickPrice, int32_t ticks, const TickRoundMode* roundMode);

}  // namespace KXTick
}  // namespace kx_core_ns
