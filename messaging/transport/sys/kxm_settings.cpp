// The library's machine-level settings: home and log directories, installation values and the
// multicast time-to-live.
#include "messaging/transport/sys/kxm_settings.h"

#include <cstdlib>
#include <mutex>

#include "messaging/transport/sys/kxm_system.h"
#include "platform/registry.h"

namespace kxm::sys {
namespace {

// Guards both cached directories; an empty string means not computed yet.
std::mutex g_dirLock;
std::string g_home;
std::string g_logPath;

// The caller must hold g_dirLock. The mutex is not recursive, so GetKXMLogPath uses this helper
// instead of GetKXMHome, which would lock it a second time.
std::string HomeLocked() {
  if (g_home.empty()) {
    std::string home = EnvText("KXM_HOME");
    if (home.empty()) {
      std::string root = ReadInstallationValue("INSTALLROOT");
      if (!root.empty()) home = root.append("/kxm");
    }
    if (home.empty()) home.push_back('.');
    g_home = home.append("/");
  }
  return g_home;
}

}  // namespace

std::string ReadInstallationValue(const char* value_name) {
  using namespace kx_platform_ns;
  RegKey key;
  std::string value;
  // A missing key, a failed query and a text of 256 or more characters all end as an empty string,
  // which callers take as the cue for their next fallback.
  if (key.Open(RegKey::LocalMachine(), "Software\\Norvale\\Installation", KEY_READ) !=
          ERROR_SUCCESS ||
      key.QueryString(value_name, &value) != ERROR_SUCCESS || value.size() >= 256) {
    value.clear();
  }
  return value;
}

std::string GetKXMHome() {
  std::lock_guard guard(g_dirLock);
  return HomeLocked();
}

std::string GetKXMLogPath() {
  std::lock_guard guard(g_dirLock);
  if (g_logPath.empty()) {
    std::string path = EnvText("KXM_LOG_PATH");
    if (path.empty()) path = ReadInstallationValue("LOGFILEDIR");
    // HomeLocked returns a copy, so the append leaves g_home intact. A home of "./" gives
    // "./../logfiles/".
    if (path.empty()) path = HomeLocked().append("../logfiles");
    g_logPath = path.append("/");
  }
  return g_logPath;
}

void ResetKXMDirectoryCache() {
  std::lock_guard guard(g_dirLock);
  g_home.clear();
  g_logPath.clear();
}

int GetMulticastTTL() {
  constexpr int kDefaultTtl = 64;
  const std::string text = EnvText("KXM_MULTICAST_TTL");
  if (text.empty()) return kDefaultTtl;
  char* end = nullptr;
  const long ttl = std::strtol(text.c_str(), &end, 10);
  // Trailing characters, as in "12x", reject the whole text. An overflowing number is clamped by
  // strtol to a limit of long and fails the range check.
  if (*end != '\0' || ttl < 1 || ttl > 255) return kDefaultTtl;
  return static_cast<int>(ttl);
}

}  // namespace kxm::sys
