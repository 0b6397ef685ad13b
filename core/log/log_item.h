// One queued log message and the severity scale of the logging library.
#pragma once

#include <cstdint>
#include <string>

#include "core/log/lockless_stack.h"
#include "core/sys/kx_date.h"

namespace kx_log {

using kx_coreutils_ns::KXDate;
using kx_coreutils_ns::KXTime;

using LogSeverity = std::int32_t;

constexpr LogSeverity kSeverityCriticalError = -2;
constexpr LogSeverity kSeverityError = -1;
constexpr LogSeverity kSeverityWarning = 0;
constexpr LogSeverity kSeverityRiskInfo = 1;
constexpr LogSeverity kSeverityInfo = 2;
constexpr LogSeverity kSeverityAudit = 3;
constexpr LogSeverity kSeverityDebug = 4;

// The name written in log lines; "Bad severity value" outside -2..4.
const char* GetSeverityName(LogSeverity severity);

struct LogItem : kx_coreutils_ns::LocklessLink {
  static constexpr std::size_t kTextCapacity = 400;

  LogSeverity m_severity = 0;
  std::uint32_t m_messageId = 0;
  std::uint32_t m_threadId = 0;
  std::string m_text;
  KXTime m_time{};
  KXDate m_date{};
};

// The calling thread's identifier as log lines show it (the kernel thread id).
std::uint32_t CurrentLogThreadId();

// Local time and date of a log call. Tests install their own clock; null restores the system's.
using LogClockFn = void (*)(KXTime* time, KXDate* date);
void SetLogClock(LogClockFn clock);
void GetLogTimestamp(KXTime* time, KXDate* date);

// Reset policy of the item pool: fills an item with a new message stamped now.
struct ResetLogItem {
  void operator()(LogItem& item, LogSeverity severity, std::uint32_t messageId, const char* text,
                  std::size_t length) const;
};

}  // namespace kx_log
