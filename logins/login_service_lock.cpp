#include "logins/login_service_lock.h"

namespace kx_core_ns {

kx_coreutils_ns::KXCriticalSection& LoginServiceLock() {
  // Built on first use and never destroyed, so login threads still running at exit can take it.
  static auto* lock = new kx_coreutils_ns::KXCriticalSection();
  return *lock;
}

}  // namespace kx_core_ns
