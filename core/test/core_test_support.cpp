#include "core/test/core_test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace kx_core_test {
namespace {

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
  m_previous = kx_core_ns::SetCoreLogHook(&Capture);
}
LogCapture::~LogCapture() { kx_core_ns::SetCoreLogHook(m_previous); }

std::vector<LoggedLine> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_lines;
}

size_t LogCapture::Count(unsigned id) const {
  size_t n = 0;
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
  return it == g_settings.end() ? std::string() : it->second;
}
void SettingMap::RefuseWrites(bool refuse) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_refuseWrites = refuse;
}

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  m_path = std::filesystem::temp_directory_path() /
           ("kx_core_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
  std::filesystem::remove_all(m_path);
  std::filesystem::create_directories(m_path);
}
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
}

pid_t SpawnSelf(const std::string& gtestFilter, const std::vector<std::string>& environment,
                const std::string& stderrPath) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* equals = std::strchr(*e, '=');
    const size_t nameLength =
        equals != nullptr ? static_cast<size_t>(equals - *e) + 1 : std::strlen(*e);
    bool replaced = false;
    for (const auto& entry : environment)
      replaced |= entry.compare(0, nameLength, *e, nameLength) == 0;
    if (!replaced) env.emplace_back(*e);
  }
  env.insert(env.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + gtestFilter;
  char* argv[] = {exe.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!stderrPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int WaitExitStatus(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -2000;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
}

}  // namespace kx_core_test
