/*
 * Runs a MemoryDiagnostic on a temporary directory and checks what its registered functions are
 * called with and what its log file holds. Calls hands out a function that logs one line and
 * stores the reason and pass, while the test thread polls the number stored. Each diagnostic lives
 * in an inner block, so that its destructor has run before the log text and the stored calls are
 * read, the latter without the lock.
 */
#include "core/service/memory_diagnostic.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "core/log/logger.h"
#include "core/service/test/crash_test_support.h"
#include "core/test/core_test_support.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"

namespace {

using namespace kx_coreutils_ns;
using kx_test::ReadText;

const std::string kStamp = R"(\d{2}\.\d{2}\.\d{4} \d{2}:\d{2}:\d{2}\.\d{3} \t\| )";

struct Calls {
  std::mutex lock;
  std::vector<std::pair<uint32_t, uint32_t>> seen;  // reason, pass
  std::size_t Count() {
    std::lock_guard<std::mutex> guard(lock);
    return seen.size();
  }
  bool WaitFor(std::size_t count) {
    return kx_test::WaitUntil([&] { return Count() >= count; });
  }
  MemoryDiagnostic::DiagnosticFunction Recorder() {
    // The function captures this, so the Calls object has to be declared before the diagnostic and
    // outlive it.
    return [this](kx_log::Logger& log, uint32_t reason, uint32_t, uint32_t pass) {
      // Logged before the call is counted, so once WaitFor returns, the lines of the counted
      // passes have been handed to the log.
      log.Log(2, 0, "pass %u reason %u", pass, reason);
      std::lock_guard<std::mutex> guard(lock);
      seen.emplace_back(reason, pass);
    };
  }
};

TEST(MemoryDiagnostic, WithoutIntervalOrTriggerTheLogHoldsOnlyItsEndLine) {
  kx_test::TempDir dir;
  std::string path;
  {
    MemoryDiagnostic diagnostic(dir.Path().string(), "diagtest", "diagprog", 0, "test run");
    ASSERT_TRUE(diagnostic.Start());
    path = diagnostic.GetLogPath();
  }
  EXPECT_EQ(path,
            (dir.Path() / ("diagtest_Diagnostic_" + std::to_string(::getpid()) + ".log")).string());
  const std::string text = ReadText(path);
  EXPECT_TRUE(std::regex_match(text, std::regex(kStamp + "End Diagnostic Log\xA0\n"))) << text;
}

TEST(MemoryDiagnostic, TimerAndTriggersCallTheFunctionsWithTheirReasonsAndRisingPasses) {
  kx_test::TempDir dir;
  Calls timed;
  std::string path;
  {
    MemoryDiagnostic diagnostic(dir.Path().string(), "timed", "diagprog", 20, "");
    EXPECT_EQ(diagnostic.RegisterDiagnosticFunction(timed.Recorder()),
              2u);  // after the memory tracker
    ASSERT_TRUE(diagnostic.Start());
    ASSERT_TRUE(timed.WaitFor(3));
    path = diagnostic.GetLogPath();
  }
  // More than three calls are fine: the timer may fire again between the wait and the destructor.
  ASSERT_GE(timed.seen.size(), 3u);
  for (std::size_t i = 0; i < timed.seen.size(); ++i) {
    EXPECT_EQ(timed.seen[i].first, MemoryDiagnostic::kReasonTimer);
    if (i > 0) {
      EXPECT_GT(timed.seen[i].second, timed.seen[i - 1].second);
    }
  }
  const std::string text = ReadText(path);
  EXPECT_TRUE(std::regex_search(text, std::regex("^" + kStamp + "pass 1 reason 2\xA0\n"))) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(kStamp + "End Diagnostic Log\xA0\n$"))) << text;

  Calls triggered;
  {
    MemoryDiagnostic diagnostic(dir.Path().string(), "triggered", "diagprog", 0, "");
    diagnostic.RegisterDiagnosticFunction(triggered.Recorder());
    ASSERT_TRUE(diagnostic.Start());
    EXPECT_FALSE(diagnostic.Trigger(2));
    ASSERT_TRUE(diagnostic.Trigger(1));
    ASSERT_TRUE(triggered.WaitFor(1));
    ASSERT_TRUE(diagnostic.Trigger(0));
    ASSERT_TRUE(triggered.WaitFor(2));
  }
  // Waiting for the first call before the second trigger fixes the order. The refused Trigger(2)
  // used up no pass, as the accepted one still gets pass 1.
  const std::vector<std::pair<uint32_t, uint32_t>> expected{{1, 1}, {0, 2}};
  EXPECT_EQ(triggered.seen, expected);
}

}  // namespace
