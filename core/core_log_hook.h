// Late-bound log sink for the operating-system layer and the service shell, naming the logger
// a line belongs to. Until the logging library installs its own sink, lines go through
// LogThroughHook (core_hooks.h); a critical line then ends the process with its message
// identifier as exit code, as the logger does.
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

// Installs the sink (nullptr restores the standard-error sink); returns the previous one.
CoreLogHook SetCoreLogHook(CoreLogHook hook);

// printf-style line on the given logger through the installed sink.
void CoreLog(CoreLogTarget target, int severity, unsigned messageId, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace kx_core_ns
