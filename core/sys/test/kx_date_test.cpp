/*
 * Checks the text forms, ordering and day arithmetic of the date and time types, and where the
 * process date comes from. The initialisers run from the smallest unit up: day, month, year, and
 * millisecond, second, minute, hour. The process date is today's date unless a hook supplies text
 * for a simulated one; hook and variable are process-wide, so the fixture clears both after each
 * test.
 */
#include "core/sys/kx_date.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kx_coreutils_ns {
namespace {

// Special values are matched as whole triples, so {0, 0, 2017} is invalid although {0, 0, 0}
// prints as GTC. Day 0 beside a real month is accepted and gives 00. Each text is ten characters
// wide.
TEST(KXDateText, FormatsCalendarDaysSpecialValuesAndInvalidDates) {
  struct Case {
    KXDate date;
    char separator;
    const char* text;
  } const cases[] = {
      {{0, 0, 0}, '/', "    GTC   "},      {{255, 255, -1}, '/', "    GTD   "},
      {{254, 254, -2}, '.', "    GIS   "}, {{31, 12, 9999}, '/', "31/12/9999"},
      {{0, 5, 2020}, '-', "00-05-2020"},   {{1, 1, 1}, '.', "01.01.0001"},
      {{1, 13, 2017}, '/', "inval date"},  {{32, 1, 2017}, '/', "inval date"},
      {{1, 1, 10000}, '/', "inval date"},  {{0, 0, 2017}, '/', "inval date"},
  };
  for (const Case& c : cases) {
    char buffer[kDateTimeTextSize];
    std::memset(buffer, 'x', sizeof buffer);
    c.date.Format(buffer, c.separator);
    EXPECT_STREQ(buffer, c.text);
    EXPECT_EQ(c.date.ToString(c.separator), c.text);
  }
  EXPECT_EQ(FormatDate({30, 11, 2017}), "30.11.2017");
}

// Milliseconds above 999 print as 000 and do not carry, so 1500 leaves the second at 05. Seconds
// and minutes may reach 60 and hours 24; one more makes the time invalid.
TEST(KXTimeText, FormatsTimesAcceptingHour24AndSecond60) {
  struct Case {
    KXTime time;
    const char* text;
  } const cases[] = {
      {{1500, 5, 4, 3}, "03:04:05.000"}, {{999, 59, 59, 23}, "23:59:59.999"},
      {{0, 60, 60, 24}, "24:60:60.000"}, {{7, 0, 0, 25}, "invalid time"},
      {{7, 61, 0, 1}, "invalid time"},   {{7, 0, 61, 1}, "invalid time"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.time.ToString(':'), c.text);
  EXPECT_EQ(FormatTime({42, 1, 2, 3}), "03:02:01.042");
}

TEST(KXTimeOrder, IsNotBeforeComparesHourMinuteSecondMillisecond) {
  const KXTime t{500, 30, 15, 10};
  EXPECT_TRUE(t.IsNotBefore(t));
  EXPECT_TRUE(t.IsNotBefore({999, 59, 59, 9}));
  EXPECT_FALSE(t.IsNotBefore({0, 0, 16, 10}));
  EXPECT_FALSE(t.IsNotBefore({501, 30, 15, 10}));
  EXPECT_TRUE(t.IsNotBefore({499, 30, 15, 10}));
}

// 36524 days are 100 years of 365 days plus 24 leap days, 2004 to 2096; 2100 has none, so the case
// also covers the century rule.
TEST(KXDateArithmetic, AddsDaysAcrossMonthsYearsAndLeapDays) {
  struct Case {
    KXDate start;
    int days;
    KXDate result;
  } const cases[] = {
      {{1, 3, 2016}, -1, {29, 2, 2016}},     {{1, 3, 2017}, -1, {28, 2, 2017}},
      {{31, 12, 2017}, 1, {1, 1, 2018}},     {{30, 11, 2017}, 0, {30, 11, 2017}},
      {{15, 6, 2000}, 36524, {15, 6, 2100}},
  };
  for (const Case& c : cases) {
    KXDate date = c.start;
    EXPECT_TRUE(date.AddDays(c.days));
    EXPECT_EQ(date, c.result) << date.ToString('.');
  }
}

// The result is checked as well as the start: 31.12.9999 fails because the next day leaves the
// year range. Day 32 is caught by the general 1..31 check before the month's own length counts.
TEST(KXDateArithmetic, InvalidDatesThrowOutOfRangeAndStayUnchanged) {
  struct Case {
    KXDate date;
    int days;
    const char* what;
  } const cases[] = {
      {{30, 2, 2016}, -1, "Day of month is not valid for year"},
      {{31, 4, 2017}, 1, "Day of month is not valid for year"},
      {{29, 2, 2017}, 1, "Day of month is not valid for year"},
      {{0, 0, 0}, 1, "Day of month value is out of range 1..31"},
      {{255, 255, -1}, 1, "Day of month value is out of range 1..31"},
      {{254, 254, -2}, 1, "Day of month value is out of range 1..31"},
      {{32, 1, 2017}, 1, "Day of month value is out of range 1..31"},
      {{1, 13, 2017}, 1, "Month number is out of range 1..12"},
      {{1, 1, 1399}, 1, "Year is out of valid range: 1400..10000"},
      {{31, 12, 9999}, 1, "Year is out of valid range: 1400..10000"},
      {{1, 1, 1400}, -1, "Year is out of valid range: 1400..10000"},
  };
  for (const Case& c : cases) {
    KXDate date = c.date;
    try {
      date.AddDays(c.days);
      ADD_FAILURE() << "no exception for " << c.what;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), c.what);
    }
    EXPECT_EQ(date, c.date);
  }
}

// Stands in for the environment layer: the simulation environment holding the date variable.
bool SimulationEnvironment(char* buffer, std::size_t size) {
  const char* value = std::getenv("KX_SIM_DATE");
  if (value == nullptr) return false;
  std::strncpy(buffer, value, size - 1);
  // strncpy adds no terminator when the text fills the space, so the last byte is set by hand;
  // size must be at least 1.
  buffer[size - 1] = '\0';
  return true;
}

class ProcessDate : public ::testing::Test {
 protected:
  void TearDown() override {
    SetSimulatedDateTextHook(nullptr);
    unsetenv("KX_SIM_DATE");
  }
};

TEST_F(ProcessDate, SimulationEnvironmentTakesTheDateVariable) {
  setenv("KX_SIM_DATE", "20171130", 1);
  SetSimulatedDateTextHook(&SimulationEnvironment);
  const KXDate* holder = GetProcessDate();
  EXPECT_EQ(*holder, (KXDate{30, 11, 2017}));
  EXPECT_EQ(LoadProcessDate(), (KXDate{30, 11, 2017}));

  // The holder's address stays valid; non-digits count as 0.
  setenv("KX_SIM_DATE", "2018x1a5", 1);
  EXPECT_EQ(GetProcessDate(), holder);
  // The text splits by position into 2018, x1 and a5. A part that begins with a non-digit gives 0
  // as a whole, so the month is not 1 and the day not 5.
  EXPECT_EQ(*holder, (KXDate{0, 0, 2018}));
}

TEST_F(ProcessDate, OutsideSimulationTheVariableIsIgnored) {
  setenv("KX_SIM_DATE", "20171130", 1);
  KXDate before{};
  KXDate after{};
  ASSERT_TRUE(GetTodaysDate(before));
  const KXDate date = *GetProcessDate();
  ASSERT_TRUE(GetTodaysDate(after));
  // The date may change at midnight during the test, so a match with the day read before or after
  // will do.
  EXPECT_TRUE(date == before || date == after) << date.ToString('.');
  EXPECT_NE(date, (KXDate{30, 11, 2017}));
}

TEST_F(ProcessDate, LocalDateTimeStoresItsDateAsProcessDate) {
  KXTime time{};
  KXDate date{};
  EXPECT_EQ(GetLocalDateTime(&time, &date), 0);
  EXPECT_EQ(LoadProcessDate(), date);
  EXPECT_NE(date.ToString('.'), "inval date");
  EXPECT_NE(time.ToString(':'), "invalid time");
}

}  // namespace
}  // namespace kx_coreutils_ns
