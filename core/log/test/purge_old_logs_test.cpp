/*
 * Checks which files the log purge deletes from a directory and which it leaves alone. Both tests
 * fill a temporary directory of their own with one-character files, run the purge and look at the
 * names that remain. Age is read from the date inside the name, so a file written a moment ago can
 * stand for an old one.
 */
#include "core/log/purge_old_logs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "core/sys/kx_date.h"
#include "testsupport/temp_dir.h"

namespace kx_log {
namespace {

// The set is a snapshot, so it has to be read again after each purge.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

void Touch(const kx_test::TempDir& dir, const std::string& name) {
  kx_test::WriteText(dir.File(name), "x");
}

TEST(PurgeOldLogsTest, KeepsTheTenNewestDatedLogsOfTheBaseName) {
  kx_test::TempDir dir;
  for (int day = 1; day <= 12; ++day) {
    char name[64];
    // Day 3 in capitals must count as one of the twelve. If it did not, the ten newest of the
    // other eleven would still include day 2, and the check on that name would fail.
    std::snprintf(name, sizeof(name), day == 3 ? "APP_2024-03-%02d.LOG" : "app_2024-03-%02d.log",
                  day);
    Touch(dir, name);
  }
  // Never touched: another base name, another extension, a base name that only matches as a
  // pattern ("a.p" would match "app" if it were not escaped).
  const std::vector<std::string> others = {"other_2024-01-01.log", "app_2024-01-01.txt",
                                           "app_2024-01-01.log.bak", "a.p_2024-01-01.log"};
  for (const auto& name : others) Touch(dir, name);
  Touch(dir, "a.p_2023-01-01.log");

  PurgeOldDatedLogs(dir.Path(), "app");
  auto names = Names(dir.Path());
  EXPECT_FALSE(names.count("app_2024-03-01.log"));
  EXPECT_FALSE(names.count("app_2024-03-02.log"));
  EXPECT_TRUE(names.count("APP_2024-03-03.LOG"));
  EXPECT_TRUE(names.count("app_2024-03-12.log"));
  for (const auto& name : others) EXPECT_TRUE(names.count(name)) << name;

  // Ten "app" logs are left by now. Read as a pattern, "a.p" would match twelve files, and the
  // 2023 one would be the oldest to go.
  PurgeOldDatedLogs(dir.Path(), "a.p");  // two files: nothing to delete
  EXPECT_TRUE(Names(dir.Path()).count("a.p_2023-01-01.log"));
  PurgeOldDatedLogs(dir.File("missing"), "app");  // no directory: nothing happens
}

// Counts back from the current date, so the 30-day limit is tested the same way on whatever day
// the test runs.
std::string DumpName(int daysAgo, const char* extension = "mdmp") {
  kx_coreutils_ns::KXDate date{};
  kx_coreutils_ns::GetTodaysDate(date);
  date.AddDays(-daysAgo);
  char name[96];
  std::snprintf(name, sizeof(name), "velmserv12-00-00-0000_%04d-%02d-%02d.%s", date.m_year,
                date.m_month, date.m_day, extension);
  return name;
}

TEST(PurgeOldLogsTest, MiniDumpsOlderThan30DaysGoOncePerDirectory) {
  kx_test::TempDir dir;
  const std::string kept = DumpName(30), old = DumpName(31), capital = DumpName(40, "MDMP");
  Touch(dir, kept);
  Touch(dir, old);
  Touch(dir, capital);
  PurgeOldLogFiles(dir.Path(), "app");
  auto names = Names(dir.Path());
  EXPECT_TRUE(names.count(kept));
  EXPECT_FALSE(names.count(old));
  EXPECT_TRUE(names.count(capital));  // listed, but the exact match refuses it

  // The same name that was just deleted comes back, so its survival can only mean that the second
  // call skipped the directory.
  Touch(dir, old);
  PurgeOldMiniDumps(dir.Path());  // this directory was done already
  EXPECT_TRUE(Names(dir.Path()).count(old));
}

}  // namespace
}  // namespace kx_log
