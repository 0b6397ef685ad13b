// Packed calendar date and time of day carried by records, data files and log lines, with their
// text forms and day arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kx_coreutils_ns {

// Smallest buffer the Format functions accept (text plus terminator).
constexpr std::size_t kDateTimeTextSize = 20;

// Day, month, year in this order (4 bytes). Three values that are no calendar day have names:
// all zero (GTC), all bits set (GTD) and {254, 254, -2} (GIS).
struct KXDate {
  std::uint8_t m_day;
  std::uint8_t m_month;
  std::int16_t m_year;

  // "dd<sep>mm<sep>yyyy", one of the special texts, or "inval date". buffer holds 20 characters.
  void Format(char* buffer, char separator) const;
  std::string ToString(char separator) const;
  // Adds a signed number of days on the proleptic Gregorian calendar; returns true. Throws
  // std::out_of_range (date unchanged) when the date is no valid calendar day.
  bool AddDays(int days);

  friend bool operator==(const KXDate& a, const KXDate& b) {
    return a.m_day == b.m_day && a.m_month == b.m_month && a.m_year == b.m_year;
  }
};

// Millisecond, second, minute, hour in this order; 6 bytes with its padding byte.
struct KXTime {
  std::uint16_t m_millisecond;
  std::uint8_t m_second;
  std::uint8_t m_minute;
  std::uint8_t m_hour;

  // "hh<sep>mm<sep>ss.mmm" or "invalid time". buffer holds 20 characters.
  void Format(char* buffer, char separator) const;
  std::string ToString(char separator) const;
  // True when this time of day is equal to or later than other.
  bool IsNotBefore(const KXTime& other) const;
};

static_assert(sizeof(KXDate) == 4);
static_assert(sizeof(KXTime) == 6);

constexpr KXDate kDateGTC{0, 0, 0};
constexpr KXDate kDateGTD{255, 255, -1};
constexpr KXDate kDateGIS{254, 254, -2};

// day.month.year and hour:minute:second.millisecond.
std::string FormatDate(const KXDate& date);
std::string FormatTime(const KXTime& time);

// Readings of the clock: local time, or UTC for the System forms.
bool SysGetLocalTime(KXTime* time);
bool SysGetLocalDateTime(KXTime* time, KXDate* date);
bool SysGetLocalDate(KXDate* date);
bool SysGetSystemDateTime(KXTime* time, KXDate* date);
bool SysGetSystemDate(KXDate* date);

// Today's local calendar date; returns 0.
int GetTodaysDate(KXDate* date);
// Today's local calendar date; false (date untouched) when the clock cannot be read.
bool GetTodaysDate(KXDate& date);
// Local time and date from one reading; also stores the date as the process date. Returns 0.
int GetLocalDateTime(KXTime* time, KXDate* date);

// Refreshes the process date (the simulated date in the simulation environment, else today's
// local date) and returns the holder, which lives for the whole process.
const KXDate* GetProcessDate();
// The process date as one consistent reading (the holder is written without a lock).
KXDate LoadProcessDate();

// Fills buffer with the simulated date text "YYYYMMDD..." and returns true only in the
// simulation environment with the date variable set. The default is the environment layer's
// GetSimulatedDateText; tests install their own, null restores it.
using SimulatedDateTextFn = bool (*)(char* buffer, std::size_t size);
void SetSimulatedDateTextHook(SimulatedDateTextFn hook);

}  // namespace kx_coreutils_ns
