// The login service's own messaging session, beside the server core's main session: created by
// the first login thread that needs it, deleted at stop and when the daemon connection drops, and
// created anew by the next login. Threads hold it by shared ownership, so a deletion never pulls
// it from under a decision in progress. Every publication through it is made under
// LoginSessionLock.
#pragma once

#include <memory>

#include "core/sys/kx_critical_section.h"
#include "messaging/api/qelm_session.h"

namespace kx_core_ns {

kx_coreutils_ns::KXCriticalSection& LoginSessionLock();

// The session, created first when there is none ("Creating a new Login session"); throws the
// messaging library's exception when it cannot be made.
std::shared_ptr<kx_stream_ns::QELmSession> GetLoginSession();
// "Login session shutdown", then lets go of the session.
void ShutdownLoginSession();
// "Login session disconnect (implied)", then lets go of the session; returns 0.
int DisconnectLoginSession();
// Whether a session is held (a login after the shutdown makes a new one).
bool HasLoginSession();

}  // namespace kx_core_ns
