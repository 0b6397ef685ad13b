/*
 * Sends each log call through one atomic function pointer that starts at a stderr writer and is
 * never null, so lines can be logged before any logger is installed.
 */
#include "config/config_log.h"

#include <atomic>
#include <cstdio>

namespace kx_coreutils_ns {
namespace {

void StderrLog(int severity, std::uint32_t messageId, const char* text) {
    std::fprintf(stderr, "[%d] %08u %s\n", severity, static_cast<unsigned>(messageId), text);
}

std::atomic<ConfigLogHook> g_hook{&StderrLog};

}  // namespace

ConfigLogHook SetConfigLogHook(ConfigLogHook hook) {
    return g_hook.exchange(hook != nullptr ? hook : &StderrLog);
}

void ConfigLog(int severity, std::uint32_t messageId, const char* text) {
    g_hook.load(std::memory_order_acquire)(severity, messageId, text);
}

}  // namespace kx_coreutils_ns
