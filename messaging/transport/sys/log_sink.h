// Where the messaging library's log lines end up. The program's loggers are bound late: until the
// process installs its own sink, lines go to standard error.
#pragma once

#include <cstdint>

namespace kxm::sys {

// The main log receives every library line; the default logger receives the API's own lines.
enum class LogTarget { Main, Default };

using LogSinkFn = void (*)(LogTarget target, int severity, uint32_t id, const char* text);

// Installs a sink (nullptr restores the standard-error sink); returns the previous one.
LogSinkFn SetLogSink(LogSinkFn sink);

// Hands one already formatted line to the installed sink.
void WriteLogText(LogTarget target, int severity, uint32_t id, const char* text);

// Formats (printf style) into a bounded buffer and hands the line to the sink.
void WriteLog(LogTarget target, int severity, uint32_t id, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Output set-up and shutdown of the program log, bound late like the sink: the library start
// attaches the streams for a log type (bit 0 console, bit 1 file, base name "kxmapi"), the
// library shutdown drains and stops the program log. Both do nothing until installed.
using LogStreamSetupFn = void (*)(int log_type, const char* base_name);
using LogShutdownFn = void (*)();
void SetLogStreamSetup(LogStreamSetupFn fn);
void SetLogShutdown(LogShutdownFn fn);
void AttachLogStreams(int log_type, const char* base_name);
void ShutdownLog();

}  // namespace kxm::sys
