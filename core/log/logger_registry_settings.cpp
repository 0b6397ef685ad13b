// The logging library's machine settings, read from the registry stand-in once per process.
#include "core/log/logger_registry_settings.h"

#include <algorithm>

#include "core/sys/environment.h"
#include "platform/registry.h"

namespace kx_log {

// The directory goes first, because a dot in a folder name would otherwise be taken for the
// extension's: "/opt/v1.2/app" gives "app".
std::string detail::StripDirectoryAndExtension(std::string name) {
  std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  std::size_t dot = name.find_last_of('.');
  if (dot != std::string::npos) name.erase(dot);
  return name;
}

// Fields are put back to their defaults before the key is opened, so a repeated load with the key
// gone yields defaults, not earlier values. m_eventSourceName is left as it was.
void LoggerRegistrySettings::Load() {
  using namespace kx_platform_ns;
  m_eventLogMode = 0;
  m_eventLogThreshold = -1;
  m_decreaseLoggingPerformance = false;
  m_maxQueuedMegabytes = kDefaultMaxQueuedMegabytes;
  m_programPath.clear();
  kx_coreutils_ns::SysGetModulePath(m_programPath);

  RegKey key;
  if (key.Open(RegKey::LocalMachine(), "Software\\Norvale\\KXLogger", KEY_QUERY_VALUE) !=
      ERROR_SUCCESS) {
    return;
  }
  std::uint32_t value = 0;
  if (key.QueryDword("LogToWindowsEventLog", &value) == ERROR_SUCCESS && value <= 2) {
    m_eventLogMode = static_cast<int>(value);
  }
  if (key.QueryDword("SeverityThreshold", &value) == ERROR_SUCCESS) {
    // The cast to signed comes before the clamp: a stored 0xFFFFFFF9 is -7 and becomes -2.
    m_eventLogThreshold = std::clamp(static_cast<std::int32_t>(value), -2, 4);
  }
  if (key.QueryDword("DecreaseLoggingPerformance", &value) == ERROR_SUCCESS) {
    m_decreaseLoggingPerformance = value == 1;
  }
  if (key.QueryDword("MaxQueuedMegabytes", &value) == ERROR_SUCCESS && value != 0) {
    m_maxQueuedMegabytes = value;
  }
}

LoggerRegistrySettings& GetLoggerRegistrySettings() {
  // The object is never deleted, so it can still be used while other statics are destroyed at
  // exit.
  static LoggerRegistrySettings* settings = [] {
    auto* s = new LoggerRegistrySettings;
    s->Load();
    return s;
  }();
  return *settings;
}

}  // namespace kx_log
