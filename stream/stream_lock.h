// The critical section of this library's locks (the class registry, the pooling factory's
// queue). The stand-alone fuzz build, which compiles this library alone, uses a plain mutex.
#pragma once

#ifdef KX_STREAM_STANDALONE_LOCKS
#include <mutex>
#else
#include "core/critical_section_lock.h"
#include "core/kx_critical_section.h"
#endif

namespace kx_stream_ns::detail {

#ifdef KX_STREAM_STANDALONE_LOCKS
using CriticalSection = std::recursive_mutex;
using CriticalSectionLock = std::lock_guard<CriticalSection>;
#else
using CriticalSection = kx_coreutils_ns::KXCriticalSection;
using CriticalSectionLock = kx_coreutils_ns::CriticalSectionLock;
#endif

}  // namespace kx_stream_ns::detail
