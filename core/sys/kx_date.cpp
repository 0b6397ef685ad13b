// Packed calendar date and time of day, with their text forms and day arithmetic.
#include "core/sys/kx_date.h"

#include <atomic>
#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "core/sys/environment.h"

namespace kx_coreutils_ns {

namespace {

// The process date lives in one 32-bit word so that writers on different threads never leave a
// mixture of two dates; callers may keep its address as a KXDate.
// The date and the word share storage (GCC defines reading a union through another member).
union ProcessDate {
  // Being the first member, the date is the one that the braces of g_processDate initialise.
  KXDate m_date;
  std::uint32_t m_word;
};
static_assert(sizeof(KXDate) == sizeof(std::uint32_t));
ProcessDate g_processDate{KXDate{0, 0, 0}};

std::uint32_t PackDate(const KXDate& date) {
  std::uint32_t word;
  std::memcpy(&word, &date, sizeof word);
  return word;
}

// Relaxed order is enough for accesses through this reference, because the word carries the whole
// date and publishes no other data.
std::atomic_ref<std::uint32_t> ProcessDateWord() {
  return std::atomic_ref<std::uint32_t>(g_processDate.m_word);
}

void StoreProcessDate(const KXDate& date) {
  ProcessDateWord().store(PackDate(date), std::memory_order_relaxed);
}

// Atomic, so a hook can be installed while another thread is inside GetProcessDate.
std::atomic<SimulatedDateTextFn> g_simulatedDateText{&GetSimulatedDateText};

// Decimal value of the leading digits of text[0..count) (stops at the terminator).
int LeadingNumber(const char* text, int count) {
  int value = 0;
  for (int i = 0; i < count && text[i] >= '0' && text[i] <= '9'; ++i)
    value = value * 10 + (text[i] - '0');
  return value;
}

// Either target may be null and is then skipped. tm counts months from 0 and years from 1900, so
// tm_mon 2 and tm_year 124 become month 3 of 2024. Nanoseconds are cut, not rounded: 999999999
// gives 999 ms, which never spills into the next second.
void FromTm(const std::tm& tm, long nanoseconds, KXTime* time, KXDate* date) {
  if (time != nullptr) {
    time->m_millisecond = static_cast<std::uint16_t>(nanoseconds / 1000000);
    time->m_second = static_cast<std::uint8_t>(tm.tm_sec);
    time->m_minute = static_cast<std::uint8_t>(tm.tm_min);
    time->m_hour = static_cast<std::uint8_t>(tm.tm_hour);
  }
  if (date != nullptr) {
    date->m_day = static_cast<std::uint8_t>(tm.tm_mday);
    date->m_month = static_cast<std::uint8_t>(tm.tm_mon + 1);
    date->m_year = static_cast<std::int16_t>(tm.tm_year + 1900);
  }
}

// One clock reading feeds both results, so a time just before midnight cannot be paired with the
// next day's date. On failure neither target is written.
bool ReadClock(bool local, KXTime* time, KXDate* date) {
  timespec now{};
  std::tm tm{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  if ((local ? localtime_r(&now.tv_sec, &tm) : gmtime_r(&now.tv_sec, &tm)) == nullptr) return false;
  FromTm(tm, now.tv_nsec, time, date);
  return true;
}

}  // namespace

void KXDate::Format(char* buffer, char separator) const {
  // A range test only: the day is not matched against the month, so 31.02.2024 is printed as it
  // stands. The special dates have the years 0, -1 and -2, so they fail here and reach the
  // comparisons below. Every outcome is 10 characters wide, which keeps columns aligned.
  if (m_year >= 1 && m_year <= 9999 && m_month >= 1 && m_month <= 12 && m_day <= 31) {
    std::snprintf(buffer, kDateTimeTextSize, "%02d%c%02d%c%04d", m_day, separator, m_month,
                  separator, m_year);
  } else if (*this == kDateGTC) {
    std::strcpy(buffer, "    GTC   ");
  } else if (*this == kDateGTD) {
    std::strcpy(buffer, "    GTD   ");
  } else if (*this == kDateGIS) {
    std::strcpy(buffer, "    GIS   ");
  } else {
    std::strcpy(buffer, "inval date");
  }
}

std::string KXDate::ToString(char separator) const {
  char buffer[kDateTimeTextSize];
  Format(buffer, separator);
  return buffer;
}

bool KXDate::AddDays(int days) {
  namespace greg = boost::gregorian;
  // Checked here, in this order and with these texts, rather than left to the date library,
  // whose order of checks is unspecified and whose year text differs.
  if (m_day < 1 || m_day > 31) throw std::out_of_range("Day of month value is out of range 1..31");
  if (m_month < 1 || m_month > 12) throw std::out_of_range("Month number is out of range 1..12");
  const char* const badYear = "Year is out of valid range: 1400..10000";
  if (m_year < 1400 || m_year > 9999) throw std::out_of_range(badYear);
  // Catches days that pass the 1..31 test but not the month's length: 29 February is accepted for
  // 2024 and refused for 2023.
  if (m_day > greg::gregorian_calendar::end_of_month_day(m_year, m_month)) {
    throw std::out_of_range("Day of month is not valid for year");
  }
  const greg::date start(m_year, m_month, m_day);
  // The sum is formed in 64 bits and checked before any date is built, so an extreme day count
  // ends in the year error instead of an integer overflow. Day numbers make month ends simple:
  // 31.01.2024 plus 1 gives 01.02.2024.
  const long long target = static_cast<long long>(start.day_number()) + days;
  if (target < greg::date(1400, 1, 1).day_number() ||
      target > greg::date(9999, 12, 31).day_number()) {
    throw std::out_of_range(badYear);
  }
  const greg::date result = start + greg::date_duration(days);
  m_day = static_cast<std::uint8_t>(result.day());
  m_month = static_cast<std::uint8_t>(result.month());
  m_year = static_cast<std::int16_t>(result.year());
  return true;
}

void KXTime::Format(char* buffer, char separator) const {
  // A value above 999 is shown as 000, which keeps the fraction at three digits and the whole text
  // at 12 characters.
  const int millisecond = m_millisecond <= 999 ? m_millisecond : 0;
  // The upper bounds are inclusive, so 24:00:00 and a leap second of 60 are still printed as
  // times.
  if (m_hour <= 24 && m_minute <= 60 && m_second <= 60) {
    std::snprintf(buffer, kDateTimeTextSize, "%02d%c%02d%c%02d.%03d", m_hour, separator, m_minute,
                  separator, m_second, millisecond);
  } else {
    std::strcpy(buffer, "invalid time");
  }
}

std::string KXTime::ToString(char separator) const {
  char buffer[kDateTimeTextSize];
  Format(buffer, separator);
  return buffer;
}

bool KXTime::IsNotBefore(const KXTime& other) const {
  // The most significant field that differs decides: 10:00:00.000 is not before 09:59:59.999,
  // because the hours already settle it. Equal times reach the last line and give true.
  if (m_hour != other.m_hour) return m_hour > other.m_hour;
  if (m_minute != other.m_minute) return m_minute > other.m_minute;
  if (m_second != other.m_second) return m_second > other.m_second;
  return m_millisecond >= other.m_millisecond;
}

std::string FormatDate(const KXDate& date) { return date.ToString('.'); }
std::string FormatTime(const KXTime& time) { return time.ToString(':'); }

bool SysGetLocalTime(KXTime* time) { return ReadClock(true, time, nullptr); }
bool SysGetLocalDateTime(KXTime* time, KXDate* date) { return ReadClock(true, time, date); }
bool SysGetLocalDate(KXDate* date) { return ReadClock(true, nullptr, date); }
bool SysGetSystemDateTime(KXTime* time, KXDate* date) { return ReadClock(false, time, date); }
bool SysGetSystemDate(KXDate* date) { return ReadClock(false, nullptr, date); }

int GetTodaysDate(KXDate* date) {
  // Dereferencing selects the reference overload, so this is no recursion. Its result is dropped,
  // and when the clock cannot be read the caller's date keeps its earlier value.
  GetTodaysDate(*date);
  return 0;
}

bool GetTodaysDate(KXDate& date) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (now == static_cast<std::time_t>(-1) || localtime_r(&now, &tm) == nullptr) return false;
  FromTm(tm, 0, nullptr, &date);
  return true;
}

int GetLocalDateTime(KXTime* time, KXDate* date) {
  // Zeroed first, so a failed clock reading stores and returns the all-zero date, which equals
  // kDateGTC.
  KXTime nowTime{};
  KXDate nowDate{};
  ReadClock(true, &nowTime, &nowDate);
  StoreProcessDate(nowDate);
  if (time != nullptr) *time = nowTime;
  if (date != nullptr) *date = nowDate;
  return 0;
}

const KXDate* GetProcessDate() {
  char text[32] = {};
  // The date is built in a local and published with one store at the end, so LoadProcessDate never
  // sees a half-filled one. If today's date cannot be read either, the zeros remain.
  KXDate date{};
  if (g_simulatedDateText.load(std::memory_order_acquire)(text, sizeof text)) {
    text[sizeof text - 1] = '\0';
    // YYYYMMDD; a shorter text ends at its terminator.
    const std::size_t length = std::strlen(text);
    date.m_year = static_cast<std::int16_t>(LeadingNumber(text, 4));
    // "20240315" gives 2024, 3 and 15, while "202403" has length 6 and leaves the day 0. The
    // length tests keep bytes behind the terminator from being read as digits.
    date.m_month = static_cast<std::uint8_t>(length > 4 ? LeadingNumber(text + 4, 2) : 0);
    date.m_day = static_cast<std::uint8_t>(length > 6 ? LeadingNumber(text + 6, 2) : 0);
  } else {
    GetTodaysDate(&date);
  }
  StoreProcessDate(date);
  // The address is the same on each call, so a kept pointer shows later refreshes; use
  // LoadProcessDate for a copy that cannot change between fields.
  return &g_processDate.m_date;
}

KXDate LoadProcessDate() {
  const std::uint32_t word = ProcessDateWord().load(std::memory_order_relaxed);
  KXDate date;
  std::memcpy(&date, &word, sizeof date);
  return date;
}

void SetSimulatedDateTextHook(SimulatedDateTextFn hook) {
  g_simulatedDateText.store(hook != nullptr ? hook : &GetSimulatedDateText,
                            std::memory_order_release);
}

}  // namespace kx_coreutils_ns
