// Log lines of the configuration store: problems go to the default logger, first reads and
// changes of settings to the main log; every format's first argument is the prefix.
#pragma once

#include <cstdint>

#include "core/log/logger.h"

namespace BriskoNS {

inline constexpr const char* kCofraxInfoPrefix = "Cofrax info: ";
inline constexpr const char* kCofraxWarningPrefix = "Cofrax warning: ";
inline constexpr const char* kCofraxErrorPrefix = "Cofrax error: ";

template <typename... Args>
void CofraxLog(kx_log::LogSeverity severity, std::uint32_t messageId, const char* prefix,
               const char* format, Args... args) {
  kx_log::GetDefaultLogger().Log(severity, messageId, format, prefix, args...);
}

}  // namespace BriskoNS
