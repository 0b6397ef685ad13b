// Kernel thread identifiers of the calling thread, cached per thread.
#pragma once

#include <cstdint>

namespace kx_platform {

// The calling thread's kernel thread id (gettid), cached; a forked child gets its own.
uint32_t CurrentThreadId();

// True while a thread with this id exists in this process.
bool ThreadExists(uint32_t threadId);

}  // namespace kx_platform
