// The library's log settings: log type and tracing level from the environment, applied to the log
// gate once at library start; closing shuts the program log down at library shutdown.
#include "messaging/transport/sys/kxm_log_manager.h"

#include "core/sys/critical_section_lock.h"
#include "messaging/transport/sys/kxm_log_msg.h"

namespace kxm::util {

void cKXMLogManager::Setup(bool attachStreams) {
  kx_coreutils_ns::CriticalSectionLock guard(m_lock);
  if (m_setup) return;
  sys::KXM_Log_Msg* gate = sys::KXM_Log_Msg::Instance();
  if (sys::IsKXMAPILogEnabled()) {
    m_log_type = sys::GetKXMAPILogType();
    m_tracing_level = sys::GetKXMAPITracingLevel();
    if (gate) gate->SetTracingLevel(m_tracing_level);
    if (attachStreams) sys::AttachLogStreams(m_log_type, "kxmapi");
  } else if (gate) {
    gate->SetEnabled(false);
  }
  m_setup = 1;
}

void cKXMLogManager::Close() {
  kx_coreutils_ns::CriticalSectionLock guard(m_lock);
  sys::ShutdownLog();
  m_closed = 1;
  m_setup = 0;
}

}  // namespace kxm::util
