#include "core/core_log_hook.h"

#include "core/core_hooks.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace kx_core_ns {
namespace {

// Until a logger takes over, lines go through the lowest layer's log hook (standard error).
void StderrSink(CoreLogTarget, int severity, unsigned messageId, const std::string& text) {
    kx_coreutils_ns::LogThroughHook(severity, messageId, text.c_str());
    if (severity == kSevCritical) {
        std::fflush(stderr);
        std::exit(messageId == 0 ? 1 : static_cast<int>(messageId));
    }
}

std::atomic<CoreLogHook> g_hook{&StderrSink};

}  // namespace

CoreLogHook SetCoreLogHook(CoreLogHook hook) {
    return g_hook.exchange(hook != nullptr ? hook : &StderrSink);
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
