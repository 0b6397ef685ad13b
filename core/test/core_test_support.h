// Test helpers: capture of the lines sent to the core log hook, a settings map behind the
// configuration seam, and a private temporary directory.
#pragma once

#include <sys/types.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/core_log_hook.h"
#include "core/setting_seam.h"

namespace kx_core_test {

// A sanitizer build (KX_SANITIZE) runs the suite with AddressSanitizer and
// UndefinedBehaviorSanitizer; a test that cannot run there skips itself, saying why.
#ifdef KX_SANITIZE
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif
#define KX_SKIP_UNDER_SANITIZERS(reason) \
  if (kx_core_test::kSanitizerBuild) GTEST_SKIP() << "not under the sanitizers: " << (reason)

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

// A fresh directory under the system temp dir, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& Path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

// Starts this test binary again with one gtest filter, the current environment with the given
// "NAME=value" entries replacing or adding to it, and standard error in a file when named.
// Returns the child's pid, or -1.
pid_t SpawnSelf(const std::string& gtestFilter, const std::vector<std::string>& environment,
                const std::string& stderrPath = {});
// Waits for the child: its exit status, or -1000 - the signal that ended it.
int WaitExitStatus(pid_t pid);

}  // namespace kx_core_test
