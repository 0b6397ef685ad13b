/*
 * Starts real loggers in a temporary directory and reads their files back, to check how
 * InitializeLogging picks file names, line contents and thresholds and when it refuses to start.
 * The fixture supplies the directory and environment settings the code under test looks up. The
 * last tests check the name helpers directly, without starting a logger.
 */
#include "core/service/logging_setup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/sys/environment.h"
#include "core/test/core_test_support.h"
#include "testsupport/temp_dir.h"

namespace {

namespace cu = kx_coreutils_ns;
using kx_core_test::LogCapture;
using kx_core_test::SettingMap;
using kx_test::TempDir;

std::string TodayStamp() {
  cu::KXDate today{};
  cu::GetTodaysDate(today);
  char text[16];
  // Pads month and day to two digits, as in 2024-03-05; ten characters and the terminator fit the
  // buffer.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", today.m_year, today.m_month, today.m_day);
  return text;
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LoggingSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test has its own temporary directory, so a cached one must not carry over from or into
    // another test.
    cu::ResetDirectoryCache();
    m_settings.Set(cu::kLogfileDirSetting, m_dir.Path().string());
    m_settings.Set(cu::kEnvironmentSetting, "test");
  }
  void TearDown() override { cu::ResetDirectoryCache(); }
  SettingMap m_settings;
  TempDir m_dir;
};

TEST_F(LoggingSetup, FullPathNamesKeepTheirLastComponent) {
  for (const char* name : {"a/b/TRADES", "a\\b\\TRADES\\", "TRADES"}) {
    kx_log::Logger logger(2);
    ASSERT_NE(kx_core_ns::InitializeLogging<0>(logger, name, true, 3, "risk"), 0) << name;
    logger.Log(3, 42, "hello from %s", name);
    // The logger is shut down before the next one opens the same file and before the text is read.
    logger.Shutdown();
  }
  // All three names reduce to TRADES and share one dated file, so a later start must append;
  // truncating would lose the earlier greetings.
  const auto file = m_dir.Path() / ("TRADES_" + TodayStamp() + ".log");
  const std::string text = ReadAll(file);
  EXPECT_NE(text.find("hello from a/b/TRADES"), std::string::npos) << text;
  EXPECT_NE(text.find("hello from a\\b\\TRADES\\"), std::string::npos);
  EXPECT_NE(text.find("hello from TRADES"), std::string::npos);
}

TEST_F(LoggingSetup, SharedLogLinesNameApplicationAndEnvironment) {
  kx_log::Logger logger(2);
  ASSERT_NE(kx_core_ns::InitializeLogging<1>(logger, "KX", true, 2, "risk"), 0);
  logger.Log(2, 7, "shared line");
  logger.Shutdown();
  const std::string text = ReadAll(m_dir.Path() / ("KX_" + TodayStamp() + ".log"));
  EXPECT_NE(text.find("risk " + cu::SysGetModuleName()), std::string::npos) << text;
  // The setting is "test" in lower case, while the line carries it in upper case.
  EXPECT_NE(text.find("TEST"), std::string::npos) << text;
  EXPECT_NE(text.find("shared line"), std::string::npos) << text;
}

TEST_F(LoggingSetup, StartedLoggerIsRefusedButThresholdChanges) {
  kx_log::Logger logger(2);
  ASSERT_NE(kx_core_ns::InitializeLogging<0>(logger, "TWICE", true, 2, ""), 0);
  // The return value 0 reports the refusal, yet the new threshold of 4 still replaces 2.
  EXPECT_EQ(kx_core_ns::InitializeLogging<0>(logger, "TWICE", true, 4, ""), 0);
  EXPECT_EQ(logger.GetSeverityThreshold(), 4);
  EXPECT_EQ(kx_core_ns::InitializeLogging<0>(logger, "", true, 4, ""), 0);
  logger.Shutdown();
}

// Both cases return 0 and differ only in the log: an erased setting gives one error line, an empty
// value gives none.
TEST_F(LoggingSetup, MissingEnvironmentIsReportedEmptyOneIsRefusedQuietly) {
  {
    m_settings.Erase(cu::kEnvironmentSetting);
    LogCapture log;
    kx_log::Logger logger(2);
    EXPECT_EQ(kx_core_ns::InitializeLogging<0>(logger, "NOENV", true, 2, ""), 0);
    ASSERT_EQ(log.Count(10000352), 1u);
    EXPECT_EQ(log.Lines()[0].text, "Failure to get environment from Cofrax");
  }
  m_settings.Set(cu::kEnvironmentSetting, "");
  LogCapture log;
  kx_log::Logger logger(2);
  EXPECT_EQ(kx_core_ns::InitializeLogging<0>(logger, "NOENV", true, 2, ""), 0);
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(LoggingSetup, DatedFileNames) {
  // The fields run day, month, year, so this is 5 March 2024.
  const cu::KXDate date{5, 3, 2024};
  EXPECT_EQ(kx_core_ns::MakeDatedLogFileName("Trades", kx_core_ns::kDatedFileLog, &date),
            m_dir.Path().string() + "/Trades_2024-03-05.log");
  LogCapture log;
  // Kinds 0 and 9 both fall back to the bare dated name, without directory or extension, and
  // between them log each of the two messages once.
  EXPECT_EQ(kx_core_ns::MakeDatedLogFileName("Trades", 0, &date), "Trades_2024-03-05");
  EXPECT_EQ(kx_core_ns::MakeDatedLogFileName("Trades", 9, &date), "Trades_2024-03-05");
  EXPECT_EQ(log.Count(10001209), 1u);
  EXPECT_EQ(log.Count(10001210), 1u);
  // Without a date argument, today's date is used.
  EXPECT_EQ(kx_core_ns::MakeDatedLogFileName("T", kx_core_ns::kDatedFileLog),
            m_dir.Path().string() + "/T_" + TodayStamp() + ".log");
}

TEST(LoggingNames, StripToFileName) {
  struct Case {
    const char* in;
    const char* out;
    bool result;
  };
  // Trailing backslashes are dropped before the last component is taken, so "a\b\\" gives "b". The
  // result is false only for "plain", which has no separator, and a lone backslash leaves an empty
  // name but still returns true.
  for (const Case& c : {Case{"a\\b\\c", "c", true}, Case{"a\\b\\\\", "b", true},
                        Case{"plain", "plain", false}, Case{"\\", "", true}}) {
    std::string text = c.in;
    EXPECT_EQ(kx_core_ns::StripToFileName(text), c.result) << c.in;
    EXPECT_EQ(text, c.out) << c.in;
  }
  std::string path = "x/y\\z";
  kx_core_ns::ToBackslashes(path);
  EXPECT_EQ(path, "x\\y\\z");
}

}  // namespace
