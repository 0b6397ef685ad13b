// The library's log settings: log type and tracing level from the environment, applied to the
// log gate once at library start; closing shuts the program log down at library shutdown.
#pragma once

#include <cstdint>

#include "core/sys/kx_critical_section.h"
#include "messaging/transport/sys/singleton.h"

namespace kxm::util {

class cKXMLogManager : public Singleton<cKXMLogManager, 14> {
 public:
  // Once: with logging enabled, stores the log type and tracing level, sets the gate's tracing
  // level and, when asked, attaches the output streams (a host program that runs its own logs
  // does not ask); with log type "NONE" turns the gate off instead.
  void Setup(bool attachStreams = true);
  // Shuts the program log down; library lines issued later are lost.
  void Close();

  bool IsSetUp() const { return m_setup != 0; }
  bool IsClosed() const { return m_closed != 0; }
  int32_t LogType() const { return m_log_type; }
  int32_t TracingLevel() const { return m_tracing_level; }

 private:
  friend class Singleton<cKXMLogManager, 14>;
  cKXMLogManager() = default;

  uint8_t m_setup = 0;
  uint8_t m_closed = 0;
  int32_t m_log_type = 1;
  int32_t m_tracing_level = 1;
  kx_coreutils_ns::KXCriticalSection m_lock{3000};
};

}  // namespace kxm::util
