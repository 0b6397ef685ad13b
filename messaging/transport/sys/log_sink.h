// Where the messaging library's log lines end up: library lines on the program's main log, the
// API's own lines on the default logger, each with its severity and message identifier. Tests
// install their own sink to see the lines.
#pragma once

#include <cstdint>

namespace kxm::sys {

// The main log receives every library line; the default logger receives the API's own lines.
enum class LogTarget { Main, Default };

using LogSinkFn = void (*)(LogTarget target, int severity, uint32_t id, const char* text);

// Installs a sink (nullptr restores the program's loggers); returns the previous one.
LogSinkFn SetLogSink(LogSinkFn sink);

// Hands one already formatted line to the installed sink.
void WriteLogText(LogTarget target, int severity, uint32_t id, const char* text);

// Formats (printf style) into a bounded buffer and hands the line to the sink.
void WriteLog(LogTarget target, int severity, uint32_t id, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Output set-up and shutdown of the main log. The library start attaches the streams for a log
// type: with bit 1 a dated file "<base name>_YYYY-MM-DD.log" in the library's log directory
// (created when missing; a file that cannot be opened throws), with bit 0 the console (standard
// output, lines without message id), with neither a stream that discards every line. The
// library shutdown drains and stops the main log. Tests install their own; null restores these.
using LogStreamSetupFn = void (*)(int log_type, const char* base_name);
using LogShutdownFn = void (*)();
void SetLogStreamSetup(LogStreamSetupFn fn);
void SetLogShutdown(LogShutdownFn fn);
void AttachLogStreams(int log_type, const char* base_name);
void ShutdownLog();

}  // namespace kxm::sys
