// Log sink of the operating-system layer and the service shell.
#include "core/hooks/core_log_hook.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace kx_core_ns {
namespace {

// Lines logged before the logger is loaded, or without one.
void StandardErrorSink(CoreLogTarget, int severity, unsigned messageId, const std::string& text) {
  std::fprintf(stderr, "%u %s\n", messageId, text.c_str());
  if (severity == kSevCritical) std::abort();
}

std::atomic<CoreLogHook> g_default{&StandardErrorSink};
std::atomic<CoreLogHook> g_hook{nullptr};  // null: the default

CoreLogHook CurrentHook() {
  // A single load, so a concurrent reset to null cannot slip in between the test and the return.
  const CoreLogHook hook = g_hook.load();
  return hook != nullptr ? hook : g_default.load();
}

}  // namespace

CoreLogHook SetCoreLogHook(CoreLogHook hook) {
  // The result is callable even when no sink was installed, because null is translated to the
  // current default before it is returned.
  const CoreLogHook previous = g_hook.exchange(hook);
  return previous != nullptr ? previous : g_default.load();
}

void SetDefaultCoreLogHook(CoreLogHook hook) {
  g_default.store(hook != nullptr ? hook : &StandardErrorSink);
}

void CoreLog(CoreLogTarget target, int severity, unsigned messageId, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // The first pass only measures. It uses up the list it is given, so it runs on a copy and leaves
  // args intact for the second pass.
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  // An empty or failed format leaves the text empty, but the line still goes to the sink, so its
  // severity takes effect there.
  if (n > 0) {
    // The extra byte takes the terminating NUL: "id %d" with 42 gives n = 5, a buffer of 6 and a
    // text of 5 characters.
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), format, args);
    text.assign(buf.data(), static_cast<size_t>(n));
  }
  va_end(args);
  CurrentHook()(target, severity, messageId, text);
}

}  // namespace kx_core_ns
