// Test helpers: capture of the lines sent to the core log hook, and a settings map behind the
// configuration seam.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/hooks/core_log_hook.h"
#include "core/hooks/setting_seam.h"

namespace kx_core_test {

struct LoggedLine {
  kx_core_ns::CoreLogTarget target;
  int severity;
  unsigned id;
  std::string text;
};

// Captures log lines for its lifetime.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<LoggedLine> Lines() const;
  size_t Count(unsigned id) const;

 private:
  kx_core_ns::CoreLogHook m_previous;
};

// Serves settings from a map for its lifetime; run-time writes go into the map.
class SettingMap {
 public:
  SettingMap();
  ~SettingMap();
  void Set(const std::string& key, const std::string& value);
  void Erase(const std::string& key);
  std::string Get(const std::string& key) const;
  void RefuseWrites(bool refuse);

 private:
  kx_core_ns::SettingFunctions m_previous;
};

}  // namespace kx_core_test
