// Kernel thread identifiers of the calling thread, cached per thread.
#include "platform/thread_id.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>

namespace kx_platform_ns {
namespace {

// After fork the child's only thread has new ids; drop the parent's cached values.
void ResetCachedIdInChild() {
  detail::t_threadId = 0;
  __atomic_store_n(&detail::g_processId, 0, __ATOMIC_RELAXED);
}

const int g_atforkRegistered = [] {
  pthread_atfork(nullptr, nullptr, &ResetCachedIdInChild);
  return 1;
}();

}  // namespace

uint32_t detail::ReadThreadId() {
  detail::t_threadId = static_cast<uint32_t>(::gettid());
  return detail::t_threadId;
}

uint32_t detail::ReadProcessId() {
  const uint32_t id = static_cast<uint32_t>(::getpid());
  __atomic_store_n(&detail::g_processId, id, __ATOMIC_RELAXED);
  return id;
}

bool ThreadExists(uint32_t threadId) {
  if (threadId == 0) {
    return false;
  }
  if (::syscall(SYS_tgkill, ::getpid(), static_cast<pid_t>(threadId), 0) == 0) {
    return true;
  }
  return errno != ESRCH;
}

}  // namespace kx_platform_ns
