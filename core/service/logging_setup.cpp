// Turns the process's loggers into dated log files in the log directory.
#include "core/service/logging_setup.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "core/hooks/core_log_hook.h"
#include "core/hooks/setting_seam.h"
#include "core/sys/environment.h"

namespace kx_core_ns {
namespace cu = kx_coreutils_ns;

// Starts a logger's file log and builds the names of dated files. InitializeLogging reduces the
// given name to its last path component, sets the threshold, looks up the environment and hands
// everything to StartFileLog; it returns 0 without starting a log when the name is empty or the
// environment cannot be read. MutexType also picks the line format: 1 includes the source, other
// values use the default. The remaining logging functions act on the main and default loggers
// together.
template <int MutexType>
int InitializeLogging(kx_log::Logger& logger, const char* name, bool dated,
                      kx_log::LogSeverity threshold, const char* text) {
  if (name == nullptr || *name == '\0') return 0;
  const std::string directory = cu::GetLogfileDir();
  std::string baseName = name;
  ToBackslashes(baseName);
  StripToFileName(baseName);
  logger.SetSeverityThreshold(threshold);
  char environment[512];
  if (!cu::GetEnvironmentName(environment, sizeof environment)) {
    CoreLog(CoreLogTarget::Default, kSevWarning, 10000352,
            "Failure to get environment from Cofrax");
    return 0;
  }
  std::string application =
      text != nullptr && *text != '\0' ? std::string(text) + " " : std::string();
  application += cu::SysGetModuleName();
  constexpr int kLineFormat =
      MutexType == 1 ? kx_log::kLineFormatWithSource : kx_log::kLineFormatDefault;
  return logger.StartFileLog<MutexType>(directory, baseName, application, environment, dated,
                                        kLineFormat);
}

// The template's body is in a .cpp file, so other files can link only against the values
// instantiated here, 0 and 1.
template int InitializeLogging<0>(kx_log::Logger&, const char*, bool, kx_log::LogSeverity,
                                  const char*);
template int InitializeLogging<1>(kx_log::Logger&, const char*, bool, kx_log::LogSeverity,
                                  const char*);

int ReadAppLogSeverityLevel() {
  std::int32_t level = 2;
  // A failed read yields 2 whatever the call left in level.
  return ReadIntSetting(kAppLogSeveritySetting, level) ? level : 2;
}

bool ShutdownLogging() {
  kx_log::GetDefaultLogger().Shutdown();
  // The result is the main log's alone; the default logger's is not passed on.
  return kx_log::GetMainLog().Shutdown();
}

void EnableConsoleLogging() {
  // Both loggers write to std::cout, so they are given the same mutex name.
  const std::string mutexName = kx_log::GetConsoleMutexName();
  kx_log::GetMainLog().AddStdLogStream(std::cout, kx_log::kLineFormatNoMessageId, mutexName);
  kx_log::GetDefaultLogger().AddStdLogStream(std::cout, kx_log::kLineFormatNoMessageId, mutexName);
}

std::string MakeDatedLogFileName(const std::string& name, int fileType, const cu::KXDate* date) {
  cu::KXDate today{};
  if (date == nullptr) {
    cu::GetTodaysDate(today);
    date = &today;
  }
  std::string directory;
  const char* extension = "";
  // An unknown type is logged but does not stop the function: the result is then the name and date
  // stamp with no directory or extension.
  switch (fileType) {
    case kDatedFileData:
      directory = cu::GetDatfileDir();
      extension = ".dat";
      break;
    case kDatedFileLog:
      directory = cu::GetLogfileDir();
      extension = ".log";
      break;
    case kDatedFileConfig:
      directory = cu::GetConfigDir();
      extension = ".cfg";
      break;
    case kDatedFileUnknown:
      CoreLog(CoreLogTarget::Default, kSevInfo, 10001209,
              "MakeDatedLogFileName: The filetype is unknown.");
      break;
    default:
      CoreLog(CoreLogTarget::Default, kSevInfo, 10001210,
              "MakeDatedLogFileName: No filetype specified.");
      break;
  }
  char stamp[32];
  // Zero padding (month 3 becomes 03) makes names with the same prefix sort by date.
  std::snprintf(stamp, sizeof stamp, "_%04d-%02d-%02d", static_cast<int>(date->m_year),
                static_cast<int>(date->m_month), static_cast<int>(date->m_day));
  // No separator is added, so the directory text must already end with one.
  return directory + name + stamp + extension;
}

void ToBackslashes(std::string& text) { std::replace(text.begin(), text.end(), '/', '\\'); }

// Knows only backslashes, so InitializeLogging converts slashes first. "logs\app\" loses its
// trailing backslash and becomes "app"; text made up of backslashes alone becomes empty. False
// means that there was no backslash and the text is unchanged.
bool StripToFileName(std::string& text) {
  if (text.find('\\') == std::string::npos) return false;
  while (!text.empty() && text.back() == '\\') text.pop_back();
  text.erase(0, text.find_last_of('\\') + 1);  // npos + 1 == 0 keeps the whole text
  return true;
}

}  // namespace kx_core_ns
