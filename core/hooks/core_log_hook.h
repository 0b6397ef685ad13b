// Log sink of the operating-system layer and the service shell, naming the logger a line
// belongs to: by default the process's main log or default logger (a critical line ends the
// process there); tests install their own sink to see the lines.
#pragma once

#include <string>

namespace kx_core_ns {

enum class CoreLogTarget { Default, Main };  // GetDefaultLogger() / GetMainLog()

enum CoreSeverity : int {
  kSevCritical = -2,
  kSevError = -1,
  kSevWarning = 0,
  kSevRiskInfo = 1,
  kSevInfo = 2,
  kSevAudit = 3,
  kSevDebug = 4,
};

using CoreLogHook = void (*)(CoreLogTarget target, int severity, unsigned messageId,
                             const std::string& text);

// Installs the sink (nullptr restores the loggers); returns the previous one.
CoreLogHook SetCoreLogHook(CoreLogHook hook);
// The sink of the process's loggers, installed by the logger when it is loaded; until then (or
// in a program without the logger) lines go to the standard error and a critical one aborts.
void SetDefaultCoreLogHook(CoreLogHook hook);

// printf-style line on the given logger through the installed sink.
void CoreLog(CoreLogTarget target, int severity, unsigned messageId, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace kx_core_ns
