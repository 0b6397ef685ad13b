// Price formatters and parsers of the 60 display types, and the type table that reaches them.
#include "products/tick_format.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

namespace kx_core_ns::KXTick {

namespace {

// Process-wide switch for the "'" forms. A formatter prints the quote only when its caller asks
// and this is on, and ParseDigitRun accepts quotes only while it is on. No other data is published
// through it, so relaxed access is enough.
std::atomic<bool> g_fractionSeparator{false};

// ---------------------------------------------------------------------------------------------
// Formatting

constexpr size_t kTextBuffer = 56;  // every form fits

// Appends printf output to the text being built in a fixed buffer.
class Text {
 public:
  // The attribute counts the hidden this as argument 1, hence 2 and 3.
  void Add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(m_buffer + m_length, kTextBuffer - m_length, format, args);
    va_end(args);
    // vsnprintf returns the length it wanted, not what it wrote. Capping at kTextBuffer - 1 keeps
    // m_length inside the buffer, so the size passed by the next Add is at least 1 and never
    // wraps.
    if (n > 0) m_length = std::min(kTextBuffer - 1, m_length + static_cast<size_t>(n));
  }
  std::string Str() const { return std::string(m_buffer, m_length); }

 private:
  char m_buffer[kTextBuffer] = {};
  size_t m_length = 0;
};

// Sign, whole part and remainder of a price by a divisor, as magnitudes.
struct Split {
  // The sign is kept as text because a price such as -2 over 8 has a whole part of 0, and a zero
  // cannot carry the minus.
  const char* s;
  int64_t w;
  int32_t r;
};

Split SplitPrice(int64_t price, int64_t divisor) {
  // Negating as unsigned gives the right magnitude even for the lowest 64-bit value, which has no
  // positive counterpart. Example: -25476 by 256 gives "-", 99 and 132.
  const uint64_t magnitude =
      price < 0 ? uint64_t{0} - static_cast<uint64_t>(price) : static_cast<uint64_t>(price);
  // A divisor of zero or less counts as 1, so a missing denominator shows the price as a whole
  // number and does not divide by zero.
  const uint64_t d = divisor > 0 ? static_cast<uint64_t>(divisor) : 1;
  return {price < 0 ? "-" : "", static_cast<int64_t>(magnitude / d),
          static_cast<int32_t>(magnitude % d)};
}

// The lower bound matters because printf treats a negative precision as absent and would print six
// decimals. So -1 prints none, and 30 prints 24.
int ClampDecimals(int32_t decimals) { return std::clamp(decimals, 0, 24); }

std::string FormatDecimalForm(int32_t denominator, int32_t decimals, int64_t price,
                              double priceValue) {
  const double d = denominator != 0 ? denominator : 1;
  // A non-zero priceValue replaces the price and is divided by the same denominator: 12345.0 over
  // 100 prints 123.45 whatever the price is. Zero means that no value was given.
  const double value = priceValue != 0 ? priceValue / d : static_cast<double>(price) / d;
  Text t;
  t.Add("%.*f", ClampDecimals(decimals), value);
  return t.Str();
}

std::string FormatPlainFraction(int32_t denominator, int64_t price) {
  const int64_t d = denominator != 0 ? denominator : 1;
  const int64_t whole = price / d;
  const int64_t r = std::llabs(price % d);
  Text t;
  // Price 26 over 8 gives whole 3 and remainder 2, reduced by the divisor 2 to "3 1/4". A
  // denominator of 1 or less, or a zero remainder, prints the whole part alone.
  if (d > 1 && r != 0) {
    const int64_t g = std::gcd(r, d);
    if (whole != 0) {
      t.Add("%" PRId64 " %d/%d", whole, static_cast<int>(r / g), static_cast<int>(d / g));
    } else {
      // With a whole part of 0 the minus has to be written by hand: -2 over 8 prints "-1/4". In
      // the branch above, the whole part prints its own sign.
      t.Add("%s%d/%d", price < 0 ? "-" : "", static_cast<int>(r / g), static_cast<int>(d / g));
    }
  } else {
    t.Add("%" PRId64, whole);
  }
  return t.Str();
}

std::string FmtDecimalOrFraction(int32_t den, int32_t decimals, const char* code, int64_t p,
                                 double pv, bool) {
  // Only a code starting with "D" selects decimals; a null code or another letter gives the
  // fraction form.
  if (code != nullptr && code[0] == 'D') return FormatDecimalForm(den, decimals, p, pv);
  return FormatPlainFraction(den, p);
}

std::string FmtZero(int32_t, int32_t, const char*, int64_t, double, bool) { return "0"; }

std::string FmtInteger(int32_t, int32_t, const char*, int64_t p, double, bool) {
  Text t;
  t.Add("%" PRId64, p);
  return t.Str();
}

std::string FmtTimes25(int32_t, int32_t, const char*, int64_t p, double, bool) {
  Text t;
  // The product is taken unsigned so that a very large price wraps instead of causing signed
  // overflow. Price 4 prints 100.
  t.Add("%" PRId64, static_cast<int64_t>(static_cast<uint64_t>(p) * 25u));
  return t.Str();
}

// "W.HH" followed by the code of the remainder within a hundredth (types 1, 2, 4, 33, 36).
template <int kPerField, bool kPlusAtHalf, bool kBlankAtZero>
std::string FmtPointSuffix(int32_t den, int32_t, const char*, int64_t p, double, bool) {
  const Split v = SplitPrice(p, den);
  Text t;
  t.Add("%s%" PRId64 ".%02d", v.s, v.w, v.r / kPerField);
  // The remainder splits into a two-digit field and a rest below kPerField. With den 256 and
  // kPerField 8, price 25476 leaves 132, which is 16 and 4; 4 is half of 8, so type 1 prints
  // "99.16+". Price 25472 has rest 0 and ends in a blank where kBlankAtZero is set.
  const int rest = v.r % kPerField;
  if (kPlusAtHalf && rest == kPerField / 2) {
    t.Add("+");
  } else if (rest == 0) {
    if (kBlankAtZero) t.Add(" ");
  } else {
    t.Add("%d", rest);
  }
  return t.Str();
}

std::string Fmt6(int32_t, int32_t, const char*, int64_t p, double, bool) {
  const Split v = SplitPrice(p, 8);
  Text t;
  t.Add("%s%" PRId64, v.s, v.w);
  // The eighth stands directly against the whole part, and a zero is printed too: 795 gives "993",
  // 792 gives "990", and 796 gives "99+". Parse6 relies on this when it takes the last digit as
  // the eighth.
  if (v.r == 4) {
    t.Add("+");
  } else {
    t.Add("%d", v.r);
  }
  return t.Str();
}

// Type 7's hundredths after the point: "+" for a half, blanks, one digit and a blank, or two.
void AddHundredths(Text& t, int32_t r, bool plusAtHalf) {
  // The half has to be tested first, because 50 is also a multiple of ten and would otherwise
  // print "5 ". Type 8 passes false and does print "5 ".
  if (plusAtHalf && r == 50) {
    t.Add("+");
  } else if (r == 0) {
    t.Add("  ");
  } else if (r % 10 == 0) {
    t.Add("%i ", r / 10);
  } else {
    t.Add("%02d", r);
  }
}

std::string Fmt7(int32_t den, int32_t, const char*, int64_t p, double, bool) {
  // Zero is settled first because it has neither suffix. For other prices the suffix carries the
  // sign and no minus is printed: -120 over 100 becomes "1.2 Giv".
  if (p == 0) return "Even";
  const Split v = SplitPrice(p, den);
  Text t;
  t.Add("%" PRId64 ".", v.w);
  AddHundredths(t, v.r, true);
  t.Add(p > 0 ? "Pik" : "Giv");
  return t.Str();
}

std::string Fmt8(int32_t den, int32_t, const char*, int64_t p, double, bool) {
  const Split v = SplitPrice(p, den);
  Text t;
  t.Add("%s%" PRId64 ".", v.s, v.w);
  AddHundredths(t, v.r, false);
  return t.Str();
}

// Run-together digits: whole part (left out when 0), a two-digit middle field and one digit.
void AddRun(Text& t, const Split& v, int middle, int digit, bool separator) {
  // The quote goes before the last digit. With a divisor of 400 and a doubled quarter, 39666 gives
  // "9916'4", 66 gives "16'4", 6 gives "1'4" and 2 gives "0'4". Without the quote the middle field
  // keeps its two digits, so that the text can be split from the right when parsed.
  if (separator) {
    if (v.w != 0) {
      t.Add("%s%" PRId64 "%02d'%d", v.s, v.w, middle, digit);
    } else if (middle == 0) {
      t.Add("%s0'%d", v.s, digit);
    } else if (middle < 10) {
      t.Add("%s%d'%d", v.s, middle, digit);
    } else {
      t.Add("%s%02d'%d", v.s, middle, digit);
    }
  } else if (v.w != 0) {
    t.Add("%s%" PRId64 "%02d%d", v.s, v.w, middle, digit);
  } else {
    t.Add("%s%02d%d", v.s, middle, digit);
  }
}

std::string Fmt10(int32_t, int32_t, const char*, int64_t p, double, bool) {
  const Split v = SplitPrice(p, 200);
  Text t;
  // The odd 200th prints as 5: 19833 is 99 whole and 33 over, so the middle is 16, the digit is 5
  // and the text is "99165".
  AddRun(t, v, v.r / 2, (v.r % 2) * 5, false);
  return t.Str();
}

std::string Fmt11(int32_t, int32_t, const char*, int64_t p, double pv, bool sep) {
  const Split v = SplitPrice(p, 400);
  const int h = v.r / 4;
  int digit = (v.r % 4) * 2;
  if (pv != 0) {
    // Here the price value is in whole units, and the digit is its thousandths beyond the printed
    // hundredths. For 99.165 the rest is 0.005, so 39666 prints "99165" where the price alone
    // gives "99164". RoundDigit keeps 9.7 at 9, so rounding cannot spill into the hundredths
    // already taken from the price.
    const double rest = std::fabs(std::fabs(pv) - (static_cast<double>(v.w) + h / 100.0));
    digit = static_cast<int>(RoundDigit(rest * 1000)) % 10;
  }
  Text t;
  AddRun(t, v, h, digit, UseFractionSeparator(sep));
  return t.Str();
}

std::string Fmt12(int32_t, int32_t, const char*, int64_t p, double, bool sep) {
  const Split v = SplitPrice(p, 400);
  Text t;
  // Multiplying before dividing gives the quarter codes 0, 2, 5 and 7, the digits kQuarterCode
  // accepts. Price 39665 leaves 65, so the middle is 16, the quarter is 1 and the text is "99162".
  AddRun(t, v, v.r / 4, (v.r % 4) * 5 / 2, UseFractionSeparator(sep));
  return t.Str();
}

std::string Fmt13(int32_t, int32_t, const char*, int64_t p, double, bool sep) {
  const Split v = SplitPrice(p, 800);
  Text t;
  AddRun(t, v, v.r / 8, v.r % 8, UseFractionSeparator(sep));
  return t.Str();
}

// The whole part when not 0, then one printed remainder (types 14, 21, 22).
template <int kDivisor, int kMul, int kDiv, bool kThreeDigits>
std::string FmtWholeThenRest(int32_t, int32_t, const char*, int64_t p, double, bool) {
  const Split v = SplitPrice(p, kDivisor);
  Text t;
  // The sign is added apart from the whole part, so a negative price below one unit keeps it
  // although the whole part is left out.
  t.Add("%s", v.s);
  if (v.w != 0) t.Add("%" PRId64, v.w);
  // Price 398 with divisor 4 leaves 2, printed as 2 * 5 / 2 = 5 in "995". The three-digit variant
  // pads the rest, so 19801 prints "99005" and the digits still split correctly when read back.
  t.Add(kThreeDigits ? "%03d" : "%d", v.r * kMul / kDiv);
  return t.Str();
}

// Whole part and a two-digit remainder field (types 15, 16, 20, 27).
template <int kDivisor, int kMul, int kDiv>
std::string FmtTwoDigitRest(int32_t, int32_t, const char*, int64_t p, double, bool sep) {
  const Split v = SplitPrice(p, kDivisor);
  const int rest = v.r * kMul / kDiv;
  Text t;
  // Only forms that print the remainder unscaled can show the quote: 3184 by 32 gives "99'16". A
  // scaled form such as type 20 does not: 1989 by 20 leaves 9, printed as 45 in "9945".
  const bool separator = kMul == 1 && kDiv == 1 && UseFractionSeparator(sep);
  if (v.w != 0) {
    t.Add(separator ? "%s%" PRId64 "'%02d" : "%s%" PRId64 "%02d", v.s, v.w, rest);
  } else {
    t.Add(separator ? "%s0'%02d" : "%s%02d", v.s, rest);
  }
  return t.Str();
}

void AddRunWithZeroForm(Text& t, const Split& v, int middle, int digit, bool separator) {
  // Unlike AddRun, the quote follows the whole part and a zero whole part is written out, so price
  // 33 of type 17 prints "0'165" and 6369 prints "99'165".
  if (separator) {
    if (v.w != 0) {
      t.Add("%s%" PRId64 "'%02d%d", v.s, v.w, middle, digit);
    } else {
      t.Add("%s0'%02d%d", v.s, middle, digit);
    }
  } else if (v.w != 0) {
    t.Add("%s%" PRId64 "%02d%d", v.s, v.w, middle, digit);
  } else {
    t.Add("%s%02d%d", v.s, middle, digit);
  }
}

std::string Fmt17(int32_t, int32_t, const char*, int64_t p, double, bool sep) {
  const Split v = SplitPrice(p, 64);
  Text t;
  AddRunWithZeroForm(t, v, v.r / 2, (v.r % 2) * 5, UseFractionSeparator(sep));
  return t.Str();
}

std::string Fmt18(int32_t, int32_t, const char*, int64_t p, double pv, bool sep) {
  const Split v = SplitPrice(p, 128);
  int digit = (v.r % 4) * 5 / 2;
  if (pv != 0) {
    // The value is turned into 128ths, and a fraction is kept only when it is a half to within a
    // few floating-point steps. For 99.26171875 that is 12705.5; modulo 128 it leaves 33.5, times
    // 2.5 is 83.75, rounded to 84, so the digit is 4. Without the value, 12705 gives digit 2. The
    // middle field comes from the price in both cases.
    const double scaled = std::fabs(pv) * 128;
    const double n = std::trunc(scaled);
    const double half = AlmostEqualUlps(scaled - n, 0.5) ? 0.5 : 0;
    const double rounded = RoundDigit((std::fmod(n, 128) + half) * 2.5);
    digit = static_cast<int>(std::fmod(rounded, 10));
  }
  Text t;
  AddRunWithZeroForm(t, v, v.r / 4, digit, UseFractionSeparator(sep));
  return t.Str();
}

std::string Fmt19(int32_t, int32_t, const char*, int64_t p, double, bool sep) {
  const Split v = SplitPrice(p, 128);
  Text t;
  AddRunWithZeroForm(t, v, v.r / 2, (v.r % 2) * 5, UseFractionSeparator(sep));
  return t.Str();
}

std::string Fmt30(int32_t den, int32_t, const char*, int64_t p, double, bool sep) {
  const Split v = SplitPrice(p, den);
  Text t;
  t.Add(UseFractionSeparator(sep) ? "%s%" PRId64 "'%02d" : "%s%" PRId64 ".%02d", v.s, v.w, v.r / 2);
  // With den 64 the remainder counts half 32nds, so an odd one adds the "+": 6369 leaves 33, which
  // prints as 16 and "+".
  if (v.r % 2 != 0) t.Add("+");
  return t.Str();
}

std::string Fmt31(int32_t den, int32_t, const char*, int64_t p, double, bool) {
  const Split v = SplitPrice(p, den);
  Text t;
  t.Add("%s%" PRId64, v.s, v.w);
  // The remainder counts quarters when den is 4, and the printed digit is twice the quarter, as in
  // kEvenQuarterCode: 397 gives "99.2", 398 gives "99+" and 399 gives "99.6". A zero remainder
  // prints nothing.
  if (v.r == 2) {
    t.Add("+");
  } else if (v.r == 1 || v.r == 3) {
    t.Add(".%i", v.r * 2);
  }
  return t.Str();
}

std::string Fmt32(int32_t den, int32_t, const char*, int64_t p, double, bool sep) {
  const Split v = SplitPrice(p, den);
  Text t;
  t.Add(UseFractionSeparator(sep) ? "%s%" PRId64 "'%02d" : "%s%" PRId64 ".%02d", v.s, v.w, v.r / 4);
  const int rest = v.r % 4;
  if (rest == 2) {
    t.Add("+");
  } else if (rest != 0) {
    t.Add("%i", rest * 2);
  }
  return t.Str();
}

std::string Fmt34(int32_t den, int32_t decimals, const char*, int64_t p, double, bool) {
  Text t;
  t.Add("%0.*f", ClampDecimals(decimals), static_cast<double>(p) / (den != 0 ? den : 1));
  return t.Str();
}

std::string Fmt37(int32_t, int32_t, const char*, int64_t p, double, bool) {
  const Split v = SplitPrice(p, 8);
  Text t;
  t.Add("%s%" PRId64, v.s, v.w);
  // Same eighths as Fmt6, but a point separates the digit and a zero is left out: 795 gives "99.3"
  // and 792 gives "99".
  if (v.r == 4) {
    t.Add("+");
  } else if (v.r != 0) {
    t.Add(".%i", v.r);
  }
  return t.Str();
}

std::string Fmt40(int32_t den, int32_t decimals, const char*, int64_t p, double, bool) {
  Text t;
  // The text is 100 less the price, so a higher price shows a lower number: 9850 over 100 prints
  // "1.50". Parse40 undoes this.
  t.Add("%0.*f", ClampDecimals(decimals), 100 - static_cast<double>(p) / (den != 0 ? den : 1));
  return t.Str();
}

std::string Fmt57(int32_t den, int32_t, const char*, int64_t p, double, bool) {
  const Split v = SplitPrice(p, den);
  Text t;
  t.Add("%s%" PRId64 ".%02d", v.s, v.w, v.r / 16);
  // With den 512 the first field is worth 16 and the rest counts half eighths. Price 50947 leaves
  // 259, that is 16 and 3, so e is 1.5 and the text is "99.161.5". Price 50952 leaves 264, so e is
  // 4 and prints as "+".
  const double e = (v.r % 16) / 2.0;
  if (e == 4) {
    t.Add("+");
  } else if (e > 0 && e == std::floor(e)) {
    t.Add("%d", static_cast<int>(e));
  } else if (e > 0) {
    t.Add("%.1lf", e);
  }
  return t.Str();
}

// ---------------------------------------------------------------------------------------------
// Parsing

TickRoundMode ModeOf(const TickRoundMode* roundMode) {
  return roundMode != nullptr ? *roundMode : KX_TICK_ROUND_NONE;
}

// Up and down exchanged, for a negative sign.
TickRoundMode Mirror(TickRoundMode mode, int sign) {
  // The parsers round magnitudes and apply the sign last, so rounding a negative price up means
  // making its magnitude smaller: "-123.456" rounded up keeps 12345 and becomes -12345. Nearest
  // and the other modes are the same for both signs.
  if (sign >= 0) return mode;
  if (mode == KX_TICK_ROUND_UP) return KX_TICK_ROUND_DOWN;
  if (mode == KX_TICK_ROUND_DOWN) return KX_TICK_ROUND_UP;
  return mode;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// The cast is needed because isspace is undefined for negative char values other than EOF.
bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
// Past the end this gives a NUL, which matches no digit, sign or point, so the parsers can look at
// the next character without a bounds check.
char At(std::string_view text, size_t pos) { return pos < text.size() ? text[pos] : '\0'; }

void SkipBlanks(std::string_view text, size_t& pos) {
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
}

// Sum of whole and fields, times sign, refused when it leaves the 64-bit range.
int64_t Compose(__int128 magnitude, int sign) {
  // The sum arrives in 128 bits so that the range is tested before narrowing; a 64-bit sum could
  // already have overflowed.
  const __int128 value = magnitude * sign;
  if (value > std::numeric_limits<int64_t>::max() || value < std::numeric_limits<int64_t>::min()) {
    throw Ex(6);
  }
  return static_cast<int64_t>(value);
}

enum class FieldKind { Range = 1, Digit = 2 };

// One printed field of a price text. A Range field takes values up to max and does not use the
// tables; a Digit field takes only certain digits. The radix says how much of a digit run the
// field covers: 10 for one digit, 100 for two.
struct FieldDesc {
  FieldKind kind;
  int max;
  int radix;
  // Each table maps a typed digit to the digit it rounds to. An entry equal to its index marks an
  // allowed digit, and 10 means 0 with a carry. The allowed digits map to themselves in all three
  // tables, which NormaliseFields needs for its check without rounding.
  int up[10];
  int down[10];
  int nearest[10];
};

constexpr FieldDesc kQuarterDigit{FieldKind::Range, 3, 10, {}, {}, {}};
constexpr FieldDesc kEighthDigit{FieldKind::Range, 7, 10, {}, {}, {}};
constexpr FieldDesc kDigit{FieldKind::Range, 9, 10, {}, {}, {}};
constexpr FieldDesc k32nds{FieldKind::Range, 31, 100, {}, {}, {}};
constexpr FieldDesc k64ths{FieldKind::Range, 63, 100, {}, {}, {}};
constexpr FieldDesc kHundredths{FieldKind::Range, 99, 100, {}, {}, {}};
// Allows 0 and 5. A typed 3 becomes 5 up, 0 down and 5 to nearest; 8 becomes a carry up and to
// nearest, and 5 down.
constexpr FieldDesc kHalfCode{FieldKind::Digit,
                              5,
                              10,
                              {0, 5, 5, 5, 5, 5, 10, 10, 10, 10},
                              {0, 0, 0, 0, 0, 5, 5, 5, 5, 5},
                              {0, 0, 0, 5, 5, 5, 5, 5, 10, 10}};
// Allows 0, 2, 4 and 6, which are twice the quarter, so a field weight of 1/2 turns them back into
// 0 to 3.
constexpr FieldDesc kEvenQuarterCode{FieldKind::Digit,
                                     6,
                                     10,
                                     {0, 2, 2, 4, 4, 6, 6, 10, 10, 10},
                                     {0, 0, 2, 2, 4, 4, 6, 6, 6, 6},
                                     {0, 2, 2, 4, 4, 6, 6, 6, 10, 10}};
// Allows 0, 2, 5 and 7, the quarters of ten with the half dropped. The weight of 1/2 truncates
// them back to 0, 1, 2 and 3.
constexpr FieldDesc kQuarterCode{FieldKind::Digit,
                                 7,
                                 10,
                                 {0, 2, 2, 5, 5, 5, 7, 7, 10, 10},
                                 {0, 0, 2, 2, 2, 5, 5, 7, 7, 7},
                                 {0, 2, 2, 2, 5, 5, 7, 7, 7, 10}};

// A field's weight as a fraction of the type's smallest unit: digit × mul / div.
struct Field {
  const FieldDesc* desc;
  int mul;
  int div;
};

constexpr int kMaxFields = 2;

// Brings the fields (last first) into range; carries go into the field before, or into whole.
void NormaliseFields(int sign, int64_t& whole, const Field* fields, int64_t* values, int count,
                     TickRoundMode roundMode) {
  // The fields hold magnitudes, so the mode is mirrored once here and the steps below need not
  // look at the sign.
  const TickRoundMode mode = Mirror(roundMode, sign);
  auto setLater = [&](int from, bool toMax) {
    for (int j = from; j < count; ++j) values[j] = toMax ? fields[j].desc->max : 0;
  };
  auto carry = [&](int i) {
    if (i == 0) {
      ++whole;
    } else {
      ++values[i - 1];
    }
  };
  // Going from last to first lets a field that received a carry be checked in its turn. Type 1
  // "99.318" rounded up: 8 exceeds 7 and makes the 32nds 32, which exceeds 31 and makes the whole
  // part 100 with both fields 0.
  for (int i = count - 1; i >= 0; --i) {
    const FieldDesc& d = *fields[i].desc;
    int64_t& v = values[i];
    if (d.kind == FieldKind::Range) {
      if (v <= d.max) continue;
      bool up;
      if (mode == KX_TICK_ROUND_UP) {
        up = true;
      } else if (mode == KX_TICK_ROUND_DOWN) {
        up = false;
      } else if (mode == KX_TICK_ROUND_NEAREST) {
        // The midpoint lies between the largest value and the radix: for 32nds (31 + 100) / 2 is
        // 65, so "9933" falls back to 31 and a field of 66 would carry.
        up = v > (d.max + d.radix) / 2;
      } else {
        throw Ex(6);
      }
      // Up clears this field and those after it and carries; down fills them with their largest
      // values. For type 15, "9933" gives 100 * 32 = 3200 up and 99 * 32 + 31 = 3199 down.
      if (up) {
        setLater(i, false);
        carry(i);
      } else {
        setLater(i, true);
      }
      continue;
    }
    // An extra digit may have raised a 9 to 10, which would index past the ten-entry tables.
    if (v > 9) v = 9;
    // The digit stays as typed in this mode, and Weighted truncates it: type 11 "99163" gives 3 /
    // 2 = 1 quarter and the price 39665.
    if (mode >= KX_TICK_ROUND_SPECIAL) continue;
    const int digit = static_cast<int>(v);
    // With no rounding the nearest table serves only as a test, since a digit that would change is
    // refused below.
    const int* table = mode == KX_TICK_ROUND_UP     ? d.up
                       : mode == KX_TICK_ROUND_DOWN ? d.down
                                                    : d.nearest;
    const int result = table[digit];
    if (result == digit) continue;
    if (mode == KX_TICK_ROUND_NONE) throw Ex(6);
    if (result > digit) {
      setLater(i + 1, false);
      // Type 12 "99168" rounded up maps 8 to 10, so the digit becomes 0 and the hundredths go from
      // 16 to 17.
      if (result == 10) {
        v = 0;
        carry(i);
      } else {
        v = result;
      }
    } else {
      v = result;
      setLater(i + 1, true);
    }
  }
}

// Looks at the character after the last field; may add 1 to it. Returns true when it did.
bool ApplyExtraDigit(int64_t& field, int sign, std::string_view text, size_t& pos,
                     TickRoundMode roundMode, bool skipPoint) {
  if (pos >= text.size()) return false;
  // Without rounding nothing may stand here, not even a blank that CheckTrailing would accept.
  // That is why type 15 refuses "9916 ".
  if (roundMode == KX_TICK_ROUND_NONE) throw Ex(6);
  if (text[pos] == '.') {
    if (!skipPoint) return false;
    ++pos;
  }
  const TickRoundMode mode = Mirror(roundMode, sign);
  if (!IsDigit(At(text, pos))) return false;
  const char c = text[pos++];
  // Only this one digit decides. Up adds for a non-zero digit and nearest from 5 on: "1234.7" to
  // nearest reads 1234, skips the point, sees 7 and gives 1235. Later characters are left for
  // CheckTrailing.
  const bool add =
      (mode == KX_TICK_ROUND_UP && c != '0') || (mode == KX_TICK_ROUND_NEAREST && c >= '5');
  if (add) {
    // The largest 64-bit value has nothing above it to round to.
    if (field == std::numeric_limits<int64_t>::max()) throw Ex(6);
    ++field;
  }
  return add;
}

int64_t Weighted(const Field* fields, const int64_t* values, int count) {
  int64_t sum = 0;
  // The division comes after the multiplication and truncates for each field separately, which is
  // how a code of 7 at weight 1/2 becomes 3.
  for (int i = 0; i < count; ++i) sum += values[i] * fields[i].mul / fields[i].div;
  return sum;
}

// Decimal text: integer part and optional fraction, in ticks of the denominator.
int64_t ParseDecimalText(int32_t den, std::string_view text, TickRoundMode mode,
                         int64_t* fractionTicks = nullptr, int* signOut = nullptr) {
  size_t pos = 0;
  const int sign = ParseSign(text, pos);
  // At most ten digits are taken. Any further ones stay in the text, and without rounding
  // CheckTrailing then refuses it, as for "99999999999.5".
  const int64_t whole = ReadDigits(text, pos, 10, false, false);
  int64_t ticks = 0;
  if (At(text, pos) == '.') {
    ++pos;
    int k = 0;
    const int64_t fraction = ReadDigits(text, pos, 10, false, false, &k);
    if (fraction != 0) {
      int64_t scale = 1;
      // The scale follows the number of digits read, so leading zeros count: "015" is 15 over
      // 1000. Ten digits at most keep it within 64 bits.
      for (int i = 0; i < k; ++i) scale *= 10;
      ticks = DecimalToTicks(sign, den, fraction, scale, mode);
    }
  }
  CheckTrailing(text, pos, mode);
  // The fraction is handed out as a magnitude, with the sign apart, because Parse34 tests the
  // fraction alone.
  if (fractionTicks != nullptr) *fractionTicks = ticks;
  if (signOut != nullptr) *signOut = sign;
  return Compose(static_cast<__int128>(den) * whole + ticks, sign);
}

// Fraction text: "W N/D", "N/D" or "W".
int64_t ParseFractionText(int32_t den, std::string_view text, TickRoundMode mode) {
  size_t pos = 0;
  const int sign = ParseSign(text, pos);
  // What the first number is depends on what follows: a "/" makes it the numerator, otherwise it
  // is the whole part. With den 8, "3 1/4" gives 3 * 8 + 2 = 26, and "1/3" to nearest gives 3.
  const int64_t a = ReadDigits(text, pos, 10, false, false);
  SkipBlanks(text, pos);
  int64_t whole = a;
  int64_t numerator = 0;
  bool fraction = false;
  if (At(text, pos) == '/') {
    whole = 0;
    numerator = a;
    fraction = true;
  } else {
    const int64_t n = ReadDigits(text, pos, 10, false, false);
    SkipBlanks(text, pos);
    if (At(text, pos) == '/') {
      numerator = n;
      fraction = true;
    }
  }
  int64_t ticks = 0;
  if (fraction) {
    ++pos;
    SkipBlanks(text, pos);
    const int64_t divisor = ReadDigits(text, pos, 10, false, false);
    if (divisor != 0) ticks = DecimalToTicks(sign, den, numerator, divisor, mode);
  }
  CheckTrailing(text, pos, mode);
  return Compose(static_cast<__int128>(den) * whole + ticks, sign);
}

int64_t ParseDecimalOrFraction(int32_t den, const char* code, const std::string& text,
                               const TickRoundMode* roundMode) {
  // Only a code starting with "F" reads a fraction; a null or other code reads decimals.
  if (code != nullptr && code[0] == 'F') return ParseFractionText(den, text, ModeOf(roundMode));
  return ParseDecimalText(den, text, ModeOf(roundMode));
}

int64_t ParseDecimal(int32_t den, const char*, const std::string& text,
                     const TickRoundMode* roundMode) {
  return ParseDecimalText(den, text, ModeOf(roundMode));
}

int64_t ParseZero(int32_t, const char*, const std::string&, const TickRoundMode*) { return 0; }

// Every digit while the number fits 64 bits; a digit that would not fit is left for the caller.
int64_t ReadAllDigits(std::string_view text, size_t& pos) {
  int64_t value = 0;
  while (pos < text.size() && IsDigit(text[pos])) {
    const int digit = text[pos] - '0';
    // The limit is tested before multiplying, so the value never overflows. At 922337203685477580
    // a 7 still fits and gives the 64-bit maximum, while an 8 stops the loop and stays unread.
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) break;
    value = value * 10 + digit;
    ++pos;
  }
  return value;
}

// All digits as one number, then an extra digit.
int64_t ParseInteger(int32_t, const char*, const std::string& text, const TickRoundMode* rm) {
  const TickRoundMode mode = ModeOf(rm);
  size_t pos = 0;
  const int sign = ParseSign(text, pos);
  int64_t n = ReadAllDigits(text, pos);
  // A digit that ReadAllDigits could not fit arrives here as the extra digit, so it is refused
  // without rounding.
  ApplyExtraDigit(n, sign, text, pos, mode, true);
  CheckTrailing(text, pos, mode);
  // The magnitude is between 0 and the 64-bit maximum, so negating it cannot overflow.
  return n * sign;
}

// Digit-run forms: the digits are split from the right into the fields and the whole part.
template <int kDivisor, const FieldDesc* kFirst, int kFirstMul, int kFirstDiv,
          const FieldDesc* kLast, int kLastMul, int kLastDiv>
int64_t ParseDigitRun(int32_t, const char*, const std::string& text, const TickRoundMode* rm) {
  const TickRoundMode mode = ModeOf(rm);
  Field fields[kMaxFields];
  int count = 0;
  if (kFirst != nullptr) fields[count++] = {kFirst, kFirstMul, kFirstDiv};
  fields[count++] = {kLast, kLastMul, kLastDiv};
  size_t pos = 0;
  const int sign = ParseSign(text, pos);
  int64_t n = ReadDigits(text, pos, 10, false, UseFractionSeparator(true));
  int64_t values[kMaxFields] = {};
  // The run has no marks between fields, so it is cut from the right by each radix. Type 12
  // "99163" gives 3, then 16, and leaves 99 as the whole part. A short run such as "16" for type
  // 15 leaves a whole part of 0.
  for (int i = count - 1; i >= 0; --i) {
    values[i] = n % fields[i].desc->radix;
    n /= fields[i].desc->radix;
  }
  int64_t whole = n;
  // The extra digit must be applied before NormaliseFields, because it can push the last field
  // past its largest value and cause a carry.
  ApplyExtraDigit(values[count - 1], sign, text, pos, mode, true);
  CheckTrailing(text, pos, mode);
  NormaliseFields(sign, whole, fields, values, count, mode);
  return Compose(static_cast<__int128>(whole) * kDivisor + Weighted(fields, values, count), sign);
}

int64_t Parse6(int32_t, const char*, const std::string& text, const TickRoundMode* rm) {
  const TickRoundMode mode = ModeOf(rm);
  const Field field{&kEighthDigit, 1, 1};
  size_t pos = 0;
  const int sign = ParseSign(text, pos);
  int64_t n = ReadDigits(text, pos, 10, false, false);
  int64_t whole;
  int64_t eighth;
  // Before a "+" all digits are the whole part, so "99+" is 99 * 8 + 4 = 796. Otherwise the last
  // digit is the eighth, and "993" is 795.
  if (At(text, pos) == '+') {
    ++pos;
    whole = n;
    eighth = 4;
  } else {
    whole = n / 10;
    eighth = n % 10;
  }
  ApplyExtraDigit(eighth, sign, text, pos, mode, true);
  CheckTrailing(text, pos, mode);
  NormaliseFields(sign, whole, &field, &eighth, 1, mode);
  return Compose(static_cast<__int128>(whole) * 8 + eighth, sign);
}

// Point forms: "W.FF" and a one-character code of the last field.
struct PointForm {
  const FieldDesc* first;  // the two-digit field after the point, or none
  int firstMul;
  const FieldDesc* last;
  int lastMul;
  int lastDiv;
  int plusCode;           // the last field's value for "+", or -1
  bool plusAfterWhole;    // "+" may follow the whole part directly
  bool strictAfterWhole;  // ... but not with no rounding
  bool fourIsPlus;        // "4" stands for "+" too
  bool blankIsZero;       // " " gives 0
  bool quoteIsPoint;      // "'" may stand for the point
  int divisor = 0;        // the whole part's weight when fixed, else the denominator
};

int64_t ParsePoint(const PointForm& form, int32_t den, const std::string& text,
                   const TickRoundMode* rm) {
  const TickRoundMode mode = ModeOf(rm);
  Field fields[kMaxFields];
  int count = 0;
  if (form.first != nullptr) fields[count++] = {form.first, form.firstMul, 1};
  fields[count++] = {form.last, form.lastMul, form.lastDiv};
  int64_t values[kMaxFields] = {};
  // Refers to the last slot in use: values[1] when the form has a two-digit field, values[0] when
  // it has none.
  int64_t& last = values[count - 1];
  auto isPlus = [&](char c) { return c == '+' || (form.fourIsPlus && c == '4'); };

  size_t pos = 0;
  const int sign = ParseSign(text, pos);
  int64_t whole = ReadDigits(text, pos, 10, false, false);
  const char next = At(text, pos);
  // Type 31 "99+" ends up here: the code 4 at weight 1/2 is two quarters, so the price is 99 * 4 +
  // 2 = 398.
  if (form.plusAfterWhole && form.plusCode >= 0 && isPlus(next)) {
    if (form.strictAfterWhole && mode == KX_TICK_ROUND_NONE) throw Ex(6);
    ++pos;
    last = form.plusCode;
  } else if (next == '.' || (form.quoteIsPoint && next == '\'')) {
    ++pos;
    int digits = 0;
    // A single digit is padded on the right, so "99.1" means 10 and not 1: for type 1 that is 99 *
    // 256 + 10 * 8 = 25424.
    if (form.first != nullptr) values[0] = ReadDigits(text, pos, 2, true, false, &digits);
    const char c = At(text, pos);
    if (form.plusCode >= 0 && isPlus(c)) {
      // After a single digit the "+" would follow a padded field, so without rounding exactly two
      // digits are required: "99.1+" is refused.
      if (form.first != nullptr && digits != 2 && mode == KX_TICK_ROUND_NONE) throw Ex(6);
      ++pos;
      last = form.plusCode;
    } else if (form.blankIsZero && c == ' ') {
      ++pos;
    } else if (IsDigit(c)) {
      ++pos;
      // An out-of-range digit is accepted for now and settled by NormaliseFields. Type 1 "99.168"
      // has 8 over a limit of 7, giving 25480 up and 25479 down.
      last = c - '0';
      ApplyExtraDigit(last, sign, text, pos, mode, false);
    }
  }
  CheckTrailing(text, pos, mode);
  NormaliseFields(sign, whole, fields, values, count, mode);
  const int64_t wholeWeight = form.divisor != 0 ? form.divisor : den;
  return Compose(static_cast<__int128>(whole) * wholeWeight + Weighted(fields, values, count),
                 sign);
}

template <const PointForm* kForm>
int64_t ParsePointForm(int32_t den, const char*, const std::string& text, const TickRoundMode* rm) {
  return ParsePoint(*kForm, den, text, rm);
}

// A 32nd weighs 8 and the last digit counts eighths of it, so a whole unit is 32 * 8 = 256. The
// "+" is 4 eighths.
constexpr PointForm kForm1{&k32nds, 8, &kEighthDigit, 1, 1, 4, false, false, false, true, false};
constexpr PointForm kForm2{&kHundredths, 8,     &kEighthDigit, 1,    1,    -1,
                           false,        false, false,         true, false};
constexpr PointForm kForm4{&kHundredths, 4,     &kQuarterDigit, 1,    1,    -1,
                           false,        false, false,          true, false};
// The "+" stands for the digit 5, which at weight 1/5 is one half of a 32nd; a 32nd weighs 2.
constexpr PointForm kForm30{&k32nds, 2, &kHalfCode, 1, 5, 5, true, true, true, true, true};
constexpr PointForm kForm31{nullptr, 0,    &kEvenQuarterCode, 1, 2, 4, true, false, false,
                            true,    false};
constexpr PointForm kForm32{&k32nds, 4,   &kEvenQuarterCode, 1, 2, 4, false, false, false,
                            true,    true};
constexpr PointForm kForm33{&k32nds, 8, &kEighthDigit, 1, 1, 4, false, false, false, false, false};
constexpr PointForm kForm36{&k64ths, 4, &kQuarterDigit, 1, 1, 2, false, false, false, false, false};
// The whole part weighs a fixed 8, matching Fmt37, and the denominator passed in is not used.
constexpr PointForm kForm37{nullptr, 0,     &kEighthDigit, 1,     1,     4,
                            true,    false, false,         false, false, 8};

bool EqualsNoCase(std::string_view a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    // Only the text is upper-cased, so the word compared with must be given in capitals.
    if (std::toupper(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

// Consumes a word's letters in order, case-insensitively, as far as they match.
void SkipLetters(std::string_view text, size_t& pos, const char* letters) {
  for (const char* l = letters; *l != '\0'; ++l) {
    // Stops at the first letter that differs, so "P", "Pi" and "Pik" are all accepted; what
    // remains is left to CheckTrailing.
    if (std::toupper(static_cast<unsigned char>(At(text, pos))) != *l) return;
    ++pos;
  }
}

int64_t Parse7(int32_t, const char*, const std::string& text, const TickRoundMode* rm) {
  const TickRoundMode mode = ModeOf(rm);
  size_t pos = 0;
  SkipBlanks(text, pos);
  // Empty or blank text and "Even" in any case mean 0. The comparison is with the whole text, so
  // "Even" with blanks around it does not match here.
  if (pos == text.size() || EqualsNoCase(text, "EVEN")) return 0;
  pos = 0;
  int sign = ParseSign(text, pos);
  int64_t whole = ReadDigits(text, pos, 10, false, false);
  int64_t fraction = 0;
  if (At(text, pos) == '.') {
    ++pos;
    const char c = At(text, pos);
    if (c == '+') {
      ++pos;
      fraction = 50;
    } else if (c == ' ') {
      ++pos;
    } else {
      int digits = 0;
      fraction = ReadDigits(text, pos, 2, true, false, &digits);
      // A further digit rounds the two; letters and blanks after them are the suffix.
      if (digits == 2 && IsDigit(At(text, pos))) {
        ApplyExtraDigit(fraction, sign, text, pos, mode, false);
      }
      // Rounding can lift 99 to 100, which moves into the whole part: "1.995" rounded up becomes 2
      // and 0.
      if (fraction >= 100) {
        fraction -= 100;
        ++whole;
      }
    }
  } else if (At(text, pos) == '+') {
    ++pos;
    fraction = 50;
  }
  SkipBlanks(text, pos);
  const char word = static_cast<char>(std::toupper(static_cast<unsigned char>(At(text, pos))));
  // The suffix decides the sign and replaces one typed in front. "1.2 Giv" reads 1 and the padded
  // 20, so the price is -120.
  if (word == 'G') {
    ++pos;
    SkipLetters(text, pos, "IV");
    sign = -1;
  } else if (word == 'P') {
    ++pos;
    SkipLetters(text, pos, "IK");
    sign = 1;
  }
  CheckTrailing(text, pos, mode);
  return Compose(static_cast<__int128>(whole) * 100 + fraction, sign);
}

int64_t Parse34(int32_t den, const char* code, const std::string& text, const TickRoundMode* rm) {
  const TickRoundMode mode = ModeOf(rm);
  if (code != nullptr && code[0] == 'F') return ParseFractionText(den, text, mode);
  int64_t v = 0;
  int sign = 1;
  const int64_t price = ParseDecimalText(den, text, mode, &v, &sign);
  // The fraction must be even or a multiple of 25. With den 200, "0.125" is 25 and passes, while
  // "0.015" is 3 and does not. An odd value moved by one is even, so one step is enough: 4 up, 2
  // down.
  if (v % 2 == 0 || v % 25 == 0) return price;
  switch (mode) {
    case KX_TICK_ROUND_NONE:
      throw Ex(6);
    // One tick more (up, nearest) or less (down) of the fraction's magnitude moves the price
    // by one in that direction whatever its sign.
    case KX_TICK_ROUND_UP:
    case KX_TICK_ROUND_NEAREST:
      return price + 1;
    case KX_TICK_ROUND_DOWN:
      return price - 1;
    default:
      return price;
  }
}

int64_t Parse40(int32_t den, const char*, const std::string& text, const TickRoundMode* rm) {
  // The typed number runs against the price, so rounding the price up means rounding the text
  // down. With den 100, "1.50" reads 150 and gives 10000 - 150 = 9850.
  const TickRoundMode mirrored = Mirror(ModeOf(rm), -1);
  const int64_t r = ParseDecimalText(den, text, mirrored);
  return Compose(static_cast<__int128>(100) * den - r, 1);
}

int64_t Parse51(int32_t, const char*, const std::string& text, const TickRoundMode* rm) {
  const TickRoundMode mode = ModeOf(rm);
  size_t pos = 0;
  const int sign = ParseSign(text, pos);
  const int64_t n = ReadAllDigits(text, pos);
  const int64_t q = n / 25;
  // The extra digit goes into a counter of its own and not into n, so it only marks the text as
  // lying above n: "100.7" rounded up gives 5, although 100 is itself a multiple of 25.
  int64_t roundUps = 0;
  ApplyExtraDigit(roundUps, sign, text, pos, mode, true);
  CheckTrailing(text, pos, mode);
  if (n % 25 == 0 && roundUps == 0) return q * sign;
  if (mode == KX_TICK_ROUND_NONE) throw Ex(6);
  const int64_t lower = 25 * q;
  const int64_t upper = lower + 25;
  // The up rule takes the multiple further from zero for a positive sign, the nearer one for
  // a negative sign.
  const int64_t upPick = sign > 0 ? upper : lower;
  const int64_t downPick = sign > 0 ? lower : upper;
  int64_t chosen;
  if (mode == KX_TICK_ROUND_UP) {
    chosen = upPick;
  } else if (mode == KX_TICK_ROUND_DOWN) {
    chosen = downPick;
  } else {
    // The distances are measured from n: 110 is 10 above 100 and 15 below 125, so nearest gives 4.
    const int64_t below = n - lower;
    const int64_t above = upper - n;
    chosen = below < above ? lower : above < below ? upper : downPick;
  }
  return (chosen / 25) * sign;
}

int64_t Parse57(int32_t, const char*, const std::string& text, const TickRoundMode* rm) {
  const TickRoundMode mode = ModeOf(rm);
  size_t pos = 0;
  const int sign = ParseSign(text, pos);
  const int64_t whole = ReadDigits(text, pos, 10, false, false);
  int64_t t = 0;
  int64_t s = 0;
  int64_t half = 0;
  if (At(text, pos) == '.') {
    ++pos;
    int digits = 0;
    // This field is not padded, unlike the one in ParsePoint, so a single digit counts as itself.
    t = ReadDigits(text, pos, 2, false, false, &digits);
    if (At(text, pos) == '+') {
      if (digits != 2 && mode == KX_TICK_ROUND_NONE) throw Ex(6);
      ++pos;
      s = 4;
    } else {
      s = ReadDigits(text, pos, 3, false, false);
      if (At(text, pos) == '.' && pos + 1 < text.size()) {
        pos += 2;
        half = 1;
      }
      ApplyExtraDigit(s, sign, text, pos, mode, true);
    }
  }
  CheckTrailing(text, pos, mode);
  // In units of 1/512, a 32nd weighs 16, an eighth of it 2 and the half 1. "99.161.5" is 50688 +
  // 256 + 2 + 1 = 50947, and "99.16+" is 50688 + 256 + 8 = 50952.
  return Compose(static_cast<__int128>(whole) * 512 + t * 16 + s * 2 + half, sign);
}

// ---------------------------------------------------------------------------------------------
// The type table

struct TypeRow {
  TickFormatter formatter;
  TickParser parser;
};

constexpr TypeRow kDecimalRow{&FmtDecimalOrFraction, &ParseDecimalOrFraction};
constexpr TypeRow kIntegerRow{&FmtInteger, &ParseInteger};

// A row's position is its display type, so rows must stay in order. A formatter and its parser
// must agree on divisor and field weights, or a formatted price would not read back as itself.
const TypeRow kRows[kDisplayTypes] = {
    /* 0 */ kDecimalRow,
    /* 1 */ {&FmtPointSuffix<8, true, true>, &ParsePointForm<&kForm1>},
    /* 2 */ {&FmtPointSuffix<8, false, true>, &ParsePointForm<&kForm2>},
    /* 3 */ {&FmtZero, &ParseZero},
    /* 4 */ {&FmtPointSuffix<4, false, true>, &ParsePointForm<&kForm4>},
    /* 5 */ kIntegerRow,
    /* 6 */ {&Fmt6, &Parse6},
    /* 7 */ {&Fmt7, &Parse7},
    /* 8 */ {&Fmt8, &ParseDecimal},
    /* 9 */ {&FmtZero, &ParseZero},
    /* 10 */ {&Fmt10, &ParseDigitRun<200, &kHundredths, 2, 1, &kHalfCode, 1, 5>},
    /* 11 */ {&Fmt11, &ParseDigitRun<400, &kHundredths, 4, 1, &kEvenQuarterCode, 1, 2>},
    /* 12 */ {&Fmt12, &ParseDigitRun<400, &kHundredths, 4, 1, &kQuarterCode, 1, 2>},
    /* 13 */ {&Fmt13, &ParseDigitRun<800, &kHundredths, 8, 1, &kEighthDigit, 1, 1>},
    /* 14 */
    {&FmtWholeThenRest<4, 5, 2, false>, &ParseDigitRun<4, nullptr, 0, 1, &kQuarterCode, 1, 2>},
    /* 15 */ {&FmtTwoDigitRest<32, 1, 1>, &ParseDigitRun<32, nullptr, 0, 1, &k32nds, 1, 1>},
    /* 16 */ {&FmtTwoDigitRest<64, 1, 1>, &ParseDigitRun<64, nullptr, 0, 1, &k64ths, 1, 1>},
    /* 17 */ {&Fmt17, &ParseDigitRun<64, &k32nds, 2, 1, &kHalfCode, 1, 5>},
    /* 18 */ {&Fmt18, &ParseDigitRun<128, &k32nds, 4, 1, &kQuarterCode, 1, 2>},
    /* 19 */ {&Fmt19, &ParseDigitRun<128, &k64ths, 2, 1, &kHalfCode, 1, 5>},
    /* 20 */ {&FmtTwoDigitRest<20, 5, 1>, &ParseDigitRun<20, &kDigit, 2, 1, &kHalfCode, 1, 5>},
    /* 21 */
    {&FmtWholeThenRest<2, 5, 1, false>, &ParseDigitRun<2, nullptr, 0, 1, &kHalfCode, 1, 5>},
    /* 22 */
    {&FmtWholeThenRest<200, 5, 1, true>, &ParseDigitRun<200, &kHundredths, 2, 1, &kHalfCode, 1, 5>},
    /* 23 */ kIntegerRow,
    /* 24 */ kIntegerRow,
    /* 25 */ kIntegerRow,
    /* 26 */ kIntegerRow,
    /* 27 */ {&FmtTwoDigitRest<40, 5, 2>, &ParseDigitRun<40, &kDigit, 4, 1, &kQuarterCode, 1, 2>},
    /* 28 */ kDecimalRow,
    /* 29 */ kDecimalRow,
    /* 30 */ {&Fmt30, &ParsePointForm<&kForm30>},
    /* 31 */ {&Fmt31, &ParsePointForm<&kForm31>},
    /* 32 */ {&Fmt32, &ParsePointForm<&kForm32>},
    /* 33 */ {&FmtPointSuffix<8, true, false>, &ParsePointForm<&kForm33>},
    /* 34 */ {&Fmt34, &Parse34},
    /* 35 */ kDecimalRow,
    /* 36 */ {&FmtPointSuffix<4, true, false>, &ParsePointForm<&kForm36>},
    /* 37 */ {&Fmt37, &ParsePointForm<&kForm37>},
    /* 38 */ {&Fmt18, &ParseDigitRun<128, &k32nds, 4, 1, &kQuarterCode, 1, 2>},
    /* 39 */ {&Fmt18, &ParseDigitRun<128, &k32nds, 4, 1, &kQuarterCode, 1, 2>},
    /* 40 */ {&Fmt40, &Parse40},
    /* 41 */ {&Fmt10, &ParseDigitRun<200, &kHundredths, 2, 1, &kHalfCode, 1, 5>},
    /* 42 */ kDecimalRow,
    /* 43 */ kDecimalRow,
    /* 44 */ kDecimalRow,
    /* 45 */
    {&FmtWholeThenRest<200, 5, 1, true>, &ParseDigitRun<200, &kHundredths, 2, 1, &kHalfCode, 1, 5>},
    /* 46 */
    {&FmtWholeThenRest<200, 5, 1, true>, &ParseDigitRun<200, &kHundredths, 2, 1, &kHalfCode, 1, 5>},
    /* 47 */
    {&FmtWholeThenRest<200, 5, 1, true>, &ParseDigitRun<200, &kHundredths, 2, 1, &kHalfCode, 1, 5>},
    /* 48 */ kIntegerRow,
    /* 49 */ kIntegerRow,
    /* 50 */ kIntegerRow,
    /* 51 */ {&FmtTimes25, &Parse51},
    /* 52 */ kDecimalRow,
    /* 53 */ kDecimalRow,
    /* 54 */ kDecimalRow,
    /* 55 */ kDecimalRow,
    /* 56 */ kDecimalRow,
    /* 57 */ {&Fmt57, &Parse57},
    /* 58 */ kDecimalRow,
    /* 59 */ kDecimalRow,
};

std::vector<TickTypeEntry>& Table() {
  // A local static is built on first use, so RegisterTickTypes finds it ready even during process
  // start.
  static std::vector<TickTypeEntry> table;
  return table;
}
// Tells TypeEntry that the table is filled. The release store and acquire load pair up, so a
// thread that sees true also sees the rows.
std::atomic<bool> g_registered{false};

// Fills the table at process start, before other threads exist.
const bool kRegisteredAtStart = (RegisterTickTypes(), true);

}  // namespace

void RegisterTickTypes() {
  // Repeated calls return here, so the rows are not rewritten while references from TypeEntry are
  // in use.
  if (g_registered.load(std::memory_order_acquire)) return;
  std::vector<TickTypeEntry>& table = Table();
  table.assign(kDisplayTypes, TickTypeEntry{kRows[0].formatter, kRows[0].parser, &ConvertTicks});
  for (int type = 0; type < kDisplayTypes; ++type) {
    table[type] = TickTypeEntry{kRows[type].formatter, kRows[type].parser,
                                ConversionOf(static_cast<PriceDisplayType>(type))};
  }
  // This must stay the last step; set earlier, it would let a reader reach rows that are not yet
  // filled.
  g_registered.store(true, std::memory_order_release);
}

const TickTypeEntry& TypeEntry(PriceDisplayType type) {
  // Out-of-range types, negative ones included, are refused with code 2 before the index is cast
  // to unsigned. So is a call made before registration.
  if (type < 0 || type >= kDisplayTypes || !g_registered.load(std::memory_order_acquire)) {
    throw Ex(2);
  }
  (void)kRegisteredAtStart;
  return Table()[static_cast<size_t>(type)];
}

void SetFractionSeparator(bool on) { g_fractionSeparator.store(on, std::memory_order_relaxed); }

bool UseFractionSeparator(bool useSeparator) {
  return useSeparator && g_fractionSeparator.load(std::memory_order_relaxed);
}

int ParseSign(std::string_view text, size_t& pos) {
  // Leading blanks are consumed even when no sign follows, and blanks after a sign are skipped
  // too: "  -  12" gives -1 and leaves pos at 5, on the first digit.
  SkipBlanks(text, pos);
  const char c = At(text, pos);
  if (c != '-' && c != '+') return 1;
  ++pos;
  SkipBlanks(text, pos);
  return c == '-' ? -1 : 1;
}

int64_t ReadDigits(std::string_view text, size_t& pos, int maxDigits, bool pad, bool allowQuote,
                   int* digitsRead) {
  int64_t value = 0;
  int positions = 0;
  int digits = 0;
  // The limit counts characters, not digits, so an accepted quote uses up a place: "1'23" with a
  // limit of 4 gives 123 and stops at 4. Callers here pass at most 10, which keeps the value well
  // within 64 bits.
  while (positions < maxDigits && pos < text.size()) {
    const char c = text[pos];
    if (IsDigit(c)) {
      value = value * 10 + (c - '0');
      ++digits;
    } else if (!(allowQuote && c == '\'')) {
      break;
    }
    ++positions;
    ++pos;
  }
  if (pad) {
    // Missing places on the right become zeros, so "5" read as two places is 50. The count in
    // digitsRead leaves this padding out.
    for (int i = positions; i < maxDigits; ++i) value *= 10;
  }
  if (digitsRead != nullptr) *digitsRead = digits;
  return value;
}

void CheckTrailing(std::string_view text, size_t pos, TickRoundMode roundMode) {
  // With a rounding mode the rest of the text is ignored, so "123.45xyz" rounded up still reads
  // 12345. Without one, only blanks may follow.
  if (roundMode != KX_TICK_ROUND_NONE) return;
  SkipBlanks(text, pos);
  if (pos < text.size()) throw Ex(6);
}

int64_t DecimalToTicks(int sign, int32_t denominator, int64_t numerator, int64_t scale,
                       TickRoundMode roundMode) {
  if (scale == 0) throw Ex(6);
  const __int128 product = static_cast<__int128>(denominator) * numerator;
  const int64_t h = static_cast<int64_t>(product / scale);
  // h was truncated, so scaling it back reaches the numerator only if the division was exact. With
  // den 100, 456 over 1000 gives h = 45, which scales back to 450 and is therefore inexact.
  if (denominator != 0 && static_cast<__int128>(h) * scale / denominator == numerator) return h;
  // The arguments are magnitudes, so the mode is mirrored for a negative sign. For 45.6 ticks, up
  // gives 46, down 45 and nearest 46. A result equal to the denominator needs no carry, since
  // callers add it to the whole part in ticks.
  switch (Mirror(roundMode, sign)) {
    case KX_TICK_ROUND_UP:
      return h + 1;
    case KX_TICK_ROUND_DOWN:
      return h;
    case KX_TICK_ROUND_NEAREST:
      return static_cast<int64_t>(static_cast<double>(denominator) * numerator / scale + 0.5);
    default:
      throw Ex(6);
  }
}

double RoundDigit(double x) {
  const double magnitude = std::fabs(x);
  double power = 10;
  while (power < magnitude) power *= 10;
  const double lifted = x + 0.5;
  // Rounding that would reach the next power of ten is dropped, so the result never gains a digit:
  // 9.7 gives 9 and 99.6 gives 99, while 2.5 gives 3 and 42.4 gives 42. A sum just short of the
  // power through floating-point error counts as reaching it.
  if (lifted >= power || AlmostEqualUlps(lifted, power)) return std::trunc(x);
  return std::floor(lifted);
}

bool AlmostEqualUlps(double a, double b) {
  // Bit patterns ordered as sign and magnitude: negative values are mirrored below zero.
  auto ordered = [](double v) {
    int64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    // This makes neighbouring doubles differ by 1 across zero as well, and gives -0.0 and 0.0 the
    // same value, 0.
    return bits < 0 ? std::numeric_limits<int64_t>::min() - bits : bits;
  };
  const int64_t ia = ordered(a);
  const int64_t ib = ordered(b);
  // Subtracted as unsigned because the distance between a large negative and a large positive
  // value does not fit a signed 64-bit number.
  const uint64_t distance = ia > ib ? static_cast<uint64_t>(ia) - static_cast<uint64_t>(ib)
                                    : static_cast<uint64_t>(ib) - static_cast<uint64_t>(ia);
  // Four representable steps absorb the error of a few operations: 0.1 + 0.2 equals 0.3 here,
  // while 0.3 and 0.3000001 stay apart.
  return distance <= 4;
}

}  // namespace kx_core_ns::KXTick
