/*
 * Checks how the integer, boolean and string value types parse text, judge a typed value and turn
 * it back into text. The tables pair an input with an optional result, where an empty optional
 * means refusal. Outputs start with a recognisable old value, so each refusal also proves that the
 * caller's variable was left alone.
 */
#include "config/value_types.h"

#include <gtest/gtest.h>

#include <optional>

using namespace BriskoNS;

TEST(IntTypeSpecTest, ParseTextAcceptsOnlyStrictDecimalWithinRange) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> expected;
  };
  const Case cases[] = {
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"007", 7},
      {"-", 0},
      {"-0", 0},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1.5", std::nullopt},
      {"--1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // 12345 appears in no case, so finding it afterwards means that the parser wrote nothing.
    std::int32_t out = 12345;
    const bool ok = IntTypeSpec::ParseText(c.text, out);
    EXPECT_EQ(ok, c.expected.has_value()) << '"' << c.text << '"';
    EXPECT_EQ(out, c.expected.value_or(12345)) << '"' << c.text << '"';
  }
}

TEST(BoolTypeSpecTest, ParseTextUsesBothWordListsWithoutCase) {
  struct Case {
    const char* text;
    std::optional<bool> expected;
  };
  const Case cases[] = {
      {"TRUE", true},      {"Yes", true},
      {"ON", true},        {"1", true},
      {"t", true},         {"F", false},
      {"Off", false},      {"0", false},
      {"no", false},       {"false", false},
      {"y", std::nullopt}, {"enabled", std::nullopt},
      {"", std::nullopt},  {" true", std::nullopt},
  };
  BoolTypeSpec spec;
  for (const auto& c : cases) {
    // Starting with a string makes a kept value differ in kind from the boolean that a success
    // would store.
    TypedValue v = std::string("old");
    const bool ok = spec.FromText(c.text, v);
    EXPECT_EQ(ok, c.expected.has_value()) << '"' << c.text << '"';
    if (c.expected) {
      EXPECT_EQ(std::get<bool>(v), *c.expected) << c.text;
    } else {
      EXPECT_EQ(std::get<std::string>(v), "old") << c.text;  // failure keeps the value
    }
  }
}

TEST(IntTypeSpecTest, LimitsApplyOnlyToIntegersAndOnlyWhenSet) {
  IntTypeSpec both;
  both.SetMinLimit(1);
  both.SetMaxLimit(10);
  // Both limits are inclusive: 1 and 10 pass, 0 and 11 do not.
  EXPECT_TRUE(both.IsValid(TypedValue(1)));
  EXPECT_TRUE(both.IsValid(TypedValue(10)));
  EXPECT_FALSE(both.IsValid(TypedValue(0)));
  EXPECT_FALSE(both.IsValid(TypedValue(11)));
  // A boolean is not taken as the integer 1, although 1 lies within the limits.
  EXPECT_FALSE(both.IsValid(TypedValue(true)));
  EXPECT_FALSE(both.IsValid(TypedValue()));

  IntTypeSpec maxOnly;
  maxOnly.SetMaxLimit(5);
  // With no lower limit set, even the smallest 32-bit integer passes.
  EXPECT_TRUE(maxOnly.IsValid(TypedValue(-2147483647 - 1)));
  EXPECT_FALSE(maxOnly.IsValid(TypedValue(6)));

  // Text conversion does not apply limits; the store does when it stores the value.
  TypedValue v;
  EXPECT_TRUE(both.FromText("50", v));
  EXPECT_EQ(std::get<std::int32_t>(v), 50);
}

TEST(TypeSpecTest, ToTextRefusesOtherKindsAndKeepsTheText) {
  IntTypeSpec i;
  BoolTypeSpec b;
  StringTypeSpec s;
  std::string text = "untouched";
  EXPECT_FALSE(s.ToText(TypedValue(5), text));
  EXPECT_FALSE(i.ToText(TypedValue(std::string("5")), text));
  EXPECT_FALSE(b.ToText(TypedValue(), text));
  // One check covers the three refusals above, since any write by one of them would have replaced
  // the text.
  EXPECT_EQ(text, "untouched");

  EXPECT_TRUE(i.ToText(TypedValue(-42), text));
  EXPECT_EQ(text, "-42");
  EXPECT_TRUE(b.ToText(TypedValue(false), text));
  EXPECT_EQ(text, "false");
  EXPECT_TRUE(s.ToText(TypedValue(std::string("caf\xc3\xa9")), text));
  EXPECT_EQ(text, "caf\xc3\xa9");  // UTF-8 passes through unchanged

  // The variable holds an integer first, so the conversion must change its kind. Empty input is a
  // valid string value and is not the same as the empty kind.
  TypedValue v = 7;
  EXPECT_TRUE(s.FromText("", v));
  EXPECT_EQ(std::get<std::string>(v), "");
  EXPECT_EQ(i.TypeCode(), 0);
  EXPECT_STREQ(b.TypeName(), "bool");
  EXPECT_EQ(s.TypeCode(), 2);
}
