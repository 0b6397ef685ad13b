// Kernel thread identifiers of the calling thread, cached per thread.
#pragma once

#include <cstdint>

namespace kx_platform_ns {

namespace detail {
inline thread_local uint32_t t_threadId = 0;
[[nodiscard]] uint32_t ReadThreadId();
inline uint32_t g_processId = 0;
[[nodiscard]] uint32_t ReadProcessId();
}  // namespace detail

// The calling thread's kernel thread id (gettid), cached; a forked child gets its own.
[[nodiscard]] inline uint32_t CurrentThreadId() {
  const uint32_t id = detail::t_threadId;
  return id != 0 ? id : detail::ReadThreadId();
}

// The calling process's id (getpid), cached: a system call each time shows on hot paths that
// record their owner in shared memory. A forked child gets its own.
[[nodiscard]] inline uint32_t CurrentProcessId() {
  const uint32_t id = __atomic_load_n(&detail::g_processId, __ATOMIC_RELAXED);
  return id != 0 ? id : detail::ReadProcessId();
}

// True while a thread with this id exists in this process.
[[nodiscard]] bool ThreadExists(uint32_t threadId);

}  // namespace kx_platform_ns
