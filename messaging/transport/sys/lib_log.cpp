/*
 * Formats a printf-style message, cut to 1199 characters, and writes it to stderr after its
 * severity and id.
 */
#include "messaging/transport/sys/lib_log.h"

#include <cstdarg>
#include <cstdio>

namespace kxm::sys {

void LibLog(int severity, uint32_t id, const char* format, ...) {
  char line[1200];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "%d %u %s\n", severity, id, line);
}

}  // namespace kxm::sys
