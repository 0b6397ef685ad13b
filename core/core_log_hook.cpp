// Log sink of the operating-system layer and the service shell.
#include "core/core_log_hook.h"

#include "core/log/logger.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace kx_core_ns {
namespace {

// The process-wide loggers; a critical line ends the process there.
void LoggerSink(CoreLogTarget target, int severity, unsigned messageId, const std::string& text) {
  kx_log::Logger& logger =
      target == CoreLogTarget::Main ? kx_log::GetMainLog() : kx_log::GetDefaultLogger();
  logger.LogText(text.c_str(), severity, messageId);
}

std::atomic<CoreLogHook> g_hook{&LoggerSink};

}  // namespace

CoreLogHook SetCoreLogHook(CoreLogHook hook) {
  return g_hook.exchange(hook != nullptr ? hook : &LoggerSink);
}

void CoreLog(CoreLogTarget target, int severity, unsigned messageId, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (n > 0) {
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), format, args);
    text.assign(buf.data(), static_cast<size_t>(n));
  }
  va_end(args);
  g_hook.load()(target, severity, messageId, text);
}

}  // namespace kx_core_ns
