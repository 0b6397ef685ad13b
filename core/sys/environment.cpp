// Where the program finds itself and its data.
#include "core/sys/environment.h"

#include <sys/resource.h>
#include <unistd.h>
#include <atomic>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>

#include "core/hooks/core_log_hook.h"
#include "core/hooks/setting_seam.h"
#include "core/sys/critical_section_lock.h"
#include "core/sys/sys_file.h"
#include "platform/process_image.h"

namespace kx_coreutils_ns {
namespace {

// One directory setting with its resolved path. An empty text means not resolved yet, so text[0]
// doubles as the ready flag.
struct DirectoryCache {
  const char* setting;
  const char* defaultSubdirectory;
  std::array<char, kDirectoryCapacity> text{};
};

// A function-local static is built on first use, which also makes the lock usable while other
// globals are still being initialised.
KXCriticalSection& DirectoryLock() {
  static KXCriticalSection section(3000);
  return section;
}
// The order matters: the four getters below pick their entry by index. The last two share a
// default subdirectory but are separate settings.
std::array<DirectoryCache, 4> g_directories{{{kLogfileDirSetting, "Logfiles", {}},
                                             {kDatfileDirSetting, "Datfiles", {}},
                                             {kVelmConfigDirSetting, "Config", {}},
                                             {kConfigDirSetting, "Config", {}}}};

KXCriticalSection& ModuleNameLock() {
  static KXCriticalSection section(3000);
  return section;
}
std::string g_moduleName;

int g_applicationType = 0;

// Returns an existing configured directory as it is, else creates the default one below the
// program's directory: for a program in /opt/kx/bin the log files go to /opt/kx/bin/Logfiles. An
// empty result means failure.
std::string ResolveDirectorySetting(const DirectoryCache& entry) {
  std::string value;
  // A setting that cannot be read gets no default directory; only one that reads as empty or names
  // no existing directory does.
  if (!kx_core_ns::ReadStringSetting(entry.setting, value)) return {};
  if (value == "invalid") return value;
  if (!value.empty() && SysIsDirectory(value)) return value;
  std::string directory = SysGetModuleDirectory() + "/" + entry.defaultSubdirectory;
  if (SysCreateDirectoryPath(directory) != 1) return {};
  if (!kx_core_ns::WriteRunTimeStringSetting(entry.setting, directory)) return {};
  return directory;
}

const char* GetDirectory(DirectoryCache& entry) {
  // The cache is filled once under the lock and only read afterwards.
  if (std::atomic_ref<char>(entry.text[0]).load(std::memory_order_acquire) != '\0') {
    return entry.text.data();
  }
  CriticalSectionLock lock(DirectoryLock());
  // Looked at again because another thread may have filled the entry while this one waited for the
  // lock.
  if (entry.text[0] != '\0') return entry.text.data();
  std::string directory = ResolveDirectorySetting(entry);
  if (!directory.empty() && directory.back() != '/' && directory.back() != '\\') directory += '/';
  // A path as long as the capacity would leave no room for the null. Nothing is cached on failure,
  // so the caller gets an empty string and the next call tries again.
  if (directory.empty() || directory.size() >= kDirectoryCapacity) {
    kx_core_ns::CoreLog(kx_core_ns::CoreLogTarget::Default, kx_core_ns::kSevCritical, 10000310,
                        "%s%s", "could not set up ", entry.setting);
    return entry.text.data();
  }
  // Everything but the first character is written first. For "/a/" the bytes "a/" go to places 1
  // and 2 and the null to place 3; only then does the '/' at place 0 publish the path.
  std::memcpy(entry.text.data() + 1, directory.data() + 1, directory.size() - 1);
  entry.text[directory.size()] = '\0';
  std::atomic_ref<char>(entry.text[0]).store(directory[0], std::memory_order_release);
  return entry.text.data();
}

}  // namespace

// Gives the name in upper case, so "sim" becomes "SIM". The buffer needs room for the null too:
// three letters take a size of at least 4. On failure it is left untouched.
bool GetEnvironmentName(char* buffer, size_t size) {
  std::string value;
  if (!kx_core_ns::ReadStringSetting(kEnvironmentSetting, value) || buffer == nullptr ||
      value.size() >= size) {
    return false;
  }
  const std::locale locale;
  for (char& c : value) c = std::toupper(c, locale);
  std::memcpy(buffer, value.c_str(), value.size() + 1);
  return true;
}

bool GetSimulatedDateText(char* buffer, size_t size) {
  char environment[128];
  // The simulated date counts only in the environment named SIM; anywhere else the buffer is not
  // touched.
  if (!GetEnvironmentName(environment, sizeof environment) || std::strcmp(environment, "SIM") != 0)
    return false;
  if (buffer == nullptr || size == 0) return false;
  buffer[0] = '\0';
  const char* value = std::getenv("KX_SIM_DATE");
  if (value == nullptr || std::strlen(value) >= size) return false;
  std::memcpy(buffer, value, std::strlen(value) + 1);
  return true;
}

const char* GetLogfileDir() { return GetDirectory(g_directories[0]); }
const char* GetDatfileDir() { return GetDirectory(g_directories[1]); }
const char* GetVelmConfigDir() { return GetDirectory(g_directories[2]); }
const char* GetConfigDir() { return GetDirectory(g_directories[3]); }

void ResetDirectoryCache() {
  CriticalSectionLock lock(DirectoryLock());
  for (auto& entry : g_directories) {
    // Clearing the first character is enough to force a new lookup. Pointers handed out earlier
    // stay valid but read as empty until the entry is filled again.
    std::atomic_ref<char>(entry.text[0]).store('\0', std::memory_order_release);
  }
}

bool SysGetModulePath(std::string& path) {
  char buffer[kDirectoryCapacity];
  if (!kx_platform_ns::ReadProgramPath(buffer, sizeof buffer)) return false;
  path = buffer;
  return true;
}

std::string SysGetModuleDirectory() {
  std::string path;
  if (!SysGetModulePath(path)) return {};
  // "/opt/kx/bin/prog" gives "/opt/kx/bin"; a program directly in the root directory gives an
  // empty string.
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string SysGetModuleBaseName() {
  std::string path;
  if (!SysGetModulePath(path)) return {};
  // Without a slash find_last_of returns npos, and npos + 1 is 0, so the whole path is taken as
  // the name.
  std::string name = path.substr(path.find_last_of('/') + 1);
  const size_t dot = name.find_last_of('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

int SysSetModuleName(const char* name) {
  CriticalSectionLock lock(ModuleNameLock());
  // A null or empty name clears the stored one, and the next SysGetModuleName derives it from the
  // program path again.
  g_moduleName.assign(name != nullptr ? name : "");
  if (g_moduleName.size() >= kModuleNameCapacity) g_moduleName.resize(kModuleNameCapacity - 1);
  return 1;
}

int SysSetModuleName(int, const char* name) { return SysSetModuleName(name); }

std::string SysGetModuleName() {
  CriticalSectionLock lock(ModuleNameLock());
  if (g_moduleName.empty()) {
    std::string path;
    // Derived once and then kept, cut to the same length as a name that was set. The caller gets a
    // copy made under the lock.
    g_moduleName =
        SysGetModulePath(path) ? path.substr(path.find_last_of('/') + 1) : "(unknown module name)";
    if (g_moduleName.size() >= kModuleNameCapacity) g_moduleName.resize(kModuleNameCapacity - 1);
  }
  return g_moduleName;
}

bool SysSetPriorityClass(unsigned priorityClass) {
  // A lower nice value means a larger share of the processor. Going below the current value
  // normally needs a privilege, so the classes above normal can return false.
  int nice;
  switch (priorityClass) {
    case 0x40:
      nice = 19;
      break;  // idle
    case 0x4000:
      nice = 10;
      break;  // below normal
    case 0x20:
      nice = 0;
      break;  // normal
    case 0x8000:
      nice = -5;
      break;  // above normal
    case 0x80:
      nice = -10;
      break;  // high
    case 0x100:
      nice = -20;
      break;  // realtime
    default:
      return false;
  }
  return ::setpriority(PRIO_PROCESS, 0, nice) == 0;
}

void SetApplicationType(const int* code) {
  if (code != nullptr) g_applicationType = *code;
}

int* GetApplicationType() { return &g_applicationType; }

int GetProcessIdCached() {
  static const int pid = static_cast<int>(::getpid());
  return pid;
}

int SysGetEnv(const char* name, char* buffer, size_t length) {
  if (buffer == nullptr || length == 0) return 0;
  // Zeroing the whole buffer first ends the text copied below, which comes without its null, and
  // leaves an empty string on failure.
  std::memset(buffer, 0, length);
  const char* value = name != nullptr ? std::getenv(name) : nullptr;
  if (value == nullptr || std::strlen(value) >= length) return 0;
  std::memcpy(buffer, value, std::strlen(value));
  return 1;
}

int SysFormat(char* buffer, size_t length, const char* format, ...) {
  if (buffer == nullptr || length == 0) return -1;
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, length, format, args);
  va_end(args);
  buffer[length - 1] = '\0';
  // Cut text counts as failure, though the buffer keeps what fitted: "abcd" with length 4 leaves
  // "abc" and returns -1.
  return (n < 0 || static_cast<size_t>(n) >= length) ? -1 : n;
}

std::string SysExpandEnvironmentStrings(const std::string& text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t open = text.find('%', pos);
    // A '%' without a partner makes close npos, and the rest of the text is copied unchanged.
    const size_t close = open == std::string::npos ? std::string::npos : text.find('%', open + 1);
    if (close == std::string::npos) {
      out.append(text, pos, std::string::npos);
      break;
    }
    out.append(text, pos, open - pos);
    const std::string name = text.substr(open + 1, close - open - 1);
    // "%%" has an empty name and is handled like an unknown one. With A set to 1, "50%%A%" keeps
    // the first '%', starts again at the second and gives "50%1".
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value != nullptr) {
      out += value;
      pos = close + 1;
    } else {
      // Unknown names stay as written; the closing '%' may open the next reference.
      out.append(text, open, close - open);
      pos = close;
    }
  }
  // A result that reaches the capacity is dropped whole, not cut, so the caller sees an empty
  // string.
  return out.size() < kExpandCapacity ? out : std::string();
}

// Halves go towards positive infinity: 2.5 gives 3 and -2.5 gives -2. The result has to fit an
// int.
int RoundHalfUp(double value) { return static_cast<int>(std::floor(value + 0.5)); }

}  // namespace kx_coreutils_ns
