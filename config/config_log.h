// Late-bound log call for the configuration library. The logging library installs its
// default logger here at start-up; until then lines go to stderr.
#pragma once

#include <cstdint>

namespace kx_coreutils_ns {

// severity as the logger's (-2 critical .. 4 debug), numeric message identifier, ready text.
using ConfigLogHook = void (*)(int severity, std::uint32_t messageId, const char* text);

// Installs the hook; null restores the stderr default. Returns the previous hook.
ConfigLogHook SetConfigLogHook(ConfigLogHook hook);

void ConfigLog(int severity, std::uint32_t messageId, const char* text);

}  // namespace kx_coreutils_ns
