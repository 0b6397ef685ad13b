// The login service's own messaging session.
#include "logins/login_session.h"

#include "core/log/logger.h"
#include "core/sys/critical_section_lock.h"
#include "logins/login_environment.h"

namespace kx_core_ns {
namespace {

// Never destroyed, so login threads still running at exit can take it.
std::shared_ptr<kx_stream_ns::QELmSession>& Current() {
  static auto* session = new std::shared_ptr<kx_stream_ns::QELmSession>();
  return *session;
}

void Release() {
  std::shared_ptr<kx_stream_ns::QELmSession> old;
  {
    kx_coreutils_ns::CriticalSectionLock lock(LoginSessionLock());
    old.swap(Current());
  }
  // The last holder (this thread or a login thread) deletes it outside the lock.
}

}  // namespace

kx_coreutils_ns::KXCriticalSection& LoginSessionLock() {
  static auto* lock = new kx_coreutils_ns::KXCriticalSection();
  return *lock;
}

std::shared_ptr<kx_stream_ns::QELmSession> GetLoginSession() {
  kx_coreutils_ns::CriticalSectionLock lock(LoginSessionLock());
  std::shared_ptr<kx_stream_ns::QELmSession>& session = Current();
  if (!session) {
    kx_log::GetDefaultLogger().Log(kx_log::kSeverityInfo, 10000964, "Creating a new Login session");
    session = GetLoginEnvironment().CreateSession();
  }
  return session;
}

void ShutdownLoginSession() {
  kx_log::GetDefaultLogger().Log(kx_log::kSeverityInfo, 10000962, "Login session shutdown");
  Release();
}

int DisconnectLoginSession() {
  kx_log::GetDefaultLogger().Log(kx_log::kSeverityInfo, 10000963,
                                 "Login session disconnect (implied)");
  Release();
  return 0;
}

bool HasLoginSession() {
  kx_coreutils_ns::CriticalSectionLock lock(LoginSessionLock());
  return static_cast<bool>(Current());
}

}  // namespace kx_core_ns
