// The logging library's machine settings, read from the registry stand-in once per process.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "core/log/log_item.h"

namespace kx_log {

struct LoggerRegistrySettings {
  // "LogToWindowsEventLog": 0 none, 1 the application log, 2 a log of its own.
  int m_eventLogMode = 0;
  // "SeverityThreshold", clamped to -2..4.
  LogSeverity m_eventLogThreshold = -1;
  // "DecreaseLoggingPerformance" == 1.
  bool m_decreaseLoggingPerformance = false;
  // "MaxQueuedMegabytes": what a started logger may hold queued (text and per-line bookkeeping)
  // before it drops lines; 0 keeps the default.
  static constexpr std::uint32_t kDefaultMaxQueuedMegabytes = 32;
  std::uint32_t m_maxQueuedMegabytes = kDefaultMaxQueuedMegabytes;
  std::string m_programPath;
  // The first event source name chosen in the process; later event-log streams reuse it.
  std::string m_eventSourceName;
  std::mutex m_sourceLock;

  // Reads "Software\Norvale\KXLogger" (missing or unusable values keep their defaults); values
  // of another type than a dword are ignored.
  void Load();
};

// The process's settings, loaded on first use.
LoggerRegistrySettings& GetLoggerRegistrySettings();

namespace detail {
// The file name without directory ('/' or '\\') and without its last extension.
std::string StripDirectoryAndExtension(std::string name);
}  // namespace detail

}  // namespace kx_log
