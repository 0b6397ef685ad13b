// The messaging library's log gate: a process-wide enable flag and trace mask, and per-call-site
// limiters that throttle bursty lines. Lines that pass go to the program's main log.
#pragma once

#include <atomic>
#include <cstdint>

#include "messaging/transport/sys/high_res_timer.h"
#include "messaging/transport/sys/log_sink.h"
#include "messaging/transport/sys/singleton.h"

namespace kxm::sys {

// State of one limited call site: a millisecond timer started when the site first runs, the
// lines let through since the last restart and the lines swallowed since the last summary.
struct LogLimiter {
  LogLimiter() : m_timer(1000) { m_timer.Restart(); }
  HighResTimer m_timer;
  std::atomic<uint32_t> m_burst{0};
  std::atomic<uint32_t> m_suppressed{0};
};

class KXM_Log_Msg : public kxm::util::Singleton<KXM_Log_Msg, 15> {
 public:
  static constexpr uint8_t kOrdinary = 1;
  static constexpr uint8_t kTrace = 2;

  // True when lines of the given mask bit are written.
  bool IsOn(uint8_t bit) const {
    return (m_mask.load(std::memory_order_relaxed) & bit) != 0 &&
           m_enabled.load(std::memory_order_relaxed);
  }
  uint8_t TraceMask() const { return m_mask.load(std::memory_order_relaxed); }
  bool Enabled() const { return m_enabled.load(std::memory_order_relaxed); }
  void SetEnabled(bool on) { m_enabled.store(on, std::memory_order_relaxed); }

  bool SetTracingLevel(int level);
  static void SetLimitInterval(uint32_t seconds);
  static void SetLimits(uint32_t seconds, uint32_t burst);
  // True: the caller writes the line as usual. False: the limiter wrote a marked line itself or
  // swallowed it.
  static bool LogLimited(LogLimiter& limiter, int severity, uint32_t id, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  // The same for a line that belongs on `target`: the marked line the limiter writes goes there.
  static bool LogLimitedTo(LogLimiter& limiter, LogTarget target, int severity, uint32_t id,
                           const char* format, ...) __attribute__((format(printf, 5, 6)));

 private:
  friend class kxm::util::Singleton<KXM_Log_Msg, 15>;
  KXM_Log_Msg() = default;

  std::atomic<uint8_t> m_mask{1};
  std::atomic<bool> m_enabled{true};
};

// Log types and tracing levels from the environment.
int GetKXMAPILogType();
int GetKXMAPITracingLevel();
bool IsKXMAPILogEnabled();

// True when a library line of the given mask bit is to be written.
inline bool KxmLogOn(uint8_t bit) {
  const KXM_Log_Msg* gate = KXM_Log_Msg::Peek();
  if (!gate) gate = KXM_Log_Msg::Instance();
  return gate && gate->IsOn(bit);
}

}  // namespace kxm::sys

// Call-site forms of library lines: ordinary, trace and limited.
#define KXM_LOG(severity, id, ...)                                                      \
  do {                                                                                  \
    if (::kxm::sys::KxmLogOn(::kxm::sys::KXM_Log_Msg::kOrdinary))                       \
      ::kxm::sys::WriteLog(::kxm::sys::LogTarget::Main, (severity), (id), __VA_ARGS__); \
  } while (0)

#define KXM_TRACE(severity, id, ...)                                                    \
  do {                                                                                  \
    if (::kxm::sys::KxmLogOn(::kxm::sys::KXM_Log_Msg::kTrace))                          \
      ::kxm::sys::WriteLog(::kxm::sys::LogTarget::Main, (severity), (id), __VA_ARGS__); \
  } while (0)

// A limited line with the site's interval in seconds; the burst limit is the one in force.
// The format arguments are evaluated twice when the line passes: keep them free of side effects.
#define KXM_LOG_LIMITED(seconds, severity, id, ...)                                       \
  do {                                                                                    \
    static ::kxm::sys::LogLimiter kxm_limiter_;                                           \
    ::kxm::sys::KXM_Log_Msg::SetLimitInterval(seconds);                                   \
    if (::kxm::sys::KxmLogOn(::kxm::sys::KXM_Log_Msg::kOrdinary) &&                       \
        ::kxm::sys::KXM_Log_Msg::LogLimited(kxm_limiter_, (severity), (id), __VA_ARGS__)) \
      ::kxm::sys::WriteLog(::kxm::sys::LogTarget::Main, (severity), (id), __VA_ARGS__);   \
  } while (0)

// A limited line with the site's own interval and burst limit.
#define KXM_LOG_LIMITED_BURST(seconds, burst, severity, id, ...)                          \
  do {                                                                                    \
    static ::kxm::sys::LogLimiter kxm_limiter_;                                           \
    ::kxm::sys::KXM_Log_Msg::SetLimits((seconds), (burst));                               \
    if (::kxm::sys::KxmLogOn(::kxm::sys::KXM_Log_Msg::kOrdinary) &&                       \
        ::kxm::sys::KXM_Log_Msg::LogLimited(kxm_limiter_, (severity), (id), __VA_ARGS__)) \
      ::kxm::sys::WriteLog(::kxm::sys::LogTarget::Main, (severity), (id), __VA_ARGS__);   \
  } while (0)

// A limited trace line with the site's interval in seconds.
#define KXM_TRACE_LIMITED(seconds, severity, id, ...)                                     \
  do {                                                                                    \
    static ::kxm::sys::LogLimiter kxm_limiter_;                                           \
    ::kxm::sys::KXM_Log_Msg::SetLimitInterval(seconds);                                   \
    if (::kxm::sys::KxmLogOn(::kxm::sys::KXM_Log_Msg::kTrace) &&                          \
        ::kxm::sys::KXM_Log_Msg::LogLimited(kxm_limiter_, (severity), (id), __VA_ARGS__)) \
      ::kxm::sys::WriteLog(::kxm::sys::LogTarget::Main, (severity), (id), __VA_ARGS__);   \
  } while (0)

// The API's own lines go to the default logger without the gate.
#define KXM_API_LOG(severity, id, ...) \
  ::kxm::sys::WriteLog(::kxm::sys::LogTarget::Default, (severity), (id), __VA_ARGS__)
