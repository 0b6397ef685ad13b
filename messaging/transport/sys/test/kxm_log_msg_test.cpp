/*
 * Exercises the gate that decides which log lines are written: the tracing mask, the on/off switch
 * and the limiter that throttles repeated lines. A recording sink collects what the gate lets out,
 * and the clock is moved by an offset so that intervals of seconds pass at once. A limited call
 * ends in one of three ways: the caller may write, the gate writes a marked line itself, or the
 * call is only counted. Limits, sink and clock offset are process-wide, so the fixture restores
 * them after each test.
 */
#include "messaging/transport/sys/kxm_log_msg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kxm::sys {
namespace {

struct Line {
  LogTarget target;
  int severity;
  uint32_t id;
  std::string text;
};
// Global because the sink is a plain function pointer with no room for a context argument.
std::vector<Line> g_lines;

void Record(LogTarget target, int severity, uint32_t id, const char* text) {
  g_lines.push_back({target, severity, id, text});
}

class LogGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    m_previous = SetLogSink(&Record);
    KXM_Log_Msg::Instance()->SetEnabled(true);
    KXM_Log_Msg::Instance()->SetTracingLevel(1);
    // Setting the level can itself write a line to the sink installed above, so the list is
    // emptied again before the test body starts.
    g_lines.clear();
    SetHighResClockOffset(0);
  }
  void TearDown() override {
    SetLogSink(m_previous);
    SetHighResClockOffset(0);
    // Tests change these limits freely; putting back 15 seconds and 50 lines keeps one test from
    // affecting the next.
    KXM_Log_Msg::SetLimits(15, 50);
  }
  // Moves the clock forward by whole milliseconds.
  void Advance(int64_t ms) {
    // The clock takes an absolute offset in nanoseconds, so the steps are summed here and one
    // millisecond counts as 1000000.
    m_offset += ms * 1000000;
    SetHighResClockOffset(m_offset);
  }

  // One limited call: "pass" when the caller writes, "-" when swallowed, else the marked line.
  std::string Call(LogLimiter& limiter, const char* text = "send failed") {
    const size_t before = g_lines.size();
    // A true result only gives permission. The helper writes nothing itself, so "pass" leaves
    // g_lines as it was, while a marked line has already been added by the gate.
    if (KXM_Log_Msg::LogLimited(limiter, 0, 10118200, "%s", text)) return "pass";
    if (g_lines.size() == before) return "-";
    return g_lines.back().text;
  }

  LogSinkFn m_previous = nullptr;
  int64_t m_offset = 0;
};

std::vector<std::string> Repeat(const std::string& s, int n) {
  return std::vector<std::string>(n, s);
}
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(LogGateTest, BurstThenMarkedLineThenCompressedThenReleased) {
  KXM_Log_Msg::SetLimits(15, 50);
  LogLimiter limiter;
  std::vector<std::string> got;
  for (int i = 0; i < 60; ++i) {
    got.push_back(Call(limiter));
    // 60 steps of 16 ms make 960 ms, so all calls fall into one interval: 50 pass, the 51st is
    // marked and the last 9 are only counted.
    Advance(16);  // 60 lines within one second
  }
  EXPECT_EQ(got,
            Repeat("pass", 50) + std::vector<std::string>{"Limited send failed"} + Repeat("-", 9));

  Advance(15000);
  // The summary reports the 9 lines swallowed above and starts the count again, which is why the
  // later release reports 2 and not 11.
  EXPECT_EQ(Call(limiter), "Limited compressed # 9 send failed");
  EXPECT_EQ(g_lines.back().id, 10118200u);
  // Still throttled: one summary per interval, the rest counted.
  EXPECT_EQ(Call(limiter), "-");
  EXPECT_EQ(Call(limiter), "-");
  Advance(60001);
  // After a pause of just over a minute the throttle is lifted, and the last summary carries the
  // two calls counted since the previous one. The next burst then has its full 50 lines again.
  EXPECT_EQ(Call(limiter), "Limited released last # 2 send failed");
  got.clear();
  for (int i = 0; i < 51; ++i) got.push_back(Call(limiter));
  EXPECT_EQ(got, Repeat("pass", 50) + std::vector<std::string>{"Limited send failed"});
}

TEST_F(LogGateTest, QuietIntervalStartsFreshBurstSilently) {
  KXM_Log_Msg::SetLimits(15, 2);
  LogLimiter limiter;
  EXPECT_EQ(Call(limiter), "pass");
  EXPECT_EQ(Call(limiter), "pass");
  EXPECT_EQ(Call(limiter), "Limited send failed");
  // Nothing was swallowed after the marked line, so once the 15 seconds are over there is nothing
  // to report and the next call passes without a summary.
  Advance(15001);
  EXPECT_EQ(Call(limiter), "pass");
  EXPECT_EQ(Call(limiter), "pass");
}

TEST_F(LogGateTest, OneLinePerMinuteSite) {
  KXM_Log_Msg::SetLimits(60, 1);
  LogLimiter limiter;
  EXPECT_EQ(Call(limiter), "pass");
  EXPECT_EQ(Call(limiter), "Limited send failed");
  // The 20 seconds that pass here stay within the 60-second interval, so none of these calls may
  // produce output.
  for (int i = 0; i < 20; ++i) {
    Advance(1000);
    EXPECT_EQ(Call(limiter), "-");
  }
}

TEST_F(LogGateTest, OverlongLimitedLineBecomesOverrun) {
  const std::string big(1000, 'x');
  // With a burst of 0 even the first call is throttled, which takes the test straight to the
  // marked line. The text of 1000 characters does not fit and is replaced by a fixed one with
  // severity -1 and identifier 99 in place of the caller's.
  KXM_Log_Msg::SetLimits(15, 0);
  LogLimiter limiter;
  EXPECT_EQ(Call(limiter, big.c_str()), "Limited log overrun");
  EXPECT_EQ(g_lines.back().severity, -1);
  EXPECT_EQ(g_lines.back().id, 99u);
  EXPECT_EQ(Call(limiter, big.c_str()), "-");
  Advance(15001);
  EXPECT_EQ(Call(limiter, big.c_str()), "Limited compressed log overrun");
  EXPECT_EQ(g_lines.back().id, 99u);
  // The summary counts as written: the suppressed count starts again.
  Advance(15001);
  EXPECT_EQ(Call(limiter), "pass");
}

TEST_F(LogGateTest, CallSiteMacroWritesOnlyWhenGateAllows) {
  // The loop goes through a single call site, so its three rounds share one limiter: the first is
  // written, the second marked, the third swallowed.
  for (int i = 0; i < 3; ++i) KXM_LOG_LIMITED_BURST(60, 1, 0, 10118201, "queue %d full", 7);
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0].text, "queue 7 full");
  EXPECT_EQ(g_lines[1].text, "Limited queue 7 full");

  g_lines.clear();
  KXM_TRACE(2, 10118202, "trace %d", 1);
  EXPECT_TRUE(g_lines.empty());
  // Level 32 opens its own bit and all those below it, giving mask 63. The change is announced as
  // a line of its own, so two lines are expected below.
  KXM_Log_Msg::Instance()->SetTracingLevel(32);
  EXPECT_EQ(KXM_Log_Msg::Instance()->TraceMask(), 63);
  KXM_TRACE(2, 10118202, "trace %d", 1);
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0].text, "tracingLevel set to KXM_TRACE5");
  EXPECT_EQ(g_lines[1].text, "trace 1");

  g_lines.clear();
  KXM_Log_Msg::Instance()->SetEnabled(false);
  KXM_LOG(0, 10118203, "off");
  KXM_TRACE(2, 10118202, "off");
  // While logging is off the level can still be changed and the call reports success, but its
  // announcement is suppressed.
  EXPECT_TRUE(KXM_Log_Msg::Instance()->SetTracingLevel(2));
  EXPECT_TRUE(g_lines.empty());

  // API lines do not depend on the library's switch: this one arrives although logging is still
  // disabled, and with the default target.
  KXM_API_LOG(0, 10000705, "api %s", "line");
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].target, LogTarget::Default);
  EXPECT_EQ(g_lines[0].id, 10000705u);
}

TEST_F(LogGateTest, UnknownTracingLevelKeepsMask) {
  KXM_Log_Msg::Instance()->SetTracingLevel(4);
  g_lines.clear();
  // 3 is not one of the known levels, so the call fails, writes an error line and leaves the mask
  // at 7, as set by level 4.
  EXPECT_FALSE(KXM_Log_Msg::Instance()->SetTracingLevel(3));
  EXPECT_EQ(KXM_Log_Msg::Instance()->TraceMask(), 7);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].text, "set tracingLevel error to 0x3");
  EXPECT_EQ(g_lines[0].id, 10118776u);
  EXPECT_EQ(g_lines[0].severity, 2);
}

TEST(LogEnvironment, LogTypeAndTracingLevelWords) {
  struct Case {
    const char* value;  // nullptr: unset
    int type;
    int level;
  };
  // Each word goes into both variables, so a valid log type is also an unknown tracing level and
  // the other way round. Unknown, empty and unset values fall back to type 2 and level 1; upper
  // and lower case are treated alike.
  const Case cases[] = {{nullptr, 2, 1},  {"", 2, 1},       {"both", 3, 1},  {"Stderr", 1, 1},
                        {"FILE", 2, 1},   {"none", 0, 1},   {"loud", 2, 1},  {"TRACE5", 2, 32},
                        {"trace1", 2, 2}, {"normal", 2, 1}, {"TRACE9", 2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv("KXMAPI_LOG_TYPE", c.value, 1);
      setenv("KXMAPI_TRACING_LEVEL", c.value, 1);
    } else {
      unsetenv("KXMAPI_LOG_TYPE");
      unsetenv("KXMAPI_TRACING_LEVEL");
    }
    EXPECT_EQ(GetKXMAPILogType(), c.type);
    EXPECT_EQ(IsKXMAPILogEnabled(), c.type != 0);
    EXPECT_EQ(GetKXMAPITracingLevel(), c.level);
  }
  // Removed again so that later tests in this process do not pick up the last word of the table.
  unsetenv("KXMAPI_LOG_TYPE");
  unsetenv("KXMAPI_TRACING_LEVEL");
}

}  // namespace
}  // namespace kxm::sys
