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

}  // namespace kxm::sys
