// Ordinary (unlimited) lines of the library log for the network and settings helpers.
#pragma once

#include <cstdint>

namespace kxm::sys {

void LibLog(int severity, uint32_t id, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace kxm::sys
