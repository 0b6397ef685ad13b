// Price formatters and parsers: the worked examples per display type, every round mode's
// refusals, and format-then-parse round trips over a sweep of prices for every type.
#include "products/tick_format.h"

#include <cstdint>
#include <limits>
#include <set>

#include <gtest/gtest.h>

namespace kx_core_ns::KXTick {
namespace {

constexpr TickRoundMode kNone = KX_TICK_ROUND_NONE;
constexpr TickRoundMode kUp = KX_TICK_ROUND_UP;
constexpr TickRoundMode kDown = KX_TICK_ROUND_DOWN;
constexpr TickRoundMode kNearest = KX_TICK_ROUND_NEAREST;
constexpr TickRoundMode kSpecial = KX_TICK_ROUND_SPECIAL;

std::string Format(int type, int64_t price, int decimals = 2, const char* code = "D",
                   int32_t denominator = 0, double priceValue = 0) {
  const int32_t den = denominator != 0 ? denominator : Denominator(type, decimals);
  return TypeEntry(type).formatter(den, decimals, code, price, priceValue, false);
}

int64_t Parse(int type, const std::string& text, TickRoundMode mode, const char* code = "D",
              int32_t denominator = 0, int decimals = 2) {
  const int32_t den = denominator != 0 ? denominator : Denominator(type, decimals);
  return TypeEntry(type).parser(den, code, text, &mode);
}

// Parses and expects code 6.
void ExpectRefused(int type, const std::string& text, TickRoundMode mode, const char* code = "D",
                   int32_t denominator = 0) {
  try {
    const int64_t p = Parse(type, text, mode, code, denominator);
    ADD_FAILURE() << "type " << type << " '" << text << "' mode " << mode << " gave " << p;
  } catch (const Ex& e) {
    EXPECT_EQ(e.Code(), 6) << text;
  }
}

TEST(TickFormat, FormsOfTheWorkedExamples) {
  struct Row {
    int type;
    int64_t price;
    const char* text;
    int decimals = 2;
    const char* code = "D";
    int32_t denominator = 0;
  };
  const Row rows[] = {
      {1, 25476, "99.16+"},
      {1, 25472, "99.16 "},
      {1, -25476, "-99.16+"},
      {12, 39665, "99162"},
      {7, 150, "1.+Pik"},
      {7, -120, "1.2 Giv"},
      {7, 0, "Even"},
      {8, 150, "1.5 "},
      {8, 100, "1.  "},
      {0, 12345, "123.45"},
      {0, 26, "3 1/4", 0, "F", 8},
      {0, -2, "-1/4", 0, "F", 8},
      {0, 24, "3", 0, "F", 8},
      {40, 9850, "1.50", 2, "D", 100},
      {51, 4, "100"},
      {57, 50947, "99.161.5"},
      {57, 50952, "99.16+"},
      {0, 12300, "123.000000000000000000000000", 30},
      {0, 12345, "123", -1, "D", 100},
      {3, 77, "0"},
      {15, 3184, "9916"},
      {15, 16, "16"},
      {6, 796, "99+"},
      {31, 398, "99+"},
      {31, 397, "99.2"},
      {37, 795, "99.3"},
      {33, 25476, "99.16+"},
      {33, 25472, "99.16"},
      {36, 25410, "99.16+"},
      {14, 398, "995"},
      {22, 19999, "99995"},
      {22, 199, "995"},
      {10, 19833, "99165"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Format(r.type, r.price, r.decimals, r.code, r.denominator), r.text)
        << "type " << r.type << " price " << r.price;
  }
}

// The forms given a floating price value, and the separator forms (with the process-wide
// separator flag set for the test).
TEST(TickFormat, FormsWithAPriceValueOrTheSeparator) {
  struct Row {
    int type;
    int64_t price;
    double priceValue;
    bool separator;
    const char* text;
  };
  const Row rows[] = {
      {0, 999, 12345.0, false, "123.45"},        // the value, not the price, over the denominator
      {11, 39666, 99.165, false, "99165"},       // the last digit from the value
      {18, 12705, 99.26171875, false, "99084"},  // 33.5 128ths: digit of 83.75 rounded
      {18, 12705, 0, false, "99082"},
      {11, 39666, 0, true, "9916'4"},
      {11, 66, 0, true, "16'4"},
      {11, 6, 0, true, "1'4"},
      {11, 2, 0, true, "0'4"},
      {15, 3184, 0, true, "99'16"},
      {15, 16, 0, true, "0'16"},
      {17, 6369, 0, true, "99'165"},
      {18, 12705, 0, true, "99'082"},
      {30, 6369, 0, true, "99'16+"},
  };
  for (const Row& r : rows) {
    SetFractionSeparator(r.separator);
    const int32_t den = Denominator(r.type, 2);
    EXPECT_EQ(TypeEntry(r.type).formatter(den, 2, "D", r.price, r.priceValue, true), r.text)
        << "type " << r.type << " price " << r.price;
    SetFractionSeparator(false);
    if (r.separator) {  // the caller's request alone does not make the form: the flag must be set
      EXPECT_EQ(TypeEntry(r.type).formatter(den, 2, "D", r.price, 0, true).find('\''),
                std::string::npos);
    }
  }
}

TEST(TickFormat, ParsesTheWorkedTextsPerMode) {
  struct Row {
    int type;
    const char* text;
    TickRoundMode mode;
    int64_t price;
    const char* code = "D";
    int32_t denominator = 0;
  };
  const Row rows[] = {
      {1, "99.16+", kNone, 25476},
      {1, "99.16", kNone, 25472},
      {1, "99.16 ", kNone, 25472},
      {1, "99.1", kNone, 25424},
      {15, "9916", kNone, 3184},
      {15, "16", kNone, 16},
      {15, "9933", kUp, 3200},
      {15, "9933", kDown, 3199},
      {15, "9933", kNearest, 3199},
      {12, "99163", kUp, 39666},
      {12, "99163", kDown, 39665},
      {12, "99163", kNearest, 39665},
      {7, "1.2 Giv", kNone, -120},
      {7, "1.+pik", kNone, 150},
      {7, "eVeN", kNone, 0},
      {7, "   ", kNone, 0},
      {7, "", kNone, 0},
      {0, "123.456", kUp, 12346},
      {0, "123.456", kNearest, 12346},
      {0, "123.456", kDown, 12345},
      {0, "123.45xyz", kUp, 12345},
      {0, "-123.456", kUp, -12345},
      {0, "3 1/4", kNone, 26, "F", 8},
      {0, "1/3", kNearest, 3, "F", 8},
      {40, "1.50", kNone, 9850, "D", 100},
      {51, "110", kNearest, 4},
      {51, "110", kUp, 5},
      {51, "-110", kUp, -4},
      {57, "99.161.5", kNone, 50947},
      {57, "99.16+", kNone, 50952},
      {34, "0.125", kNone, 25},
      {34, "0.015", kUp, 4},
      {34, "0.015", kDown, 2},
      {34, "-0.015", kUp, -2},
      {34, "0.015", kSpecial, 3},
      {5, "-1234", kNone, -1234},
      {5, "1234.7", kNearest, 1235},
      {3, "whatever", kNone, 0},
      {1, "99.168", kUp, 25480},
      {1, "99.168", kDown, 25479},
      {11, "99163", kSpecial, 39665},
      {20, "9945", kNone, 1989},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Parse(r.type, r.text, r.mode, r.code, r.denominator), r.price)
        << "type " << r.type << " '" << r.text << "' mode " << r.mode;
  }
}

// Whole-number texts take every digit that fits 64 bits, under every round mode.
TEST(TickFormat, WholeNumbersReadEveryDigitThatFitsSixtyFourBits) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  for (TickRoundMode mode : {kNone, kUp, kDown, kNearest}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(Parse(5, "1000000000000000000", mode), 1000000000000000000);
    EXPECT_EQ(Parse(5, "9223372036854775807", mode), kMax);
    EXPECT_EQ(Parse(5, "-9223372036854775807", mode), -kMax);
    EXPECT_EQ(Parse(51, "1000000000000000000", mode), 40000000000000000);
  }
  // A digit that does not fit is an extra digit, refused without rounding; nothing lies above
  // the largest value to round up to.
  ExpectRefused(5, "92233720368547758070", kNone);
  ExpectRefused(5, "9223372036854775807.5", kUp);
  ExpectRefused(5, "92233720368547758079", kNearest);
}

TEST(TickFormat, RefusesWhatTheRoundModeDoesNotAllow) {
  ExpectRefused(15, "9933", kNone);
  ExpectRefused(15, "9933", kSpecial);  // a range field over its max
  ExpectRefused(12, "99163", kNone);    // a digit outside the allowed set
  ExpectRefused(0, "123.456", kNone);   // not a whole number of ticks
  ExpectRefused(0, "123.456", kSpecial);
  ExpectRefused(0, "123.45xyz", kNone);      // trailing text
  ExpectRefused(15, "9916 ", kNone);         // a character where an extra digit could stand
  ExpectRefused(1, "99.1+", kNone);          // "+" not after two digits
  ExpectRefused(30, "99+", kNone);           // "+" right after the whole part
  ExpectRefused(51, "110", kNone);           // between two multiples of 25
  ExpectRefused(34, "0.015", kNone);         // odd and off the 25 grid
  ExpectRefused(0, "99999999999.5", kNone);  // more digits than the whole field
  ExpectRefused(5, "99999999999999999999", kNone);
}

TEST(TickFormat, HelpersReadOnlyWithinTheirText) {
  size_t pos = 0;
  EXPECT_EQ(ParseSign("  -  12", pos), -1);
  EXPECT_EQ(pos, 5u);
  pos = 0;
  EXPECT_EQ(ParseSign("12", pos), 1);
  EXPECT_EQ(pos, 0u);
  pos = 0;
  EXPECT_EQ(ReadDigits("5", pos, 2, true, false), 50);
  pos = 0;
  EXPECT_EQ(ReadDigits("1'23", pos, 4, false, true), 123);
  EXPECT_EQ(pos, 4u);
  pos = 0;
  EXPECT_EQ(ReadDigits("12345", pos, 3, false, false), 123);
  EXPECT_EQ(pos, 3u);
  EXPECT_DOUBLE_EQ(RoundDigit(2.5), 3);
  EXPECT_DOUBLE_EQ(RoundDigit(9.7), 9);  // rounding never adds a digit
  EXPECT_DOUBLE_EQ(RoundDigit(99.6), 99);
  EXPECT_DOUBLE_EQ(RoundDigit(42.4), 42);
  EXPECT_TRUE(AlmostEqualUlps(0.1 + 0.2, 0.3));
  EXPECT_FALSE(AlmostEqualUlps(0.3, 0.3000001));
  EXPECT_TRUE(AlmostEqualUlps(-0.0, 0.0));
  EXPECT_EQ(DecimalToTicks(1, 100, 45, 100, kNone), 45);
  EXPECT_THROW((void)TypeEntry(60), Ex);
  EXPECT_THROW((void)TypeEntry(-1), Ex);
}

// Whether a price is one the type can show (type 34's grid, type 51's whole prices).
bool Representable(int type, int64_t price) {
  if (type == 34) return price % 2 == 0 || price % 25 == 0;
  return type != 3 && type != 9;
}

TEST(TickFormat, FormatThenParseGivesThePriceBackForEveryType) {
  // The types whose text follows the format code: decimal with "D", a fraction otherwise.
  const std::set<int> byCode = {0, 28, 29, 35, 42, 43, 44, 52, 53, 54, 55, 56, 58, 59};
  for (int type = 0; type < kDisplayTypes; ++type) {
    for (const char* code : {"D", "F"}) {
      if (code[0] == 'F' && byCode.count(type) == 0) continue;
      const int decimals = 4;
      const int32_t den = Denominator(type, decimals);
      for (int64_t price = -1200; price <= 1200; price += (price > -50 && price < 50) ? 1 : 7) {
        if (!Representable(type, price)) continue;
        const std::string text = TypeEntry(type).formatter(den, decimals, code, price, 0, false);
        // A fraction text goes back through the fraction parser, a decimal one through the
        // decimal parser.
        const char* parseCode = code[0] == 'D' ? "D" : "F";
        const TickRoundMode mode = KX_TICK_ROUND_NONE;
        int64_t back = 0;
        try {
          back = TypeEntry(type).parser(den, parseCode, text, &mode);
        } catch (const Ex& e) {
          ADD_FAILURE() << "type " << type << " code " << code << " price " << price << " text '"
                        << text << "': " << e.what();
          continue;
        }
        EXPECT_EQ(back, price) << "type " << type << " code " << code << " text '" << text << "'";
      }
    }
  }
}

}  // namespace
}  // namespace kx_core_ns::KXTick
