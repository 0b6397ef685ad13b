#include "messaging/transport/sys/log_sink.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace kxm::sys {
namespace {

void StderrSink(LogTarget target, int severity, uint32_t id, const char* text) {
  std::fprintf(stderr, "%s %d %u %s\n", target == LogTarget::Main ? "kxmapi" : "api", severity,
               static_cast<unsigned>(id), text);
}

std::atomic<LogSinkFn> g_sink{&StderrSink};
std::atomic<LogStreamSetupFn> g_stream_setup{nullptr};
std::atomic<LogShutdownFn> g_shutdown{nullptr};

}  // namespace

LogSinkFn SetLogSink(LogSinkFn sink) {
  return g_sink.exchange(sink ? sink : &StderrSink, std::memory_order_acq_rel);
}

void WriteLogText(LogTarget target, int severity, uint32_t id, const char* text) {
  g_sink.load(std::memory_order_acquire)(target, severity, id, text);
}

void WriteLog(LogTarget target, int severity, uint32_t id, const char* format, ...) {
  char line[2048];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n < 0) return;
  WriteLogText(target, severity, id, line);
}

void SetLogStreamSetup(LogStreamSetupFn fn) { g_stream_setup.store(fn, std::memory_order_release); }
void SetLogShutdown(LogShutdownFn fn) { g_shutdown.store(fn, std::memory_order_release); }

void AttachLogStreams(int log_type, const char* base_name) {
  if (auto fn = g_stream_setup.load(std::memory_order_acquire)) fn(log_type, base_name);
}

void ShutdownLog() {
  if (auto fn = g_shutdown.load(std::memory_order_acquire)) fn();
}

}  // namespace kxm::sys
