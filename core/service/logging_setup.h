// Turns the process's loggers into dated log files in the log directory, with the application
// and environment names that every line of a shared log shows; the console switch; the
// shut-down of both loggers; and dated names for data, log and configuration files.
#pragma once

#include <string>

#include "core/log/logger.h"
#include "core/sys/kx_date.h"

namespace kx_core_ns {

inline constexpr const char* kAppLogSeveritySetting =
    "Cofrax.Core.LoggingSeverityLevel.AppSpecificLogFile";
inline constexpr const char* kKXLogSeveritySetting = "Cofrax.Core.LoggingSeverityLevel.KXLogFile";

// MutexType 1 (a file shared by the machine's processes) writes line format 0, type 0 (a
// private file) line format 3. The stream id, or 0 on any failure.
template <int MutexType>
int InitializeLogging(kx_log::Logger& logger, const char* name, bool dated,
                      kx_log::LogSeverity threshold, const char* text);

int ReadAppLogSeverityLevel();
bool ShutdownLogging();
// A console stream on standard output (line format 2) on the main log, then the default logger.
void EnableConsoleLogging();

enum DatedFileType {
  kDatedFileUnknown = 0,
  kDatedFileData = 1,
  kDatedFileLog = 2,
  kDatedFileConfig = 3
};
// The type's directory, name, "_YYYY-MM-DD" and the type's extension (today without a date).
std::string MakeDatedLogFileName(const std::string& name, int fileType,
                                 const kx_coreutils_ns::KXDate* date = nullptr);

void ToBackslashes(std::string& text);
// True when the text holds a '\\'; it then keeps only what follows the last one (trailing
// backslashes are removed first).
bool StripToFileName(std::string& text);

}  // namespace kx_core_ns
