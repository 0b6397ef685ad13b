// Giving back to the pool what a gone client process held there: its queues (not the global
// allocator queues, which every process shares) with everything queued in them.
#pragma once

#include <sys/types.h>

#include "messaging/transport/pool/mm_shared_pool.h"

namespace kxmd {

// Drains and frees every queue that process `pid` allocated; the number freed.
int ReleaseProcessQueues(const kx_smq_ns::MMSharedPoolPtr& pool, pid_t pid);

}  // namespace kxmd
