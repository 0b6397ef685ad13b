// Test helpers: capture of the lines sent to the core log hook, and a settings map behind the
// configuration seam.
#include "core/test/core_test_support.h"

namespace kx_core_test {
namespace {

// Backs both helpers with state at file level, because the functions they install are free
// functions with no object to carry it. Constructing a helper empties its share of that state and
// installs its functions; destroying it puts back whatever was installed before, so nested helpers
// must end in reverse order. One mutex guards the lines, the settings and the refusal flag, which
// lets code under test log or read settings on other threads.
std::mutex g_lock;
std::vector<LoggedLine> g_lines;
std::map<std::string, std::string> g_settings;
bool g_refuseWrites = false;

void Capture(kx_core_ns::CoreLogTarget target, int severity, unsigned id, const std::string& text) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_lines.push_back({target, severity, id, text});
}

bool ReadString(const char* key, std::string& out) {
  std::lock_guard<std::mutex> lock(g_lock);
  auto it = g_settings.find(key);
  if (it == g_settings.end()) return false;
  out = it->second;
  return true;
}

bool Write(const char* key, const std::string& value) {
  std::lock_guard<std::mutex> lock(g_lock);
  // A refused write leaves the stored value as it was; SettingMap::Set bypasses this flag.
  if (g_refuseWrites) return false;
  g_settings[key] = value;
  return true;
}

}  // namespace

LogCapture::LogCapture() {
  {
    std::lock_guard<std::mutex> lock(g_lock);
    g_lines.clear();
  }
  // Installed after the clearing, so a line logged from here on cannot be wiped.
  m_previous = kx_core_ns::SetCoreLogHook(&Capture);
}
LogCapture::~LogCapture() { kx_core_ns::SetCoreLogHook(m_previous); }

std::vector<LoggedLine> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_lines;
}

size_t LogCapture::Count(unsigned id) const {
  size_t n = 0;
  // Counts on the copy Lines returns, so the mutex is not held during the loop.
  for (const auto& line : Lines()) n += line.id == id ? 1 : 0;
  return n;
}

SettingMap::SettingMap() {
  {
    std::lock_guard<std::mutex> lock(g_lock);
    g_settings.clear();
    g_refuseWrites = false;
  }
  m_previous = kx_core_ns::SetSettingFunctions({&ReadString, &Write});
}
SettingMap::~SettingMap() { kx_core_ns::SetSettingFunctions(m_previous); }

void SettingMap::Set(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_settings[key] = value;
}
void SettingMap::Erase(const std::string& key) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_settings.erase(key);
}
std::string SettingMap::Get(const std::string& key) const {
  std::lock_guard<std::mutex> lock(g_lock);
  auto it = g_settings.find(key);
  // A missing key and a stored empty value look the same to the caller.
  return it == g_settings.end() ? std::string() : it->second;
}
void SettingMap::RefuseWrites(bool refuse) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_refuseWrites = refuse;
}

}  // namespace kx_core_test
