// Buffers pass between threads of one process through other processes: a publisher's block
// reaches its own process's receiver by way of the daemon, and a buffer freed in one process is
// taken in another. The pool's atomics order each step, but ThreadSanitizer sees one process
// only and would take the two ends for a race. In the thread-sanitizer build each hand-off is
// therefore marked on the buffer's address: a thread releases it before the buffer leaves its
// hands, and a thread that takes a reference acquires it. Elsewhere both marks are empty.
#pragma once

#if defined(KX_SANITIZE_THREAD)
#include <sanitizer/tsan_interface.h>
#endif

#include "messaging/transport/pool/pool_views.h"

namespace kx_smq_ns::handoff {

#if defined(KX_SANITIZE_THREAD)
inline void Release(BufferSlot buffer) {
  if (buffer) __tsan_release(buffer.Address());
}
inline void Acquire(BufferSlot buffer) {
  if (buffer) __tsan_acquire(buffer.Address());
}
#else
inline void Release(BufferSlot) {}
inline void Acquire(BufferSlot) {}
#endif

}  // namespace kx_smq_ns::handoff
