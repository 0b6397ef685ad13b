// Purge of old dated log files and of mini dumps older than 30 days.
#include "core/log/purge_old_logs.h"

#include <strings.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <boost/regex.hpp>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/hooks/core_log_hook.h"
#include "core/sys/critical_section_lock.h"
#include "core/sys/kx_critical_section.h"
#include "core/sys/kx_date.h"

namespace kx_log {

namespace {

using kx_core_ns::CoreLog;
using kx_core_ns::CoreLogTarget;

// The three groups are year, month and day, which the mini dump purge reads as m[1] to m[3].
// Digits are checked loosely: month 19 or day 39 still matches.
constexpr const char* kDatePattern = "_(\\d{4})-([0-1]\\d)-([0-3]\\d)";

// Names of the directory's regular files whose whole name matches the pattern.
std::vector<std::string> ListMatching(const std::string& directory, const boost::regex& pattern) {
  std::vector<std::string> names;
  boost::system::error_code ec;
  // Errors go into ec instead of being thrown. A directory that cannot be opened gives an empty
  // list, and an error midway ends the loop with the names found so far.
  boost::filesystem::directory_iterator it(directory, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (boost::regex_match(name, pattern)) names.push_back(name);
  }
  return names;
}

// The text with every character that means something in a Perl pattern escaped.
std::string EscapeForPattern(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::strchr("\\^$.|?*+()[]{}-", c) != nullptr) out += '\\';
    out += c;
  }
  return out;
}

void DeleteFile(const std::string& directory, const std::string& name) {
  boost::system::error_code ec;
  // remove() returns false without an error when the entry is already gone, so that case is
  // reported too.
  if (!boost::filesystem::remove(directory + "/" + name, ec) || ec) {
    CoreLog(CoreLogTarget::Default, -1, 4, "Unable to delete old file %s\\%s.", directory.c_str(),
            name.c_str());
  }
}

}  // namespace

void PurgeOldLogFiles(const std::string& directory, const std::string& baseName) {
  PurgeOldDatedLogs(directory, baseName);
  PurgeOldMiniDumps(directory);
}

void PurgeOldDatedLogs(const std::string& directory, const std::string& baseName) {
  // The base name is matched literally: a program name with regex characters must not select
  // (and delete) other files.
  std::string pattern = EscapeForPattern(baseName) + kDatePattern + "\\.log";
  std::vector<std::string> names;
  try {
    names =
        ListMatching(directory, boost::regex(pattern, boost::regex::perl | boost::regex::icase));
  } catch (const std::exception&) {
    return;
  }
  // Year, month and day have fixed widths in the name, so text order is date order, oldest first.
  // Case is ignored here as in the pattern; otherwise "App_2024-02-01.log" would sort before
  // "app_2024-01-01.log".
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return ::strcasecmp(a.c_str(), b.c_str()) < 0;
  });
  // This check must precede the unsigned subtraction, which would wrap for fewer than ten names.
  // With 12 names the excess is 2, and names[0] and names[1] are deleted.
  if (names.size() <= static_cast<std::size_t>(kDatedLogsKept)) return;
  std::size_t excess = names.size() - kDatedLogsKept;
  for (std::size_t i = 0; i < excess; ++i) DeleteFile(directory, names[i]);
}

void PurgeOldMiniDumps(const std::string& directory) {
  static auto* lock = new kx_coreutils_ns::KXCriticalSection(3000);
  static auto* done = new std::set<std::string>;
  kx_coreutils_ns::CriticalSectionLock hold(*lock, true);
  // The directory is marked before the work starts, so a purge that ends early below is not tried
  // again in this process. The lock is held until the function returns, which also keeps a second
  // thread from purging at the same time.
  if (!done->insert(directory).second) return;

  const std::string pattern =
      std::string(".*?\\d{2}-\\d{2}-\\d{2}-\\d{4}") + kDatePattern + "\\.mdmp";
  std::vector<std::string> names;
  try {
    names =
        ListMatching(directory, boost::regex(pattern, boost::regex::perl | boost::regex::icase));
  } catch (const std::exception&) {
    return;
  }

  kx_coreutils_ns::KXDate limit{};
  if (!kx_coreutils_ns::GetTodaysDate(limit)) {
    CoreLog(CoreLogTarget::Default, -1, 6,
            "Unable to determine today's date for deleting old minidumps. Old "
            "minidumps will not be deleted.");
    return;
  }
  try {
    // The limit is today minus 30 days: 2024-03-05 gives 2024-02-04.
    limit.AddDays(-kMiniDumpDaysKept);
  } catch (const std::exception&) {
    CoreLog(CoreLogTarget::Default, -1, 5,
            "Unable to determine date for deleting old minidumps. Old minidumps will "
            "not be deleted.");
    return;
  }

  const boost::regex exact(pattern, boost::regex::ECMAScript);
  for (const std::string& name : names) {
    boost::smatch m;
    if (!boost::regex_match(name, m, exact)) continue;
    int year = std::stoi(m[1].str());
    int month = std::stoi(m[2].str());
    int day = std::stoi(m[3].str());
    // The first differing part decides: against a limit of 2024-02-04, 2023-12-31 is older by its
    // year although its month is larger. A dump dated exactly on the limit stays.
    bool older = year != limit.m_year     ? year < limit.m_year
                 : month != limit.m_month ? month < limit.m_month
                                          : day < limit.m_day;
    if (older) DeleteFile(directory, name);
  }
}

}  // namespace kx_log
