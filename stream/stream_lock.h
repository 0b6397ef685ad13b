// The critical section of this library's own locks (the pooling factory's queue).
#pragma once

#include <mutex>

namespace kx_stream_ns::detail {

using CriticalSection = std::mutex;
using CriticalSectionLock = std::lock_guard<CriticalSection>;

}  // namespace kx_stream_ns::detail
