/*
 * Checks how message text is collected in a LogMessageStream and reaches a logger, and how
 * exception texts and CoreLog calls end up on the default logger. The fixture starts a logger on a
 * CaptureStream; a test writes and flushes messages, then shuts the logger down and compares the
 * captured lines. The default logger can start just once per process, so a single test here uses
 * it.
 */
#include "core/log/log_message_stream.h"

#include <gtest/gtest.h>

#include "core/hooks/core_log_hook.h"
#include "core/log/logger.h"
#include "core/log/test/log_test_util.h"

namespace kx_log {
namespace {

using kx_log_test::CaptureStream;
using kx_log_test::TextOf;

class LogMessageStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(m_logger.Start(m_stream, "APP", "ENV"), 0); }
  std::vector<std::string> Texts() {
    // Shutdown comes before the lines are read, so that queued messages have reached the stream. A
    // test can therefore call this once, at its end.
    m_logger.Shutdown();
    std::vector<std::string> texts;
    for (const std::string& line : m_stream->Lines()) texts.push_back(TextOf(line));
    return texts;
  }
  std::shared_ptr<CaptureStream> m_stream = std::make_shared<CaptureStream>();
  // The limit is 2: messages of severity 2 are logged, those of severity 4 are suppressed.
  Logger m_logger{2};
};

TEST_F(LogMessageStreamTest, CollectsValuesAndCarriesSeveralMessages) {
  LogMessageStream message(m_logger, 1, 42);
  message << "count " << 7 << std::string(" of ") << -3;
  message.Flush();
  message.Flush();  // nothing left: logs nothing
  message << "next";
  message.Flush();
  LogMessageStream discarded(m_logger, 1, 43);
  discarded << "never flushed";
  EXPECT_EQ(Texts(), (std::vector<std::string>{"count 7 of -3", "next"}));
}

TEST_F(LogMessageStreamTest, SuppressedSeverityCollectsNothing) {
  {
    LogMessageStream message(m_logger, 4, 1);
    message << "debug";
    message.Flush();
  }
  {
    // Raised from suppressed to admitted: starts empty.
    LogMessageStream message(m_logger, 4, 1);
    message << "dropped";
    message.SetSeverity(2);
    message << "kept";
    message.Flush();
  }
  {
    // Lowered to a suppressed severity: the text stays, the logger drops it by severity.
    LogMessageStream message(m_logger, 2, 1);
    message << "collected";
    message.SetSeverity(4);
    message << " ignored";
    message.Flush();
  }
  EXPECT_EQ(Texts(), (std::vector<std::string>{"kept"}));
}

// Both use the process's default logger, which starts once per process.
TEST(DefaultLoggerTest, ExceptionTextsAndLowerLayersLogOnTheDefaultLogger) {
  auto stream = std::make_shared<CaptureStream>();
  Logger& logger = GetDefaultLogger();
  ASSERT_NE(logger.Start(stream, "APP", "ENV"), 0);
  // An empty text logs nothing, which is why three calls leave two lines.
  LogExceptionText("");
  LogExceptionText("send failed");
  kx_core_ns::CoreLog(kx_core_ns::CoreLogTarget::Default, kx_core_ns::kSevWarning, 1, "from below");
  logger.Shutdown();
  auto lines = stream->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" | ERROR | 10000839 | send failed"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" | WARNING | 00000001 | from below"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace kx_log
