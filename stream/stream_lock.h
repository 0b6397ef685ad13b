// The critical section of this library's locks (the class registry, the pooling factory's
// queue).
#pragma once

#include "core/sys/critical_section_lock.h"
#include "core/sys/kx_critical_section.h"

namespace kx_stream_ns::detail {

using CriticalSection = kx_coreutils_ns::KXCriticalSection;
using CriticalSectionLock = kx_coreutils_ns::CriticalSectionLock;

}  // namespace kx_stream_ns::detail
