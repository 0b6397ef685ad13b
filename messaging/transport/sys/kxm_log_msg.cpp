// The messaging library's log gate: a process-wide enable flag and trace mask, and per-call-site
// limiters that throttle bursty lines.
#include "messaging/transport/sys/kxm_log_msg.h"

#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace kxm::sys {
namespace {

// Shared by every limiter; each call site sets them right before it consults its limiter.
std::atomic<uint64_t> g_interval_ms{15000};
std::atomic<uint64_t> g_release_ms{60000};
std::atomic<uint32_t> g_burst_limit{50};

constexpr size_t kPrefixMax = 50;
constexpr size_t kMessageMax = 1000;
constexpr int kOverrunSeverity = -1;
constexpr uint32_t kOverrunId = 99;

struct Level {
  int value;
  uint8_t mask;
  const char* name;
};
// Each mask is twice the value minus one, so a level also sets the bits of all lower levels: value
// 4 has mask 7, which covers 1, 2 and 4.
constexpr Level kLevels[] = {{1, 1, "KXM_TRACE0"},  {2, 3, "KXM_TRACE1"},   {4, 7, "KXM_TRACE2"},
                             {8, 15, "KXM_TRACE3"}, {16, 31, "KXM_TRACE4"}, {32, 63, "KXM_TRACE5"}};

// Builds prefix + message into `line`; false when the message does not fit or fails to format.
bool ComposeLine(char (&line)[kPrefixMax + kMessageMax + 150], const char* prefix,
                 const char* format, va_list args) {
  int p = std::snprintf(line, kPrefixMax, "%s", prefix);
  if (p < 0) return false;
  // snprintf returns the untruncated length, so it is capped at the 49 characters that can really
  // be in the buffer. The message then starts on the prefix's terminator.
  size_t used = std::min<size_t>(static_cast<size_t>(p), kPrefixMax - 1);
  const int n = std::vsnprintf(line + used, kMessageMax, format, args);
  // A result of kMessageMax or more means the text was cut; the caller then writes a fixed overrun
  // notice instead of a partial line.
  return n >= 0 && static_cast<size_t>(n) < kMessageMax;
}

// Turns an unset variable into an empty string, since strcasecmp must not be given null.
const char* EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

// Only the exact values in kLevels are accepted: 3, for instance, returns false and leaves the
// mask as it was.
bool KXM_Log_Msg::SetTracingLevel(int level) {
  for (const Level& l : kLevels) {
    if (l.value == level) {
      m_mask.store(l.mask, std::memory_order_relaxed);
      if (IsOn(kOrdinary)) WriteLog(LogTarget::Main, 2, 10118775, "tracingLevel set to %s", l.name);
      return true;
    }
  }
  if (IsOn(kOrdinary))
    WriteLog(LogTarget::Main, 2, 10118776, "set tracingLevel error to 0x%x",
             static_cast<unsigned>(level));
  return false;
}

void KXM_Log_Msg::SetLimitInterval(uint32_t seconds) {
  const uint64_t ms = uint64_t{seconds} * 1000;
  g_interval_ms.store(ms, std::memory_order_relaxed);
  // The release time stays at four intervals, the same ratio as the defaults of 15 and 60 seconds.
  g_release_ms.store(4 * ms, std::memory_order_relaxed);
}

void KXM_Log_Msg::SetLimits(uint32_t seconds, uint32_t burst) {
  SetLimitInterval(seconds);
  g_burst_limit.store(burst, std::memory_order_relaxed);
}

namespace {

// True means nothing was written and the line is within its limit; false means the line was either
// written here with a prefix or only counted. With a limit of 50, calls 1 to 50 within one
// interval return true, the 51st is written with "Limited ", and later ones are counted as
// suppressed.
bool LogLimitedV(LogLimiter& limiter, LogTarget target, int severity, uint32_t id,
                 const char* format, va_list args) {
  char line[kPrefixMax + kMessageMax + 150];
  const uint64_t elapsed = limiter.m_timer.Elapsed();
  const uint32_t suppressed = limiter.m_suppressed.load(std::memory_order_relaxed);
  const char* overrun = nullptr;
  bool summary = false;
  char prefix[kPrefixMax];

  if (elapsed > g_interval_ms.load(std::memory_order_relaxed)) {
    // The interval ended with nothing suppressed, so a new one starts with a full allowance; the
    // present line is not charged to it.
    if (suppressed == 0) {
      limiter.m_timer.Restart();
      limiter.m_burst.store(0, std::memory_order_relaxed);
      return true;
    }
    // Past the release time the burst count is cleared and lines pass freely again. Before that it
    // stays above the limit, so after the summary line further calls go on being suppressed. The
    // number printed leaves out the present line, which is itself written.
    if (elapsed > g_release_ms.load(std::memory_order_relaxed)) {
      std::snprintf(prefix, sizeof prefix, "Limited released last # %d ",
                    static_cast<int>(suppressed));
      limiter.m_burst.store(0, std::memory_order_relaxed);
    } else {
      std::snprintf(prefix, sizeof prefix, "Limited compressed # %d ",
                    static_cast<int>(suppressed));
    }
    limiter.m_timer.Restart();
    overrun = "Limited compressed log overrun";
    summary = true;
  } else {
    const uint32_t burst = limiter.m_burst.load(std::memory_order_relaxed);
    const uint32_t limit = g_burst_limit.load(std::memory_order_relaxed);
    if (burst < limit) {
      limiter.m_burst.store(burst + 1, std::memory_order_relaxed);
      return true;
    }
    if (burst > limit) {
      limiter.m_suppressed.store(suppressed + 1, std::memory_order_relaxed);
      return false;
    }
    // Moving the count one past the limit makes this branch run once per burst; the next call
    // finds burst above limit and is only counted.
    limiter.m_burst.store(burst + 1, std::memory_order_relaxed);
    std::snprintf(prefix, sizeof prefix, "Limited ");
    overrun = "Limited log overrun";
  }

  // Formatting consumes args, so the fallback is a fixed text rather than a second attempt. Both
  // paths that get here have set prefix and overrun.
  if (ComposeLine(line, prefix, format, args))
    WriteLogText(target, severity, id, line);
  else
    WriteLogText(target, kOverrunSeverity, kOverrunId, overrun);
  // Cleared only once the summary has been issued, so the next summary counts from zero.
  if (summary) limiter.m_suppressed.store(0, std::memory_order_relaxed);
  return false;
}

}  // namespace

bool KXM_Log_Msg::LogLimited(LogLimiter& limiter, int severity, uint32_t id, const char* format,
                             ...) {
  va_list args;
  va_start(args, format);
  const bool pass = LogLimitedV(limiter, LogTarget::Main, severity, id, format, args);
  va_end(args);
  return pass;
}

bool KXM_Log_Msg::LogLimitedTo(LogLimiter& limiter, LogTarget target, int severity, uint32_t id,
                               const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool pass = LogLimitedV(limiter, target, severity, id, format, args);
  va_end(args);
  return pass;
}

// Case is ignored, and an unset or unknown value gives 2, the same as "FILE".
int GetKXMAPILogType() {
  const char* v = EnvValue("KXMAPI_LOG_TYPE");
  if (!strcasecmp(v, "STDERR")) return 1;
  if (!strcasecmp(v, "FILE")) return 2;
  if (!strcasecmp(v, "BOTH")) return 3;
  if (!strcasecmp(v, "NONE")) return 0;
  return 2;
}

// Each level returned is one that SetTracingLevel accepts; an unset or unknown word counts as
// "NORMAL".
int GetKXMAPITracingLevel() {
  static constexpr struct {
    const char* word;
    int level;
  } kWords[] = {{"NORMAL", 1}, {"TRACE1", 2},  {"TRACE2", 4},
                {"TRACE3", 8}, {"TRACE4", 16}, {"TRACE5", 32}};
  const char* v = EnvValue("KXMAPI_TRACING_LEVEL");
  for (const auto& w : kWords)
    if (!strcasecmp(v, w.word)) return w.level;
  return 1;
}

// Logging is on unless the variable says "NONE"; the environment is read again on each call.
bool IsKXMAPILogEnabled() { return GetKXMAPILogType() != 0; }

}  // namespace kxm::sys
