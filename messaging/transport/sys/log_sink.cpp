// Where the messaging library's log lines end up: library lines on the program's main log, the
// API's own lines on the default logger, each with its severity and message identifier.
#include "messaging/transport/sys/log_sink.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "core/log/log_stream.h"
#include "core/log/logger.h"
#include "core/sys/environment.h"
#include "core/sys/sys_file.h"
#include "messaging/transport/sys/kxm_settings.h"

namespace kxm::sys {
namespace {

void ProgramLogSink(LogTarget target, int severity, uint32_t id, const char* text) {
  kx_log::Logger& logger =
      target == LogTarget::Main ? kx_log::GetMainLog() : kx_log::GetDefaultLogger();
  logger.LogText(text, severity, id);
}

constexpr const char* kStartText = "###";

void AttachProgramLogStreams(int log_type, const char* base_name) {
  kx_log::Logger& main = kx_log::GetMainLog();
  const std::string module = kx_coreutils_ns::SysGetModuleName();
  // The API's own lines go to the default logger: make sure it runs (a started one is kept).
  kx_log::GetDefaultLogger().Start(std::make_shared<kxm::util::NullLogStream>(), module, "mode");
  bool attached = false;
  if ((log_type & 2) != 0) {
    const std::string directory = GetKXMLogPath();
    kx_coreutils_ns::SysCreateDirectoryPath(directory);
    // Every process of the host appends to the same dated file, so writes take the named mutex.
    auto file = std::make_shared<kx_log::FileLogStream<1>>(directory, base_name,
                                                           kx_log::kLineFormatWithSource);
    attached = main.Start(file, module, kStartText) != 0;
  }
  if ((log_type & 1) != 0) {
    auto console = std::make_shared<kx_log::StdLogStream>(std::cout, kx_log::kLineFormatNoMessageId,
                                                          kx_log::GetConsoleMutexName());
    const int id = attached ? main.AddStream(console) : main.Start(console, module, kStartText);
    attached = attached || id != 0;
  }
  if (!attached) main.Start(std::make_shared<kxm::util::NullLogStream>(), module, kStartText);
}

void ShutdownProgramLog() { kx_log::GetMainLog().Shutdown(); }

std::atomic<LogSinkFn> g_sink{&ProgramLogSink};
std::atomic<LogStreamSetupFn> g_stream_setup{&AttachProgramLogStreams};
std::atomic<LogShutdownFn> g_shutdown{&ShutdownProgramLog};

}  // namespace

LogSinkFn SetLogSink(LogSinkFn sink) {
  return g_sink.exchange(sink ? sink : &ProgramLogSink, std::memory_order_acq_rel);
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

void SetLogStreamSetup(LogStreamSetupFn fn) {
  g_stream_setup.store(fn ? fn : &AttachProgramLogStreams, std::memory_order_release);
}
void SetLogShutdown(LogShutdownFn fn) {
  g_shutdown.store(fn ? fn : &ShutdownProgramLog, std::memory_order_release);
}

void AttachLogStreams(int log_type, const char* base_name) {
  g_stream_setup.load(std::memory_order_acquire)(log_type, base_name);
}

void ShutdownLog() { g_shutdown.load(std::memory_order_acquire)(); }

}  // namespace kxm::sys
