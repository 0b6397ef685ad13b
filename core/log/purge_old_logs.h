// Purge of old dated log files (the ten newest of a base name stay) and of mini dumps older than
// 30 days (once per directory and process).
#pragma once

#include <string>

namespace kx_log {

void PurgeOldLogFiles(const std::string& directory, const std::string& baseName);
void PurgeOldDatedLogs(const std::string& directory, const std::string& baseName);
void PurgeOldMiniDumps(const std::string& directory);

// Number of dated logs of one base name that a purge keeps.
constexpr int kDatedLogsKept = 10;
// Mini dumps dated more than this many days before today are deleted.
constexpr int kMiniDumpDaysKept = 30;

}  // namespace kx_log
