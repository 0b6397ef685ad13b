// Refused logins answered once the account check's refusal delay has passed, from one timer
// thread, so that the delay (about 2 s, the same for a made-up name as for a wrong password)
// holds neither a login slot nor a login thread. At most kDelayedRefusalsBound answers wait; a
// refusal that finds the bound reached is not kept, and its login thread waits the delay out
// itself, so the answer's time never gives way, only the slot's early release does.
#pragma once

#include <chrono>
#include <cstddef>

#include "messaging/api/qelm_session.h"
#include "messaging/api/qelm_subject.h"
#include "stream/carriers.h"

namespace kx_core_ns {

// Over three seconds of refusals (the longest delay) at 100 logins a second.
inline constexpr size_t kDelayedRefusalsBound = 512;

// Keeps a copy of `reply` and sends it on `replySubject` through `session` at `due`; false when
// the bound is reached or no timer thread can be started (nothing is kept).
[[nodiscard]] bool AnswerLater(std::chrono::steady_clock::time_point due,
                               const kx_stream_ns::QELmSession& session,
                               const kx_stream_ns::QELmSubject& replySubject, const Reply& reply);
// Sends every answer kept at once, without waiting for its time (the server stops), and waits
// until they have gone, or until `deadline`; true when none is left.
bool WaitForDelayedRefusals(std::chrono::steady_clock::time_point deadline);

}  // namespace kx_core_ns
