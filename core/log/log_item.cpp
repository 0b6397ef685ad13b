// One queued log message and the severity scale of the logging library.
#include "core/log/log_item.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>

namespace kx_log {

const char* GetSeverityName(LogSeverity severity) {
  switch (severity) {
    case -2:
      return "CRITICAL ERROR";
    case -1:
      return "ERROR";
    case 0:
      return "WARNING";
    case 1:
      return "RISKINFO";
    case 2:
      return "INFO";
    case 3:
      return "AUDIT";
    case 4:
      return "DEBUG";
    default:
      return "Bad severity value";
  }
}

std::uint32_t CurrentLogThreadId() {
  thread_local const std::uint32_t id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
  return id;
}

namespace {

// Local time with the broken-down calendar fields cached per thread for the current second:
// the time zone conversion then costs one call per second instead of one per message.
void SystemLogClock(KXTime* time, KXDate* date) {
  thread_local std::time_t cachedSecond = -1;
  thread_local std::tm cached{};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec != cachedSecond) {
    ::localtime_r(&now.tv_sec, &cached);
    cachedSecond = now.tv_sec;
  }
  time->m_millisecond = static_cast<std::uint16_t>(now.tv_nsec / 1000000);
  time->m_second = static_cast<std::uint8_t>(cached.tm_sec);
  time->m_minute = static_cast<std::uint8_t>(cached.tm_min);
  time->m_hour = static_cast<std::uint8_t>(cached.tm_hour);
  date->m_day = static_cast<std::uint8_t>(cached.tm_mday);
  date->m_month = static_cast<std::uint8_t>(cached.tm_mon + 1);
  date->m_year = static_cast<std::int16_t>(cached.tm_year + 1900);
}

std::atomic<LogClockFn> g_clock{&SystemLogClock};

}  // namespace

void SetLogClock(LogClockFn clock) { g_clock.store(clock != nullptr ? clock : &SystemLogClock); }

void GetLogTimestamp(KXTime* time, KXDate* date) {
  g_clock.load(std::memory_order_relaxed)(time, date);
}

void ResetLogItem::operator()(LogItem& item, LogSeverity severity, std::uint32_t messageId,
                              const char* text, std::size_t length) const {
  item.m_severity = severity;
  item.m_messageId = messageId;
  item.m_threadId = CurrentLogThreadId();
  GetLogTimestamp(&item.m_time, &item.m_date);
  // The preallocated items carry 400 characters of room; an item made during a burst takes only
  // what its text needs, so a long queue costs its text and little more.
  item.m_text.assign(text, length);
}

}  // namespace kx_log
